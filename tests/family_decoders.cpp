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
#include "family_encoders.h"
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

// ---- Hand-built streams ----

// A crushed stream, symbol by symbol, with the width the decoder has then
// (it starts at 1 and grows as slots fill: the rows keep to a few symbols).
struct CrushedStream {
  LsbWriter w;
  CrushedStream& literal(std::uint8_t b) {  // flagged mode
    w.put(0, 1);
    w.put(b, 8);
    return *this;
  }
  CrushedStream& code(unsigned c, unsigned width) {
    w.put(1, 1);
    w.put(c - 256, width);
    return *this;
  }
  Bytes bytes() const { return w.out; }
};

// A distilled stream: the code table, then symbols as paths through it.
struct DistilledStream {
  LsbWriter w;
  DistilledStream(std::initializer_list<unsigned> values, unsigned width) {
    w.put(static_cast<std::uint32_t>(values.size()), 16);
    w.put(width, 8);
    for (unsigned v : values) w.put(v, width);
  }
  DistilledStream& bits(std::initializer_list<unsigned> path) {
    for (unsigned b : path) w.put(b, 1);
    return *this;
  }
  Bytes bytes() const { return w.out; }
};

// Dynamic LZW codes of one width, eight to a group; pad() ends a group.
struct LzwStream {
  LsbWriter w;
  unsigned in_group = 0;
  explicit LzwStream(std::initializer_list<std::uint8_t> head = {}) { w.out.assign(head); }
  LzwStream& codes(std::initializer_list<unsigned> cs, unsigned width = 9) {
    for (unsigned c : cs) {
      w.put(c, width);
      in_group = (in_group + 1) % 8;
    }
    return *this;
  }
  LzwStream& pad(unsigned width = 9) {
    for (; in_group != 0; in_group = (in_group + 1) % 8) w.put(0, width);
    return *this;
  }
  Bytes bytes() const { return w.out; }
};

struct StreamCase {
  const char* name;
  std::uint8_t codec;
  Bytes data;
  std::string expected;                  // the bytes that come out
  DecodeStatus status = DecodeStatus::done;
  std::uint32_t original_size = 0;       // 0: the expected bytes' length
  bool cut_to_size = false;
  std::uint8_t code_bits = 0;
};

