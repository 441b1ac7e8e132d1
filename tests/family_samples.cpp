// The family reader over every sample of tests/data/family: each archive's
// catalogue holds exactly the members its EXPECTED.tsv lists (paths,
// directories), and every member expanded by its record alone has the
// listed length and SHA-256 and passes its CRC; each damaged sample ends
// with an error status and lists nothing outside the file. Then unar, run
// as a black box where it reads a sample right, must deliver the same bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "archive/catalogue.h"
#include "archive/format.h"
#include "decode/verified.h"
#include "harness.h"
#include "run_helpers.h"
#include "output_block.h"

using namespace quillex;

namespace {

struct ExpectedMember {
  std::string path;
  bool directory = false;
  std::size_t length = 0;
  std::string sha256;
};

// Both EXPECTED.tsv files, by archive: the PAK one (archive, path, length,
// sha256) and the Acorn one (archive, path, kind, length, sha256, how known).
std::map<std::string, std::vector<ExpectedMember>> expected_members(const std::string& dir) {
  std::map<std::string, std::vector<ExpectedMember>> by_archive;
  std::istringstream lines(read_file(corpus_path(dir + "/EXPECTED.tsv")));
  const bool with_kind = dir.find("acorn") != std::string::npos;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#' || line.rfind("archive\t", 0) == 0) continue;
    std::vector<std::string> f;
    std::istringstream cells(line);
    for (std::string cell; std::getline(cells, cell, '\t');) f.push_back(cell);
    ExpectedMember m;
    m.path = f.at(1);
    std::size_t at = 2;
    if (with_kind) {
      if (f.at(2) == "damaged") continue;
      m.directory = f.at(2) == "dir";
      at = 3;
    }
    if (!m.directory) {
      m.length = std::stoul(f.at(at));
      m.sha256 = f.at(at + 1);
    }
    by_archive[f.at(0)].push_back(m);
  }
  return by_archive;
}

struct Sample {
  const char* dir;      // under tests/data
  const char* archive;
  ArchiveFormat format;
};

const Sample SAMPLES[] = {
    {"family/pak", "arc6_items_subdirs.arc", ArchiveFormat::arc7},
    {"family/pak", "arc7_trimmed.arc", ArchiveFormat::arc7},
    {"family/pak", "license.pak", ArchiveFormat::pak},
    {"family/pak", "license_crunched.pak", ArchiveFormat::pak},
    {"family/pak", "license_crushed.pak", ArchiveFormat::pak},
    {"family/pak", "license_squashed.pak", ArchiveFormat::pak},
    {"family/pak", "pak_crushed_full_table.pak", ArchiveFormat::pak},
    {"family/pak", "pak_ext_records.pak", ArchiveFormat::pak},
    {"family/pak", "pkpak_comments.arc", ArchiveFormat::arc},
    {"family/pak", "sfx_com_decoy.com", ArchiveFormat::arc},
    {"family/pak", "sfx_com_jump.com", ArchiveFormat::arc},
    {"family/pak", "sfx_exe_stub.exe", ArchiveFormat::arc},
    {"family/acorn", "made-spark-methods.spk", ArchiveFormat::spark},
    {"family/acorn", "made-spark-oldstored.spk", ArchiveFormat::spark},
    {"family/acorn", "made-spark-wide.spk", ArchiveFormat::spark},
    {"family/acorn", "made-spark-nested.spk", ArchiveFormat::spark},
    {"family/acorn", "made-arcfs.arc", ArchiveFormat::arcfs},
    {"family/acorn", "spark-compressed.spk", ArchiveFormat::spark},
    {"family/acorn", "spark-crunched.spk", ArchiveFormat::spark},
    {"family/acorn", "spark-stored.spk", ArchiveFormat::spark},
    {"family/acorn", "spark-subdir.spk", ArchiveFormat::spark},
    {"family/acorn", "arcfs-compressed13.arc", ArchiveFormat::arcfs},
    {"family/acorn", "arcfs-crunched-a.arc", ArchiveFormat::arcfs},
    {"family/acorn", "arcfs-crunched-b.arc", ArchiveFormat::arcfs},
    {"family/acorn", "arcfs-subdir.arc", ArchiveFormat::arcfs},
};

