// libquillex's member policy and what a careful caller of the C interface
// relies on: the safe path and its statuses, the one time rule, the
// password's case by format, the second handle reading the file it was
// opened from, the catalogue's problem as a warning apart from a bad
// member, the method 10 dialect that was used, a Spark member limit that
// keeps the members read before it, and a member's verdict (its length
// against the header's, its check) with the command line's words for it.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "quillex.h"

#include "encoders.h"
#include "harness.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t STAMP_SECONDS = 946782245;  // 2000-01-02 03:04:05 UTC
constexpr std::uint64_t STAMP = (STAMP_SECONDS + 2208988800ull) * 100 + 67;

int append_bytes(void* user, const void* data, size_t size) {
  static_cast<std::string*>(user)->append(static_cast<const char*>(data), size);
  return 0;
}

void put32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A Spark member: an ARC header with bit 7 of the method set, the RISC OS
// words of a typed and stamped file, the data XORed with `key`.
Bytes spark_member(const std::string& name, const std::string& data, unsigned filetype = 0xFFF,
                   const std::string& key = "") {
  Bytes plain(data.begin(), data.end());
  ArcMember m;
  m.name = name;
  m.method = 2;
  m.data = plain;
  garble(m.data, key);
  m.crc = ref_crc16(plain);
  m.expanded_size = static_cast<std::uint32_t>(plain.size());
  Bytes out = build_member_header(m);
  out[1] |= 0x80;
  put32(out, 0xFFF00000u | (filetype << 8) | static_cast<std::uint32_t>(STAMP >> 32));
  put32(out, static_cast<std::uint32_t>(STAMP));
  put32(out, 0x33);
  out.insert(out.end(), m.data.begin(), m.data.end());
  return out;
}

Bytes spark_archive(const std::vector<Bytes>& members) {
  Bytes out;
  for (const Bytes& m : members) out.insert(out.end(), m.begin(), m.end());
  out.push_back(0x1A);
  out.push_back(0x80);
  return out;
}

Bytes arc_archive(const std::vector<std::pair<std::string, std::string>>& members) {
  std::vector<ArcMember> made;
  for (const auto& [name, data] : members) made.push_back(make_member(name, 2, bytes_of(data)));
  return build_archive(made);
}

// A PAK path record giving member 1 the directory `path`.
Bytes with_pak_path(Bytes archive, const std::string& path) {
  archive.push_back(0xFE);
  archive.push_back(2);
  archive.push_back(1);
  archive.push_back(0);
  put32(archive, static_cast<std::uint32_t>(path.size() + 1));
  archive.insert(archive.end(), path.begin(), path.end());
  archive.push_back(0);
  archive.push_back(0xFE);
  archive.push_back(0);
  return archive;
}

struct Opened {
  qx_archive* a = nullptr;
  explicit Opened(const Bytes& bytes, const char* password = nullptr) {
    EXPECT_EQ(qx_open_memory(bytes.data(), bytes.size(), password, &a), QX_OK);
  }
  ~Opened() { qx_close(a); }
};

TEST(LibraryPolicy, SafePathsAndTheirStatuses) {
  const struct {
    const char* label;
    Bytes archive;
    int status;
    const char* path;
  } cases[] = {
      {"kept", arc_archive({{"README.TXT", "x"}}), QX_OK, "README.TXT"},
      {"empty and dot-dot directories dropped", with_pak_path(arc_archive({{"A.TXT", "x"}}), "..\\\\docs\\.."),
       QX_WARN_ADJUSTED, "docs/A.TXT"},
      {"a control byte replaced", arc_archive({{"A\x1b[2J", "x"}}), QX_WARN_ADJUSTED, "A_[2J"},
      {"nothing left", arc_archive({{"..", "x"}}), QX_ERR_NAME, ""},
  };
  for (const auto& c : cases) {
    Opened o(c.archive);
    size_t count = 0;
    ASSERT_EQ(qx_member_count(o.a, &count), QX_OK) << c.label;
    size_t length = 99;
    EXPECT_EQ(qx_member_path(o.a, 0, nullptr, 0, &length), c.status) << c.label;
    std::string path(length + 1, '\0');
    EXPECT_EQ(qx_member_path(o.a, 0, path.data(), path.size(), nullptr), c.status) << c.label;
    EXPECT_STREQ(path.c_str(), c.path) << c.label;
    EXPECT_EQ(length, std::string(c.path).size()) << c.label;
    EXPECT_EQ(qx_member_path(o.a, 1, nullptr, 0, nullptr), QX_ERR_ARG) << c.label;
  }
}

