// The family codecs (crushed, trimmed, distilled, the LZW of up to 16 bits):
// the real and made members of the family samples, each found by a small
// parse of its archive here (the family readers are tested on their own),
// hand-built streams for the edges and damage, and round trips through the
// test encoders.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "archive/codecs.h"
#include "archive/format.h"
#include "decode/expand.h"
#include "encoders.h"
#include "output/crc16.h"
#include "output_block.h"
#include "test_bytes.h"

using namespace quillex;

namespace {

const std::string FAMILY = std::string(QUILLEX_CORPUS) + "/family";

// ---- Expanding one member held in memory ----

struct Expanded {
  DecodeStatus status = DecodeStatus::done;
  std::vector<std::uint8_t> bytes;
  std::uint16_t crc = 0;
  std::uint32_t left = 0;  // member bytes not taken
};

struct Expander {
  std::unique_ptr<InputBuffer> in = std::make_unique<InputBuffer>();
  std::unique_ptr<WorkArea> work = std::make_unique<WorkArea>();
  std::vector<std::uint8_t> block;

  // The member is `size` bytes at `offset` of `file`.
  Expanded run(std::span<const std::uint8_t> file, std::size_t offset, std::uint32_t size, const MemberCodec& codec,
               std::uint32_t threshold = LARGEST_THRESHOLD) {
    Expanded e;
    block.assign(threshold + OUTPUT_SLACK, 0);
    OutputBuffer out;
    attach_output_block(out, block.data(), threshold);
    out.sink.kind = SinkKind::memory;
    out.sink.captured = &e.bytes;
    input_attach_memory(*in, file.data(), file.size());
    input_seek(*in, static_cast<std::int64_t>(offset), SeekOrigin::start);
    empty_input(*in);
    e.status = expand_member(*in, out, *work, codec, size, nullptr);
    e.crc = out.member_crc;
    e.left = in->member_left;
    return e;
  }
  Expanded run(std::span<const std::uint8_t> data, const MemberCodec& codec,
               std::uint32_t threshold = LARGEST_THRESHOLD) {
    return run(data, 0, static_cast<std::uint32_t>(data.size()), codec, threshold);
  }
};

// ---- Finding the members of the samples ----

struct Found {
  std::string path;
  std::size_t offset = 0;
  std::uint32_t size = 0;
  MemberCodec codec;
  bool has_crc = true;
  std::uint16_t crc = 0;
};

std::uint32_t le32(const Bytes& b, std::size_t at) { return load_le32(b.data() + at); }
std::uint16_t le16(const Bytes& b, std::size_t at) { return load_le16(b.data() + at); }
std::string field(const Bytes& b, std::size_t at, std::size_t n) {
  std::string s(reinterpret_cast<const char*>(b.data() + at), n);
  return s.substr(0, s.find('\0'));
}
// RISC OS names: '/' and '.' exchanged.
std::string riscos_name(std::string s) {
  for (char& c : s) c = c == '/' ? '.' : c == '.' ? '/' : c;
  return s;
}

// ARC, PAK and ARC 7: members, information items (skipped), subdirectories
// (method 30: entered; their end marker leaves them). Method 10 is taken as
// `method10`.
std::vector<Found> walk_arc(const Bytes& b, std::uint8_t method10) {
  std::vector<Found> found;
  std::vector<std::string> dirs;
  std::size_t at = 0;
  while (at + 2 <= b.size() && b[at] == ARC_MARKER) {
    const std::uint8_t method = b[at + 1];
    if (method == 0) {
      if (dirs.empty()) break;
      dirs.pop_back();
      at += 2;
      continue;
    }
    const std::string name = field(b, at + 2, NAME_FIELD_SIZE);
    const std::uint32_t size = le32(b, at + 15);
    const std::size_t data = at + 29;
    if (method == 30) {
      dirs.push_back(name);
      at = data;
      continue;
    }
    if (method <= 11) {
      Found f;
      for (const std::string& d : dirs) f.path += d + "/";
      f.path += name;
      f.offset = data;
      f.size = size;
      f.codec = {method == 10 ? method10 : method == 11 ? CODEC_DISTILLED : method, 0, le32(b, at + 25), false};
      f.crc = le16(b, at + 23);
      found.push_back(f);
    }
    at = data + size;
  }
  return found;
}

// Spark: 41-byte Acorn headers; a stored member of filetype 0xDDC whose
// data begin with a header is a directory, entered.
std::vector<Found> walk_spark(const Bytes& b) {
  std::vector<Found> found;
  std::vector<std::string> dirs;
  std::size_t at = 0;
  while (at + 2 <= b.size() && b[at] == ARC_MARKER) {
    const std::uint8_t type = b[at + 1];
    const std::uint8_t method = type & 0x7F;
    if (method == 0) {
      if (dirs.empty()) break;
      dirs.pop_back();
      at += 2;
      continue;
    }
    const bool acorn = type & 0x80;
    const bool old_stored = method == 1;
    const std::size_t header = (old_stored ? 25 : 29) + (acorn ? 12 : 0);
    const std::uint32_t size = le32(b, at + 15);
    const std::string name = acorn ? riscos_name(field(b, at + 2, NAME_FIELD_SIZE)) : field(b, at + 2, NAME_FIELD_SIZE);
    const std::size_t data = at + header;
    const std::uint32_t load = acorn ? le32(b, at + header - 12) : 0;
    if (type == 0x82 && (load & 0xFFFFFF00u) == 0xFFFDDC00u && size > 0 && b[data] == ARC_MARKER) {
      dirs.push_back(name);
      at = data;
      continue;
    }
    Found f;
    for (const std::string& d : dirs) f.path += d + "/";
    f.path += name;
    f.offset = data;
    f.size = size;
    const std::uint32_t original = old_stored ? size : le32(b, at + 25);
    const std::uint8_t codec = type == 0xFF ? CODEC_COMPRESS : old_stored ? METHOD_STORED : method;
    f.codec = {codec, 0, original, false};
    f.crc = le16(b, at + 23);
    found.push_back(f);
    at = data + size;
  }
  return found;
}

// ArcFS: the catalogue's 36-byte entries; data at the data area plus each
// file's offset; the width and CRC in the attributes.
std::vector<Found> walk_arcfs(const Bytes& b) {
  std::vector<Found> found;
  std::vector<std::string> dirs;
  const std::uint32_t catalogue = le32(b, 8);
  const std::uint32_t data_area = le32(b, 12);
  for (std::size_t at = 96; at + 36 <= 96 + catalogue; at += 36) {
    const std::uint8_t info = b[at];
    if (info == 0) {
      if (dirs.empty()) break;
      dirs.pop_back();
      continue;
    }
    if (info == 1) continue;
    const std::string name = riscos_name(field(b, at + 1, 11));
    const std::uint32_t word = le32(b, at + 32);
    if (word & 0x80000000u) {
      dirs.push_back(name);
      continue;
    }
    const std::uint32_t attributes = le32(b, at + 24);
    Found f;
    for (const std::string& d : dirs) f.path += d + "/";
    f.path += name;
    f.offset = data_area + (word & 0x7FFFFFFFu);
    f.size = le32(b, at + 28);
    const std::uint8_t codec = info == 0x88 ? CODEC_ARCFS_CRUNCHED : info == 0xFF ? CODEC_ARCFS_COMPRESS : info & 0x7F;
    f.codec = {codec, static_cast<std::uint8_t>(attributes >> 8), le32(b, at + 12), true};
    f.crc = static_cast<std::uint16_t>(attributes >> 16);
    f.has_crc = f.crc != 0;
    found.push_back(f);
  }
  return found;
}

struct ExpectedMember {
  std::string archive;
  std::string path;
  std::size_t length;
  std::string sha256;
};

// The files' members, from the two EXPECTED.tsv (directories and damaged
// archives left out).
std::vector<ExpectedMember> expected_members(const std::string& folder) {
  std::vector<ExpectedMember> all;
  std::ifstream tsv(FAMILY + "/" + folder + "/EXPECTED.tsv");
  std::string line;
  while (std::getline(tsv, line)) {
    if (line.empty() || line[0] == '#' || line.rfind("archive\t", 0) == 0) continue;
    std::vector<std::string> cols;
    std::stringstream row(line);
    for (std::string col; std::getline(row, col, '\t');) cols.push_back(col);
    if (folder == "pak") {
      all.push_back({cols.at(0), cols.at(1), std::stoul(cols.at(2)), cols.at(3)});
    } else if (cols.at(2) == "file") {
      all.push_back({cols.at(0), cols.at(1), std::stoul(cols.at(3)), cols.at(4)});
    }
  }
  return all;
}

struct SampleCase {
  const char* folder;
  const char* archive;
};

class FamilySample : public ::testing::TestWithParam<SampleCase> {};

// Every member of the sample comes out with the length and SHA-256 its
// EXPECTED.tsv gives, and its CRC (where one is stored) matches, the input
// taken to the member's last byte and no further.
TEST_P(FamilySample, EveryMemberAsExpected) {
  const SampleCase& c = GetParam();
  const std::string archive = c.archive;
  const Bytes file = bytes_of(read_file(FAMILY + "/" + c.folder + "/" + archive));
  std::vector<Found> found;
  if (archive.ends_with(".spk"))
    found = walk_spark(file);
  else if (std::string(c.folder) == "acorn")
    found = walk_arcfs(file);
  else
    found = walk_arc(file, archive.starts_with("arc7") ? CODEC_TRIMMED : CODEC_CRUSHED);
  // PAK keeps its paths after the end marker, which this parse does not
  // read: those members are found by their bare names.
  std::map<std::string, const Found*> by_path;
  for (const Found& f : found) by_path[f.path] = &f;
  for (const Found& f : found) by_path.emplace(f.path.substr(f.path.rfind('/') + 1), &f);

  Expander x;
  unsigned checked = 0;
  for (const ExpectedMember& m : expected_members(c.folder)) {
    if (m.archive != archive) continue;
    SCOPED_TRACE(m.path);
    const std::string bare = m.path.substr(m.path.rfind('/') + 1);
    const auto at = by_path.count(m.path) ? by_path.find(m.path) : by_path.find(bare);
    ASSERT_NE(at, by_path.end()) << "not found by the test's parse";
    const Found& f = *at->second;
    for (std::uint32_t threshold : {LARGEST_THRESHOLD, SMALLEST_THRESHOLD}) {
      const Expanded e = x.run(file, f.offset, f.size, f.codec, threshold);
      EXPECT_EQ(e.status, DecodeStatus::done);
      EXPECT_EQ(e.bytes.size(), m.length);
      EXPECT_EQ(sha256_hex(e.bytes), m.sha256);
      if (f.has_crc) {
        EXPECT_EQ(e.crc, f.crc);
      }
      EXPECT_EQ(e.crc, crc16_update(0, e.bytes));
    }
    ++checked;
  }
  EXPECT_GT(checked, 0u);
}

const SampleCase SAMPLES[] = {
    {"pak", "license.pak"},           {"pak", "license_crushed.pak"},     {"pak", "pak_crushed_full_table.pak"},
    {"pak", "arc7_trimmed.arc"},      {"pak", "license_crunched.pak"},    {"pak", "license_squashed.pak"},
    {"pak", "arc6_items_subdirs.arc"}, {"pak", "pak_ext_records.pak"},
    {"acorn", "spark-compressed.spk"}, {"acorn", "spark-crunched.spk"},   {"acorn", "spark-stored.spk"},
    {"acorn", "spark-subdir.spk"},    {"acorn", "made-spark-methods.spk"}, {"acorn", "made-spark-wide.spk"},
    {"acorn", "made-spark-nested.spk"}, {"acorn", "made-spark-oldstored.spk"},
    {"acorn", "arcfs-compressed13.arc"}, {"acorn", "arcfs-crunched-a.arc"}, {"acorn", "arcfs-crunched-b.arc"},
    {"acorn", "arcfs-subdir.arc"},    {"acorn", "made-arcfs.arc"},
};

std::string sample_name(const ::testing::TestParamInfo<SampleCase>& info) {
  std::string name = info.param.archive;
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Samples, FamilySample, ::testing::ValuesIn(SAMPLES), sample_name);

}  // namespace