void PrintTo(const Sample& s, std::ostream* os) { *os << s.archive; }

std::string test_name(const ::testing::TestParamInfo<Sample>& info) {
  std::string name = info.param.archive;
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

// An archive in memory with what reading and expanding it needs.
struct OpenSample {
  std::string bytes;
  std::unique_ptr<InputBuffer> in = std::make_unique<InputBuffer>();
  std::unique_ptr<WorkArea> work = std::make_unique<WorkArea>();
  std::vector<std::uint8_t> block = std::vector<std::uint8_t>(LARGEST_THRESHOLD + OUTPUT_SLACK);
  OutputBuffer out;
  Catalogue catalogue;
  CatalogueStatus status = CatalogueStatus::ok;

  explicit OpenSample(const std::string& path) : bytes(read_file(path)) {
    input_attach_memory(*in, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    attach_output_block(out, block.data(), LARGEST_THRESHOLD);
    out.sink.kind = SinkKind::memory;
    status = read_catalogue(*in, bytes.size(), catalogue);
  }

  VerifiedExpansion expand(const MemberInfo& m, std::vector<std::uint8_t>& got) {
    got.clear();
    out.sink.captured = &got;
    return expand_verified(*in, out, *work, m, nullptr);
  }
};

std::string describe(const Catalogue& c) {
  std::ostringstream os;
  os << archive_format_name(c.format) << " status " << int(c.status) << " problem " << int(c.problem) << " at "
     << c.problem_offset << "\n";
  for (const MemberInfo& m : c.members)
    os << "  " << (m.is_directory ? "dir " : "file ") << m.path << " method " << int(m.method) << " codec "
       << int(m.codec) << " size " << m.original_size << "\n";
  return os.str();
}

class FamilyCatalogue : public ::testing::TestWithParam<Sample> {};

TEST_P(FamilyCatalogue, EveryMemberAsExpected) {
  const Sample& s = GetParam();
  const auto expected = expected_members(s.dir).at(s.archive);
  OpenSample a(corpus_path(std::string(s.dir) + "/" + s.archive));
  SCOPED_TRACE(describe(a.catalogue));
  EXPECT_EQ(a.status, CatalogueStatus::ok);
  EXPECT_EQ(a.catalogue.format, s.format);

  // The same files in the same order; directories where the list has them
  // (the PAK list names files only).
  std::vector<std::string> want, got;
  for (const ExpectedMember& e : expected) want.push_back((e.directory ? "dir " : "file ") + e.path);
  const bool lists_directories = std::any_of(expected.begin(), expected.end(), [](const auto& e) { return e.directory; }) ||
                                 std::string(s.dir).find("acorn") != std::string::npos;
  for (const MemberInfo& m : a.catalogue.members)
    if (!m.is_directory || lists_directories) got.push_back((m.is_directory ? "dir " : "file ") + m.path);
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);

  std::vector<std::uint8_t> bytes;
  for (const ExpectedMember& e : expected) {
    if (e.directory) continue;
    SCOPED_TRACE(e.path);
    const auto it = std::find_if(a.catalogue.members.begin(), a.catalogue.members.end(),
                                 [&](const MemberInfo& m) { return m.path == e.path; });
    ASSERT_NE(it, a.catalogue.members.end());
    EXPECT_EQ(it->original_size, e.length);
    const VerifiedExpansion v = a.expand(*it, bytes);
    EXPECT_EQ(v.status, DecodeStatus::done);
    EXPECT_TRUE(v.crc_matches);
    EXPECT_FALSE(v.other_dialect);
    EXPECT_EQ(bytes.size(), e.length);
    EXPECT_EQ(sha256_hex(bytes), e.sha256);
  }
}

INSTANTIATE_TEST_SUITE_P(Samples, FamilyCatalogue, ::testing::ValuesIn(SAMPLES), test_name);

// What the containers carry besides the bytes: comments, long names, RISC OS
// words, where a self-extractor's archive starts.
TEST(FamilyMetadata, CommentsPathsAndRiscOsWords) {
  auto member = [](const Catalogue& c, const std::string& path) -> const MemberInfo& {
    for (const MemberInfo& m : c.members)
      if (m.path == path) return m;
    throw std::runtime_error("no member " + path);
  };
  {
    OpenSample a(corpus_path("family/pak/arc6_items_subdirs.arc"));
    EXPECT_EQ(a.catalogue.comment, "ARC 6 extension sample");
    EXPECT_EQ(a.catalogue.creator, "make_samples.py");
    EXPECT_EQ(member(a.catalogue, "FIRST.TXT").comment, "the first file");
    EXPECT_EQ(member(a.catalogue, "FIRST.TXT").long_name, "First File With A Long Name.txt");
    EXPECT_TRUE(member(a.catalogue, "SUBDIR/NESTED").is_directory);
    EXPECT_EQ(member(a.catalogue, "SUBDIR/NESTED/DEEP.TXT").depth, 2);
  }
  {
    OpenSample a(corpus_path("family/pak/pak_ext_records.pak"));
    EXPECT_EQ(a.catalogue.comment, "Archive remark: made for FAMILY.md\r\n");
    EXPECT_EQ(member(a.catalogue, "TWO.DAT").comment, "remark for the second member");
    EXPECT_EQ(member(a.catalogue, "DOCS/README.TXT").name, "README.TXT");
  }
  {
    // As made, and padded after the trailer to whole 128-byte blocks (as a
    // block-wise transfer leaves it) with ^Z or zeros.
    const std::string made = read_file(corpus_path("family/pak/pkpak_comments.arc"));
    const std::size_t pad = 128 - made.size() % 128;
    for (const std::string& bytes : {made, made + std::string(pad, '\x1A'), made + std::string(pad + 128, '\0')}) {
      TempDir dir = make_temp_dir();
      write_file(dir.path + "/a.arc", bytes);
      OpenSample a(dir.path + "/a.arc");
      SCOPED_TRACE(bytes.size());
      EXPECT_EQ(a.catalogue.comment, "Archive comment, 32 at most.");
      EXPECT_EQ(member(a.catalogue, "ONE.TXT").comment, "comment for ONE.TXT");
      EXPECT_EQ(member(a.catalogue, "TWO.TXT").comment, "comment for TWO.TXT");
    }
  }
  {
    // 3-byte jump; 48-byte stub with a stray marker; .EXE with one at 100.
    EXPECT_EQ(OpenSample(corpus_path("family/pak/sfx_com_jump.com")).catalogue.archive_offset, 3u);
    EXPECT_EQ(OpenSample(corpus_path("family/pak/sfx_com_decoy.com")).catalogue.archive_offset, 48u);
    EXPECT_EQ(OpenSample(corpus_path("family/pak/sfx_exe_stub.exe")).catalogue.archive_offset, 1000u);
  }
  {
    OpenSample a(corpus_path("family/acorn/spark-stored.spk"));
    const MemberInfo& m = member(a.catalogue, "Crystals");
    ASSERT_TRUE(m.has_riscos);
    EXPECT_EQ(m.riscos.filetype, 0xFFD);
    EXPECT_EQ(m.name, "Crystals");   // the leftovers after the name's zero are not part of it
    // The stamp and the DOS time agree to the even second (local time aside,
    // the date is the same day).
    EXPECT_GT(m.riscos.centiseconds, 0u);
    OpenSample methods(corpus_path("family/acorn/made-spark-methods.spk"));
    EXPECT_EQ(member(methods.catalogue, "read.me").name, "read/me");
    EXPECT_EQ(member(methods.catalogue, "Untyped").riscos.filetype, -1);
    EXPECT_FALSE(member(methods.catalogue, "PCMEMBER.TXT").has_riscos);
    OpenSample subdir(corpus_path("family/acorn/spark-subdir.spk"));
    EXPECT_FALSE(member(subdir.catalogue, "Crystals").has_crc);
  }
  {
    OpenSample a(corpus_path("family/acorn/arcfs-subdir.arc"));
    const MemberInfo& m = member(a.catalogue, "Crystals/Crystals");
    EXPECT_FALSE(m.has_crc);   // ArcFS CRC 0: not recorded
    EXPECT_FALSE(m.has_dos_time);
    EXPECT_EQ(m.code_bits, 16);
    EXPECT_TRUE(member(a.catalogue, "?From").has_crc);
  }
}

// Method 10 by its CRC: the trimmed members without the information item
// that marks ARC 7 are hinted crushed, and the crushed member behind an
// ARC 6 information item is hinted trimmed; both come out right, with the
// other dialect reported.
TEST(FamilyDialect, TheCrcPicksTheOtherDialect) {
  const std::string trimmed = read_file(corpus_path("family/pak/arc7_trimmed.arc"));
  ASSERT_EQ(trimmed[1], 20);   // the leading archive-information item
  const std::size_t item_end = 29 + load_le32(reinterpret_cast<const std::uint8_t*>(trimmed.data()) + 15);
  const std::string crushed = read_file(corpus_path("family/pak/license_crushed.pak"));
  // The end marker and the PAK records after it.
  const std::size_t records = crushed.find(std::string("\x1A\x00\xFE", 3));
  ASSERT_NE(records, std::string::npos);
  const struct {
    std::string archive;
    const char* path;
  } cases[] = {
      {trimmed.substr(item_end), "BIG.BIN"},
      {trimmed.substr(0, item_end) + crushed.substr(0, records + 2), "LICENSE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    TempDir dir = make_temp_dir();
    write_file(dir.path + "/a.arc", c.archive);
    OpenSample a(dir.path + "/a.arc");
    ASSERT_EQ(a.status, CatalogueStatus::ok);
    const auto it = std::find_if(a.catalogue.members.begin(), a.catalogue.members.end(),
                                 [&](const MemberInfo& m) { return m.path == c.path; });
    ASSERT_NE(it, a.catalogue.members.end());
    EXPECT_NE(it->alternative_codec, 0);
    std::vector<std::uint8_t> bytes;
    const VerifiedExpansion v = a.expand(*it, bytes);
    EXPECT_EQ(v.status, DecodeStatus::done);
    EXPECT_TRUE(v.crc_matches);
    EXPECT_TRUE(v.other_dialect);
    EXPECT_EQ(v.codec, it->alternative_codec);
    EXPECT_EQ(bytes.size(), it->original_size);
  }
}

// Damaged samples: an error status from the reader or from a member's
// expansion, and no member whose data lie outside the file.
TEST(FamilyDamaged, EndWithAnErrorAndNothingOutside) {
  const struct {
    const char* archive;
    CatalogueProblem problem;
  } cases[] = {
      {"spark-bad-lzw-width.spk", CatalogueProblem::bad_header},
      {"arcfs-bad-header-length.arc", CatalogueProblem::bad_catalogue},
      {"arcfs-huge-length.arc", CatalogueProblem::data_past_end},
      {"arcfs-huge-length2.arc", CatalogueProblem::data_past_end},
      {"arcfs-unknown-info.arc", CatalogueProblem::unknown_entry},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive);
    OpenSample a(corpus_path(std::string("family/acorn/damaged/") + c.archive));
    EXPECT_EQ(a.status, CatalogueStatus::damaged);
    EXPECT_EQ(a.catalogue.problem, c.problem);
    std::vector<std::uint8_t> bytes;
    for (const MemberInfo& m : a.catalogue.members) {
      EXPECT_LE(m.data_offset + m.compressed_size, a.bytes.size());
      const VerifiedExpansion v = a.expand(m, bytes);
      EXPECT_FALSE(v.crc_matches && bytes.size() == m.original_size);
    }
  }
}

}  // namespace