TEST(LibraryPolicy, OneTimeRuleForEveryRecord) {
  // A Spark member carries both times: its stamp wins; a plain member has
  // only its DOS time; a DOS date out of range is no time.
  ArcMember bad_date = make_member("BAD", 2, bytes_of("x"));
  bad_date.date = 10 << 9;  // month 0
  const struct {
    const char* label;
    Bytes archive;
    int source;
    int year, month, day, hour, minute, second;
  } cases[] = {
      {"spark stamp", spark_archive({spark_member("A", "a")}), QX_TIME_RISCOS, 2000, 1, 2, 3, 4, 5},
      {"dos time", arc_archive({{"A", "a"}}), QX_TIME_DOS, 1990, 1, 1, 12, 0, 0},
      {"no time", build_archive({bad_date}), QX_TIME_NONE, 0, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    Opened o(c.archive);
    qx_time t;
    t.struct_size = sizeof t;
    ASSERT_EQ(qx_member_time(o.a, 0, &t), QX_OK) << c.label;
    EXPECT_EQ(t.source, c.source) << c.label;
    EXPECT_EQ(std::vector<int>({t.year, t.month, t.day, t.hour, t.minute, t.second}),
              std::vector<int>({c.year, c.month, c.day, c.hour, c.minute, c.second}))
        << c.label;
    qx_member m;
    m.struct_size = sizeof m;
    ASSERT_EQ(qx_member_info(o.a, 0, &m), QX_OK);
    EXPECT_EQ(m.mtime, t.seconds) << c.label;
    if (c.source == QX_TIME_RISCOS) {
      EXPECT_EQ(t.seconds, static_cast<std::int64_t>(STAMP_SECONDS));
      EXPECT_EQ(t.centiseconds, 67u);
    }
  }
}

TEST(LibraryPolicy, SparkPasswordsAreTakenAsGivenAndArcOnesUpperCased) {
  const Bytes spark = spark_archive({spark_member("A", "spark bytes", 0xFFF, "secret")});
  std::vector<ArcMember> arc_members = {make_member("A", 2, bytes_of("arc bytes"))};
  garble(arc_members[0].data, "SECRET");
  const Bytes arc = build_archive(arc_members);
  const struct {
    const Bytes* archive;
    const char* password;
    int status;
  } cases[] = {
      {&spark, "secret", QX_OK}, {&spark, "SECRET", QX_ERR_CRC},
      {&arc, "secret", QX_OK},   {&arc, "SECRET", QX_OK},
  };
  for (const auto& c : cases) {
    Opened o(*c.archive, c.password);
    qx_member m;
    m.struct_size = sizeof m;
    ASSERT_EQ(qx_member_info(o.a, 0, &m), QX_OK);
    std::string got;
    EXPECT_EQ(qx_extract_at(o.a, m.header_offset, append_bytes, &got), c.status) << c.password;
  }
}

TEST(LibraryPolicy, ADuplicateReadsTheFileItWasOpenedFrom) {
  TempDir dir = make_temp_dir();
  const std::string path = dir.path + "/A.ARC";
  const Bytes first = arc_archive({{"A", "the first archive's bytes"}});
  write_file(path, text_of(first));
  qx_archive* a = nullptr;
  ASSERT_EQ(qx_open_file(path.c_str(), nullptr, &a), QX_OK);
  size_t count = 0;
  ASSERT_EQ(qx_member_count(a, &count), QX_OK);
  // Another archive under the same name, with its member at the same offset.
  ASSERT_EQ(std::rename(path.c_str(), (dir.path + "/moved").c_str()), 0);
  write_file(path, text_of(arc_archive({{"A", "ANOTHER ARCHIVE'S BYTES!!"}})));
  qx_archive* b = nullptr;
  ASSERT_EQ(qx_dup(a, &b), QX_OK);
  std::string got;
  EXPECT_EQ(qx_extract_at(b, 0, append_bytes, &got), QX_OK);
  EXPECT_EQ(got, "the first archive's bytes");
  // Gone altogether: still the same file.
  ASSERT_EQ(std::remove((dir.path + "/moved").c_str()), 0);
  qx_archive* c = nullptr;
  ASSERT_EQ(qx_dup(b, &c), QX_OK);
  got.clear();
  EXPECT_EQ(qx_extract_at(c, 0, append_bytes, &got), QX_OK);
  EXPECT_EQ(got, "the first archive's bytes");
  qx_close(c);
  qx_close(b);
  qx_close(a);
}

TEST(LibraryPolicy, TheCataloguesProblemIsAWarningWithItsPlace) {
  const Bytes whole = arc_archive({{"A", "aaaa"}, {"B", "bbbb"}});
  const Bytes cut(whole.begin(), whole.end() - 2);  // no end marker
  const struct {
    const char* label;
    Bytes archive;
    int count_status, status, problem;
    std::uint64_t offset;
  } cases[] = {
      {"whole", whole, QX_OK, QX_OK, QX_PROBLEM_NONE, 0},
      {"no end marker", cut, QX_ERR_DATA, QX_WARN_DAMAGED, QX_PROBLEM_NO_END_MARKER, cut.size()},
  };
  for (const auto& c : cases) {
    Opened o(c.archive);
    size_t count = 0;
    EXPECT_EQ(qx_member_count(o.a, &count), c.count_status) << c.label;
    EXPECT_EQ(count, 2u) << c.label;
    qx_archive_info info;
    info.struct_size = sizeof info;
    ASSERT_EQ(qx_get_archive_info(o.a, &info), QX_OK);
    EXPECT_EQ(info.struct_size, sizeof info);
    EXPECT_EQ(info.status, c.status) << c.label;
    EXPECT_EQ(info.problem, c.problem) << c.label;
    EXPECT_EQ(info.problem_offset, c.offset) << c.label;
    EXPECT_EQ(std::string(info.problem_text).empty(), c.problem == QX_PROBLEM_NONE) << c.label;
    // Every member listed is still good.
    EXPECT_EQ(qx_extract_at(o.a, 0, nullptr, nullptr), QX_OK) << c.label;
  }
}

TEST(LibraryPolicy, TheLastExtractionSaysWhichDialectWasUsed) {
  const struct {
    const char* rel;
    const char* method;
  } cases[] = {{"family/pak/license_crushed.pak", "Crushed"}, {"family/pak/arc7_trimmed.arc", "Trimmed"}};
  for (const auto& c : cases) {
    qx_archive* a = nullptr;
    ASSERT_EQ(qx_open_file(corpus_path(c.rel).c_str(), nullptr, &a), QX_OK);
    qx_extract_info last;
    last.struct_size = sizeof last;
    EXPECT_EQ(qx_last_extract(a, &last), QX_ERR_ARG) << "nothing expanded yet";
    qx_member m;
    m.struct_size = sizeof m;
    ASSERT_EQ(qx_member_info(a, 0, &m), QX_OK);
    std::string got;
    ASSERT_EQ(qx_extract_at(a, m.header_offset, append_bytes, &got), QX_OK) << c.rel;
    ASSERT_EQ(qx_last_extract(a, &last), QX_OK);
    EXPECT_EQ(last.status, QX_OK);
    EXPECT_EQ(last.header_offset, m.header_offset);
    EXPECT_EQ(last.bytes, got.size());
    EXPECT_STREQ(last.method_name, c.method) << c.rel;
    EXPECT_EQ(last.stray_header, -1);
    qx_close(a);
  }
}

TEST(LibraryPolicy, ASparkMemberLimitKeepsTheMembersReadBeforeIt) {
  // A, then the directory D of three members: a limit of 4 lists A, D and
  // two of D's members, and says it stopped.
  const Bytes archive = spark_archive(
      {spark_member("A", "a"),
       spark_member("D", [] {
         const Bytes inner = spark_archive({spark_member("X", "x"), spark_member("Y", "y"), spark_member("Z", "z")});
         return text_of(inner);
       }(), 0xDDC)});
  Opened o(archive);
  ASSERT_EQ(qx_set_limit(o.a, QX_LIMIT_MEMBERS, 4), QX_OK);
  size_t count = 0;
  EXPECT_EQ(qx_member_count(o.a, &count), QX_ERR_LIMIT);
  std::vector<std::string> paths;
  for (size_t i = 0; i < count; ++i) {
    qx_member m;
    m.struct_size = sizeof m;
    ASSERT_EQ(qx_member_info(o.a, i, &m), QX_OK);
    paths.emplace_back(m.path, m.path_size);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"A", "D", "D/X", "D/Y"}));
  qx_archive_info info;
  info.struct_size = sizeof info;
  ASSERT_EQ(qx_get_archive_info(o.a, &info), QX_OK);
  EXPECT_EQ(info.problem, QX_PROBLEM_TOO_MANY_MEMBERS);
}