std::vector<StreamCase> stream_cases() {
  using S = DecodeStatus;
  std::vector<StreamCase> c;
  // Crushed. After the first symbol each one fills a slot from 257 on; the
  // width is 1 until two slots are filled, 2 until four are, then 3. (A code
  // past the next slot cannot be sent below width 13: the width grows
  // first.)
  c.push_back({"crushed_literal_then_end", CODEC_CRUSHED, CrushedStream().literal('A').code(256, 1).bytes(), "A"});
  c.push_back({"crushed_string_code", CODEC_CRUSHED,
               CrushedStream().literal('A').literal('B').code(257, 1).code(256, 2).bytes(), "ABAB"});
  c.push_back({"crushed_code_defined_this_step", CODEC_CRUSHED,
               CrushedStream().literal('A').code(257, 1).code(256, 1).bytes(), "AAA"});
  c.push_back({"crushed_run_length_stage", CODEC_CRUSHED,
               CrushedStream().literal('x').literal(0x90).literal(5).literal(0x90).literal(0).code(256, 3).bytes(),
               "xxxxx\x90"});
  c.push_back({"crushed_code_before_any_string", CODEC_CRUSHED, CrushedStream().code(257, 1).bytes(), "",
               S::bad_data});
  c.push_back({"crushed_data_end_before_end_code", CODEC_CRUSHED, CrushedStream().literal('A').bytes(), "A",
               S::cut_short});
  c.push_back({"crushed_no_data", CODEC_CRUSHED, {}, "", S::cut_short, 5});
  c.push_back({"crushed_past_the_original_size", CODEC_CRUSHED,
               CrushedStream().literal('A').literal('B').code(257, 1).code(256, 2).bytes(), "ABA", S::too_long, 3});
  c.push_back({"crushed_cut_at_the_original_size", CODEC_CRUSHED,
               CrushedStream().literal('A').literal('B').code(257, 1).code(256, 2).bytes(), "ABA", S::done, 3, true});

  // Trimmed, from tokens coded with the adaptive tree.
  auto trimmed = [](std::initializer_list<TrimToken> tokens) {
    return encode_trimmed_tokens(std::vector<TrimToken>(tokens));
  };
  c.push_back({"trimmed_literals_then_end", CODEC_TRIMMED, trimmed({{'h'}, {'i'}, {256}}), "hi"});
  c.push_back({"trimmed_match_overlapping_itself", CODEC_TRIMMED, trimmed({{'a'}, {'b'}, {259, 1}, {256}}),
               "abababa"});
  c.push_back({"trimmed_match_before_the_start_reads_zeros", CODEC_TRIMMED, trimmed({{257, 4095}, {'z'}, {256}}),
               std::string(3, '\0') + "z"});
  c.push_back({"trimmed_run_length_stage", CODEC_TRIMMED, trimmed({{'x'}, {0x90}, {4}, {256}}), "xxxx"});
  c.push_back({"trimmed_data_end_before_end_symbol", CODEC_TRIMMED, {}, "", S::cut_short, 1});
  c.push_back({"trimmed_past_the_original_size", CODEC_TRIMMED, trimmed({{'a'}, {'b'}, {259, 1}, {256}}), "abab",
               S::too_long, 4});

  // Distilled. Two values: one pair, the root, of two leaves.
  const unsigned N2 = 2;
  c.push_back({"distilled_two_leaves", CODEC_DISTILLED,
               DistilledStream({N2 + 'A', N2 + 256}, 9).bits({0, 0, 1}).bytes(), "AA"});
  // Four values: the root pair (2, 3) holds the pair at 0 and the end;
  // the pair at 0 holds a match of 3 and the byte 'A'. A match of distance
  // 1 before any byte copies the window's spaces.
  const unsigned N4 = 4;
  c.push_back({"distilled_window_of_spaces", CODEC_DISTILLED,
               DistilledStream({N4 + 257, N4 + 'A', 0, N4 + 256}, 9).bits({0, 0, 0, 0, 0, 1}).bytes(), "   "});
  c.push_back({"distilled_match_after_bytes", CODEC_DISTILLED,
               // A A A A (P = 4: one low bit) then a match of 3 at distance
               // high 1 (code 0 1 0 0) * 2 + low 1 + 1 = 4.
               DistilledStream({N4 + 257, N4 + 'A', 0, N4 + 256}, 9)
                   .bits({0, 1, 0, 1, 0, 1, 0, 1, 0, 0, 0, 1, 0, 0, 1, 1})
                   .bytes(),
               "AAAAAAA"});
  c.push_back({"distilled_odd_count", CODEC_DISTILLED, DistilledStream({3, 4, 5}, 9).bytes(), "", S::bad_data});
  c.push_back({"distilled_count_past_628", CODEC_DISTILLED, DistilledStream(std::initializer_list<unsigned>{}, 9).bytes(),
               "", S::bad_data});
  c.push_back({"distilled_width_0", CODEC_DISTILLED, DistilledStream({2, 3}, 0).bytes(), "", S::bad_data});
  c.push_back({"distilled_width_17", CODEC_DISTILLED, DistilledStream({2, 3}, 17).bytes(), "", S::bad_data});
  c.push_back({"distilled_pair_past_the_table", CODEC_DISTILLED, DistilledStream({N4 + 'A', N4 + 256, 3, N4}, 9).bytes(),
               "", S::bad_data});
  c.push_back({"distilled_table_that_loops", CODEC_DISTILLED,
               DistilledStream({2, 2, 0, N4 + 256}, 9).bits({0, 0, 0, 0, 0, 0, 0, 0}).bytes(), "", S::bad_data});
  c.push_back({"distilled_symbol_past_314", CODEC_DISTILLED, DistilledStream({N2 + 315, N2 + 256}, 9).bits({0}).bytes(),
               "", S::bad_data});
  c.push_back({"distilled_table_cut", CODEC_DISTILLED, Bytes{4, 0, 9, 0xFF}, "", S::cut_short, 1});
  c.push_back({"distilled_data_end_before_end_symbol", CODEC_DISTILLED,
               // 'A', then the last byte's five padding bits read as five more.
               DistilledStream({N2 + 'A', N2 + 256}, 9).bits({0}).bytes(), "AAAAAA", S::cut_short});

  // The LZW of up to 16 bits.
  c.push_back({"compress_codes_and_a_string", CODEC_COMPRESS, LzwStream({16}).codes({'A', 'B', 257, 259}).bytes(),
               "ABABABA"});
  c.push_back({"compress_clear_drops_the_rest_of_its_group", CODEC_COMPRESS,
               LzwStream({16}).codes({'A', 'B', 256}).pad().codes({'C', 257}).bytes(), "ABCCC"});
  c.push_back({"compress_clears_before_the_first_code", CODEC_COMPRESS,
               LzwStream({16}).codes({256}).pad().codes({256}).pad().codes({'A', 'B', 257}).bytes(), "ABAB"});
  c.push_back({"compress_width_byte_8", CODEC_COMPRESS, LzwStream({8}).codes({'A'}).bytes(), "", S::bad_width, 1});
  c.push_back({"compress_width_byte_17", CODEC_COMPRESS, LzwStream({17}).codes({'A'}).bytes(), "", S::bad_width, 1});
  c.push_back({"compress_only_the_width_byte", CODEC_COMPRESS, Bytes{12}, ""});
  c.push_back({"compress_first_code_not_a_byte", CODEC_COMPRESS, LzwStream({12}).codes({300}).bytes(), "",
               S::bad_data, 1});
  c.push_back({"compress_code_past_the_next_entry", CODEC_COMPRESS, LzwStream({12}).codes({'A', 258}).bytes(), "A",
               S::bad_data});
  c.push_back({"compress_past_the_original_size", CODEC_COMPRESS, LzwStream({16}).codes({'A', 'B', 257, 259}).bytes(),
               "ABABA", S::too_long, 5});
  StreamCase arcfs{"arcfs_crunched_cut_at_the_original_size", CODEC_ARCFS_CRUNCHED,
                   LzwStream().codes({'x', 0x90, 6, 0, 0}).bytes(), "xxxx", S::done, 4, true, 12};
  c.push_back(arcfs);
  StreamCase arcfs_width{"arcfs_width_given_as_0", CODEC_ARCFS_COMPRESS, LzwStream().codes({'x'}).bytes(), "",
                         S::bad_width, 1};
  c.push_back(arcfs_width);
  StreamCase arcfs_plain{"arcfs_compress_no_run_length_stage", CODEC_ARCFS_COMPRESS,
                         LzwStream().codes({'x', 0x90, 6}).bytes(), "x\x90\x06", S::done, 0, true, 9};
  c.push_back(arcfs_plain);
  return c;
}