namespace {

// The DOS command line keeps the classic reader: a PAK member of method 10
// or 11 is still an unknown method there, and the archive has errors.
TEST(FamilyDosCommandLine, PakMembersAreStillUnknownMethods) {
  for (const char* archive : {"license_crushed.pak", "license.pak"}) {
    SCOPED_TRACE(archive);
    RunSpec spec;
    spec.files = {{"LICENSE.PAK", read_file(corpus_path(std::string("family/pak/") + archive))}};
    spec.args = {"-T", "LICENSE.PAK"};
    const RunResult r = run_quillex(spec);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(after_banner(r.out),
              "\r\nSearching: LICENSE.PAK\r\n"
              "VELDRIX: Unknown compression method for: LICENSE\r\n"
              "\r\nLICENSE.PAK has errors.\r\n");
  }
}

}  // namespace

namespace {

// unar, run as a black box on the samples it reads right (not distilled,
// which it expands from a zero-filled window; not ARC 6/7, ArcFS, the .COM
// stubs or Spark's old stored header, which it does not read), must give
// the same set of member bytes. It sometimes crashes on Spark archives
// with LZW members: a run that does not finish is retried, and an archive
// it never finishes is left out.
TEST(FamilyDifferential, SameBytesAsUnar) {
  const std::string unar = "/usr/bin/unar";
  if (!std::filesystem::exists(unar)) GTEST_SKIP() << "unar is not installed";
  const char* const archives[] = {
      "pak/license_crunched.pak",      "pak/license_squashed.pak",  "pak/license_crushed.pak",
      "pak/pak_crushed_full_table.pak", "pak/pak_ext_records.pak",   "pak/pkpak_comments.arc",
      "pak/sfx_exe_stub.exe",          "acorn/spark-compressed.spk", "acorn/spark-crunched.spk",
      "acorn/spark-stored.spk",        "acorn/spark-subdir.spk",    "acorn/made-spark-methods.spk",
      "acorn/made-spark-wide.spk",     "acorn/made-spark-nested.spk",
  };
  unsigned compared = 0;
  for (const char* rel : archives) {
    SCOPED_TRACE(rel);
    const std::string path = corpus_path(std::string("family/") + rel);
    OpenSample a(path);
    std::vector<std::string> ours;
    std::vector<std::uint8_t> bytes;
    for (const MemberInfo& m : a.catalogue.members) {
      if (m.is_directory) continue;
      const VerifiedExpansion v = a.expand(m, bytes);
      ASSERT_TRUE(v.crc_matches) << m.path;
      ours.push_back(sha256_hex(bytes));
    }
    RunResult r;
    for (int attempt = 0; attempt < 4 && r.exit_code != 0; ++attempt) {
      RunSpec spec;
      spec.args = {"-q", "-o", "out", "-D", "-f", path};
      spec.keyboard = RunSpec::Keyboard::none;
      r = run_program(unar, spec);
    }
    if (r.exit_code != 0) {
      std::printf("unar never finished on %s: left out\n", rel);
      continue;
    }
    std::vector<std::string> theirs;
    for (const std::string& file : list_files_recursive(r.dir + "/out"))
      theirs.push_back(sha256_hex(read_file(r.dir + "/out/" + file)));
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    EXPECT_EQ(ours, theirs);
    ++compared;
  }
  EXPECT_GE(compared, 10u);
}

}  // namespace