// An ArcFS archive of one stored file whose entry claims `claimed` bytes
// and records no CRC (its word 0).
Bytes arcfs_without_crc(const std::string& data, std::uint32_t claimed) {
  Bytes entry;
  entry.push_back(0x82);
  const std::string name = "A";
  for (int i = 0; i < 11; ++i) entry.push_back(i < static_cast<int>(name.size()) ? name[i] : 0);
  put32(entry, claimed);
  put32(entry, 0xFFFFFF00u);  // typed, text
  put32(entry, 0);
  put32(entry, 0x33);  // CRC 0: none recorded
  put32(entry, static_cast<std::uint32_t>(data.size()));
  put32(entry, 0);
  Bytes end(36, 0);
  Bytes out = {'A', 'r', 'c', 'h', 'i', 'v', 'e', 0};
  put32(out, 72);
  put32(out, 96 + 72);
  out.resize(96, 0);
  out.insert(out.end(), entry.begin(), entry.end());
  out.insert(out.end(), end.begin(), end.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

int stop_at_once(void*, const void*, size_t) { return 1; }

// The verdict through qx_extract_at and qx_last_extract: the length against
// the header's (QX_ERR_SHORT, the cut), the CRC, and the words the command
// line gives them; the caller's own stop in the library's words.
TEST(LibraryPolicy, TheVerdictWeighsTheLengthAgainstTheHeader) {
  // A stored member whose header claims `claimed` bytes, with the CRC of
  // the first `crc_of` of its ten.
  auto arc_claiming = [](std::uint32_t claimed, std::size_t crc_of) {
    ArcMember m = make_member("A", 2, bytes_of("0123456789"));
    m.expanded_size = claimed;
    m.crc = ref_crc16(bytes_of(std::string("0123456789").substr(0, crc_of)));
    return build_archive({m});
  };
  const std::string short_of_100 = "expanded to 10 bytes, the header says 100";
  const struct {
    const char* label;
    Bytes archive;
    qx_write_fn write;
    int status;
    std::string bytes;
    int cut;
    std::string message;
  } cases[] = {
      {"whole", arc_claiming(10, 10), append_bytes, QX_OK, "0123456789", 0, ""},
      {"short of its header", arc_claiming(100, 10), append_bytes, QX_ERR_SHORT, "0123456789", 0, short_of_100},
      {"short of a 4 GB header", arc_claiming(0xFFFFFFFFu, 10), append_bytes, QX_ERR_SHORT, "0123456789", 0,
       "expanded to 10 bytes, the header says 4294967295"},
      {"runs on: cut, its CRC decides", arc_claiming(4, 4), append_bytes, QX_OK, "0123", 1,
       "the data run on past the header's size of 4 bytes: cut there"},
      {"runs on, and the CRC is of all ten", arc_claiming(4, 10), append_bytes, QX_ERR_CRC, "0123", 1,
       "CRC check failed"},
      {"no CRC and short", arcfs_without_crc("0123456789", 100), append_bytes, QX_ERR_SHORT, "0123456789", 0,
       short_of_100},
      {"the caller stops it", arc_claiming(10, 10), stop_at_once, QX_ERR_STOPPED, "", 0,
       qx_strerror(QX_ERR_STOPPED)},
  };
  for (const auto& c : cases) {
    Opened o(c.archive);
    qx_member m;
    m.struct_size = sizeof m;
    ASSERT_EQ(qx_member_info(o.a, 0, &m), QX_OK) << c.label;
    std::string got;
    EXPECT_EQ(qx_extract_at(o.a, m.header_offset, c.write, &got), c.status) << c.label;
    EXPECT_EQ(got, c.bytes) << c.label;
    qx_extract_info last;
    last.struct_size = sizeof last;
    ASSERT_EQ(qx_last_extract(o.a, &last), QX_OK);
    EXPECT_EQ(last.status, c.status) << c.label;
    EXPECT_EQ(last.cut, c.cut) << c.label;
    EXPECT_EQ(last.message, c.message) << c.label;
    // A program built against the 1.1 record gets its fields and nothing past them.
    qx_extract_info older;
    std::memset(&older, 0xA5, sizeof older);
    older.struct_size = offsetof(qx_extract_info, cut);
    ASSERT_EQ(qx_last_extract(o.a, &older), QX_OK);
    EXPECT_EQ(older.struct_size, offsetof(qx_extract_info, cut));
    EXPECT_EQ(older.status, c.status) << c.label;
    EXPECT_EQ(older.cut, static_cast<int>(0xA5A5A5A5u)) << c.label;
  }
}

}  // namespace