class FamilyStream : public ::testing::TestWithParam<StreamCase> {};

// Each stream gives its bytes and its ending, whatever follows the member
// (here the start of a next header, which no decoder may take).
TEST_P(FamilyStream, ExpandsAsExpected) {
  const StreamCase& c = GetParam();
  const std::uint32_t size = c.original_size ? c.original_size : static_cast<std::uint32_t>(c.expected.size());
  const Bytes file = c.data + bytes_of("\x1a\x0aNEXT");
  Expander x;
  const Expanded e =
      x.run(file, 0, static_cast<std::uint32_t>(c.data.size()), {c.codec, c.code_bits, size, c.cut_to_size});
  EXPECT_EQ(e.status, c.status);
  EXPECT_EQ(text_of(e.bytes), c.expected);
  EXPECT_EQ(e.crc, crc16_update(0, e.bytes));
  EXPECT_EQ(input_position(*x.in), c.data.size() - e.left) << "input taken past the member";
}

INSTANTIATE_TEST_SUITE_P(Streams, FamilyStream, ::testing::ValuesIn(stream_cases()),
                         [](const ::testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

// ---- Round trips through the test encoders ----

Bytes text_like(std::size_t n, unsigned seed) {
  static const char* const WORDS[] = {"archive ", "member ", "the ", "of ", "PAK ", "crushed ", "\r\n", "    "};
  Bytes b;
  std::uint32_t x = seed;
  while (b.size() < n) {
    x = x * 1103515245 + 12345;
    const std::string w = WORDS[(x >> 16) % 8];
    b.insert(b.end(), w.begin(), w.end());
    if ((x >> 8) % 23 == 0) b.insert(b.end(), 3 + (x >> 24) % 300, static_cast<std::uint8_t>(x >> 4));
  }
  b.resize(n);
  return b;
}

struct RoundTripData {
  const char* name;
  Bytes bytes;
};

std::vector<RoundTripData> round_trip_data() {
  Bytes escapes(300, 0x90);
  escapes.insert(escapes.end(), 700, 'e');
  return {
      {"empty", {}},
      {"one_byte", {0x42}},
      {"escapes_and_runs", escapes},
      {"random", random_bytes(20000, 5)},
      // Long enough to fill every table: crushed's 8192 slots (and reuse
      // them), trimmed's counts to their halving, 16-bit LZW's 65536 codes.
      {"text", text_like(400000, 9)},
      {"random_large", random_bytes(150000, 6)},
  };
}

// Each encoder's stream for the data, and how it is expanded.
struct Encoded {
  const char* name;
  MemberCodec codec;
  Bytes data;
};

std::vector<Encoded> encodings(const Bytes& d) {
  const auto size = static_cast<std::uint32_t>(d.size());
  LzwEncodeOptions no_clears;
  no_clears.clear_when_full = false;
  LzwEncodeOptions clears;
  clears.clear_every = 5000;
  auto with_width = [](std::uint8_t width, Bytes codes) {
    codes.insert(codes.begin(), width);
    return codes;
  };
  return {
      {"crushed", {CODEC_CRUSHED, 0, size, false}, encode_crushed(d)},
      {"trimmed", {CODEC_TRIMMED, 0, size, false}, encode_trimmed(d)},
      {"distilled", {CODEC_DISTILLED, 0, size, false}, encode_distilled(d)},
      {"compress16", {CODEC_COMPRESS, 0, size, false}, with_width(16, encode_dynamic_lzw(d, 16, no_clears))},
      {"compress14_clears", {CODEC_COMPRESS, 0, size, false}, with_width(14, encode_dynamic_lzw(d, 14, clears))},
      {"arcfs_crunched12", {CODEC_ARCFS_CRUNCHED, 12, size, true}, encode_dynamic_lzw(rle_encode(d), 12)},
      {"arcfs_compress9", {CODEC_ARCFS_COMPRESS, 9, size, true}, encode_dynamic_lzw(d, 9, no_clears)},
  };
}

class FamilyRoundTrip : public ::testing::TestWithParam<RoundTripData> {};

// Every encoding of the data expands back to it with its whole stream
// used, at the largest and the smallest flush threshold.
TEST_P(FamilyRoundTrip, EncodersAndDecodersAgree) {
  const Bytes& d = GetParam().bytes;
  Expander x;
  for (const Encoded& enc : encodings(d)) {
    SCOPED_TRACE(enc.name);
    for (std::uint32_t threshold : {LARGEST_THRESHOLD, SMALLEST_THRESHOLD}) {
      const Expanded e = x.run(enc.data, enc.codec, threshold);
      EXPECT_EQ(e.status, DecodeStatus::done);
      EXPECT_TRUE(e.bytes == d) << "sizes " << e.bytes.size() << " and " << d.size();
      EXPECT_EQ(e.crc, ref_crc16(d));
      EXPECT_EQ(e.left, 0u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Data, FamilyRoundTrip, ::testing::ValuesIn(round_trip_data()),
                         [](const ::testing::TestParamInfo<RoundTripData>& info) { return std::string(info.param.name); });

// A stream cut anywhere ends as cut (end-coded codecs) or done (LZW),
// with a prefix of the bytes, never more.
TEST(FamilyDamage, CutStreamsGivePrefixes) {
  const Bytes d = text_like(30000, 3);
  Expander x;
  for (const Encoded& enc : encodings(d)) {
    SCOPED_TRACE(enc.name);
    for (std::size_t keep : {std::size_t{1}, enc.data.size() / 3, enc.data.size() - 1}) {
      const Expanded e = x.run(enc.data, 0, static_cast<std::uint32_t>(keep), enc.codec);
      const bool end_coded =
          enc.codec.codec == CODEC_CRUSHED || enc.codec.codec == CODEC_TRIMMED || enc.codec.codec == CODEC_DISTILLED;
      EXPECT_EQ(e.status, end_coded ? DecodeStatus::cut_short : DecodeStatus::done) << keep;
      ASSERT_LE(e.bytes.size(), d.size());
      EXPECT_TRUE(std::equal(e.bytes.begin(), e.bytes.end(), d.begin())) << keep;
    }
  }
}

// The DOS command line asks by the method byte: 7, 10 and 11 stay
// unknown there, and so does every family codec's value, while the family
// form takes them.
TEST(FamilyCodecs, OnlyTheFamilyFormExpandsThem) {
  Expander x;
  const Bytes data = {0x00, 0x41, 0x42};
  for (unsigned v = 0; v < 256; ++v) {
    const auto value = static_cast<std::uint8_t>(v);
    const bool classic = v >= METHOD_STORED && v <= METHOD_SQUASHED && v != METHOD_OLD_CRUNCHED_7;
    EXPECT_EQ(method_expandable(value), classic) << v;
    EXPECT_EQ(codec_expandable(value), classic || is_family_codec(value)) << v;
  }
  for (std::uint8_t method : {METHOD_OLD_CRUNCHED_7, std::uint8_t{10}, std::uint8_t{11}, CODEC_CRUSHED, CODEC_COMPRESS}) {
    std::vector<std::uint8_t> block(LARGEST_THRESHOLD + OUTPUT_SLACK);
    OutputBuffer out;
    attach_output_block(out, block.data(), LARGEST_THRESHOLD);
    input_attach_memory(*x.in, data.data(), data.size());
    EXPECT_EQ(expand_member(*x.in, out, *x.work, method, 3, nullptr), DecodeStatus::unknown_method) << int{method};
    EXPECT_EQ(input_position(*x.in), 0u);
  }
}

// A sink that takes no more stops every codec at its first flush, with
// the sink's status, whatever the codec would have said after.
TEST(FamilyDamage, AStoppedSinkStopsTheMember) {
  const Bytes d = text_like(200000, 4);
  Expander x;
  for (const Encoded& enc : encodings(d)) {
    SCOPED_TRACE(enc.name);
    std::vector<std::uint8_t> block(SMALLEST_THRESHOLD + OUTPUT_SLACK);
    OutputBuffer out;
    attach_output_block(out, block.data(), SMALLEST_THRESHOLD);
    unsigned calls = 0;
    out.sink.kind = SinkKind::callback;
    out.sink.user = &calls;
    out.sink.write_fn = [](void* user, const void*, std::size_t) {
      ++*static_cast<unsigned*>(user);
      return 1;
    };
    MemberCodec short_member = enc.codec;
    short_member.original_size = 1000;  // past it anyway: the sink's ending wins
    for (const MemberCodec& codec : {enc.codec, short_member}) {
      input_attach_memory(*x.in, enc.data.data(), enc.data.size());
      calls = 0;
      const DecodeStatus status =
          expand_member(*x.in, out, *x.work, codec, static_cast<std::uint32_t>(enc.data.size()), nullptr);
      EXPECT_EQ(status, DecodeStatus::sink_stopped);
      EXPECT_EQ(calls, 1u);
    }
  }
}

}  // namespace