namespace {

// A classic 29-byte header (method 1 aside), fields little-endian.
std::string arc_header(std::uint8_t method, const std::string& name, std::uint32_t size, std::uint32_t original = 0) {
  std::string h(29, '\0');
  h[0] = '\x1A';
  h[1] = static_cast<char>(method);
  h.replace(2, name.size(), name);
  for (int i = 0; i < 4; ++i) {
    h[15 + i] = static_cast<char>(size >> (8 * i));
    h[25 + i] = static_cast<char>(original >> (8 * i));
  }
  return h;
}
std::string stored(const std::string& name, const std::string& data) {
  return arc_header(2, name, static_cast<std::uint32_t>(data.size()), static_cast<std::uint32_t>(data.size())) + data;
}
// An ARC 6 subdirectory item holding `inside` and its own end marker.
std::string subdirectory(const std::string& name, const std::string& inside) {
  return arc_header(30, name, static_cast<std::uint32_t>(inside.size() + 2)) + inside + std::string("\x1A\x00", 2);
}
// A Spark header of type 0x82 (stored, Acorn) with the given load address.
std::string spark_stored(const std::string& name, const std::string& data, std::uint32_t load) {
  std::string h = stored(name, "").substr(0, 29);
  h[1] = '\x82';
  for (int i = 0; i < 4; ++i) {
    h[15 + i] = h[25 + i] = static_cast<char>(data.size() >> (8 * i));
  }
  std::string words(12, '\0');
  for (int i = 0; i < 4; ++i) words[i] = static_cast<char>(load >> (8 * i));
  return h + words + data;
}
const std::string END("\x1A\x00", 2);
const std::string SPARK_END("\x1A\x80", 2);

// Limits and ranges: what a hostile layout cannot make the reader do.
TEST(FamilyBounds, LimitsAndEnclosingRanges) {
  const std::uint32_t DDC_TYPED = 0xFFFDDC00u;   // typed, file type 0xDDC
  const struct {
    const char* what;
    std::string archive;
    CatalogueLimits limits;
    CatalogueStatus status;
    CatalogueProblem problem;
    std::vector<std::string> paths;   // directories end in '/'
  } cases[] = {
      {"nesting past max_depth stops the reading",
       subdirectory("A", subdirectory("B", subdirectory("C", stored("X", "x")))) + END,
       {1u << 20, 2},
       CatalogueStatus::too_many,
       CatalogueProblem::too_deep,
       {"A/", "A/B/"}},
      {"members past max_members are not listed",
       stored("ONE", "1") + stored("TWO", "2") + stored("THREE", "3") + END,
       {2, 32},
       CatalogueStatus::too_many,
       CatalogueProblem::too_many_members,
       {"ONE", "TWO"}},
      {"a member running past its subdirectory is left out, the rest goes on",
       subdirectory("S", arc_header(2, "LONG", 1000, 1000) + "abc") + stored("AFTER", "a") + END,
       {},
       CatalogueStatus::damaged,
       CatalogueProblem::data_past_end,
       {"S/", "AFTER"}},
      {"an unknown method byte inside a subdirectory is scanned over within it",
       subdirectory("S", std::string("\x1A\x0F junk ") + stored("IN", "i")) + stored("OUT", "o") + END,
       {},
       CatalogueStatus::ok,
       CatalogueProblem::none,
       {"S/", "S/IN", "OUT"}},
      {"Spark: a stored archive-typed member that is no clean archive is a file",
       spark_stored("Arc", std::string("\x1A\x82", 2) + "short", DDC_TYPED) + SPARK_END,
       {},
       CatalogueStatus::ok,
       CatalogueProblem::none,
       {"Arc"}},
      {"Spark: a clean nested archive is a directory, names exchange / and .",
       spark_stored("Dir", spark_stored("a/b", "x", 0) + SPARK_END, DDC_TYPED) + SPARK_END,
       {},
       CatalogueStatus::ok,
       CatalogueProblem::none,
       {"Dir/", "Dir/a.b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto in = std::make_unique<InputBuffer>();
    input_attach_memory(*in, reinterpret_cast<const std::uint8_t*>(c.archive.data()), c.archive.size());
    Catalogue cat;
    EXPECT_EQ(read_catalogue(*in, c.archive.size(), cat, c.limits), c.status);
    EXPECT_EQ(cat.problem, c.problem);
    std::vector<std::string> paths;
    for (const MemberInfo& m : cat.members) {
      paths.push_back(m.path + (m.is_directory ? "/" : ""));
      EXPECT_LE(m.data_offset + m.compressed_size, c.archive.size());
    }
    EXPECT_EQ(paths, c.paths);
  }
}

}  // namespace
