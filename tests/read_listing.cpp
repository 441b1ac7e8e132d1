// The view listing: whole listings of real and built archives against
// golden files, every member of the corpus against its manifest, the
// fixed-column fields on their own, and the cost of a listing (blocks
// read, not members).
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "encoders.h"
#include "harness.h"
#include "run_helpers.h"
#include "archive/reader.h"
#include "entry/listing.h"
#include "entry/context.h"
#include "entry/process.h"
#include "test_bytes.h"

using namespace quillex;

namespace {

namespace fs = std::filesystem;



// Runs the program in-process with standard output in a memory file.
struct Listed {
  int code = -1;
  std::string body;  // after the banner
};
Listed run_here(std::vector<std::string> args) {
  const InProcessRun run = run_in_process(std::move(args));
  return {run.code, after_banner(run.out)};
}

// The member lines of a listing: between the rule under the heading and
// the closing rule.
std::vector<std::string> member_lines(const std::string& body) {
  std::vector<std::string> lines;
  std::size_t at = body.find("\r\n--------  ");
  if (at == std::string::npos) return lines;
  at = body.find("\r\n", at + 2) + 2;
  while (at < body.size() && body.compare(at, 4, "----") != 0) {
    const std::size_t end = body.find("\r\n", at);
    if (end == std::string::npos) break;
    lines.push_back(body.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

std::uint16_t dos_date(int year, int month, int day) { return static_cast<std::uint16_t>(((year - 1980) << 9) | (month << 5) | day); }
std::uint16_t dos_time(int hours, int minutes, int seconds) {
  return static_cast<std::uint16_t>((hours << 11) | (minutes << 5) | (seconds / 2));
}

// A member as a header sees it; the listing never looks at the data, so
// it is filler of the compressed size.
ArcMember raw_member(const std::string& name_field, std::uint8_t method, std::uint32_t compressed, std::uint32_t expanded,
                     std::uint16_t crc, std::uint16_t date = DEFAULT_DOS_DATE, std::uint16_t time = DEFAULT_DOS_TIME) {
  ArcMember m;
  m.name = name_field;
  m.method = method;
  m.data.assign(compressed, 'x');
  m.crc = crc;
  m.expanded_size = expanded;
  m.date = date;
  m.time = time;
  return m;
}

using std::string_literals::operator""s;

// A built archive with what the corpus lacks: a comment trailer, a method
// 1 header, methods 5, 7, 10 and 11, the name-field bytes that choose each
// "Made By" label, a 12-character name, dates past 1999, odd seconds and
// ratios at their rounding edges.
Bytes mixed_archive() {
  const std::vector<ArcMember> members = {
      raw_member("README.TXT", 2, 1234, 1234, 0xBEEF, dos_date(1989, 3, 15), dos_time(13, 5, 30)),
      raw_member("OLD.COM", 1, 100, 0, 0x1234, dos_date(1985, 11, 20), dos_time(0, 1, 2)),
      raw_member("CR8.DOC\0!"s, 8, 500, 2000, 0x00FF, dos_date(1990, 9, 20), dos_time(18, 2, 58)),
      raw_member("EMPTY\0\0\0\0\0\0\0"s, 9, 0, 0, 0x0000),
      raw_member("X\0#"s, 4, 333, 1000, 0xA5A5),
      raw_member("ABCDEFGHIJKL", 3, 999, 1000, 0x0001),
      raw_member("SEVEN.DAT\0@"s, 7, 10, 20, 0x7777),
      raw_member("TEN.DAT\0\0\0@"s, 10, 1001, 1000, 0x1010),
      raw_member("ELEVEN\0&"s, 11, 5, 10, 0x1111),
      raw_member("OLDCR.5\0#"s, 5, 40, 100, 0x5555),
      raw_member("Y2K.TXT\0\x01"s, 6, 90, 100, 0x2000, dos_date(2005, 12, 31), dos_time(23, 59, 58)),
      raw_member("lower.txt\0|"s, 8, 12345678, 99999999, 0xFEDC, dos_date(2107, 1, 1), dos_time(9, 0, 0)),
      raw_member("HIGH.BIN\0\xff"s, 2, 1, 1, 0xFFFF),
  };
  Bytes archive = build_archive(members);
  // Trailer: the comment field, 4 bytes at P ending in zero, the magic, P.
  const std::uint32_t p = static_cast<std::uint32_t>(archive.size()) + 32;
  std::string comment = "Built for the listing tests";
  comment.resize(32, '\0');
  archive.insert(archive.end(), comment.begin(), comment.end());
  const std::uint8_t tail[] = {0, 0, 0, 0, 'Q', 'V', 0xAA, 0x55};  // the 4 bytes at P, then the magic
  archive.insert(archive.end(), std::begin(tail), std::end(tail));
  for (int i = 0; i < 4; ++i) archive.push_back(static_cast<std::uint8_t>(p >> (8 * i)));
  return archive;
}

struct GoldenCase {
  const char* dir;      // corpus directory the program runs in, or "" for the built archive's
  const char* archive;  // as typed
  const char* option;   // the option, and after a space a pattern
  const char* golden;
};

// Each golden was checked by hand, column by column, against the listing's
// layout: heading and rule, name padding, size fields, method words,
// ratios, dates, times, CRC digits or labels, totals.
TEST(ReadListing, ListingsMatchTheirGoldenFiles) {
  TempDir built = make_temp_dir();
  const Bytes mixed = mixed_archive();
  write_file(built.path + "/MIXED.ARC", std::string(mixed.begin(), mixed.end()));
  const GoldenCase cases[] = {
      {"real", "cpm.arc", "-V", "listing/cpm.V.txt"},
      {"real", "cpm.arc", "-VV", "listing/cpm.VV.txt"},
      {"real", "method9.arc", "-V", "listing/method9.V.txt"},
      {"real", "method9.arc", "-VV", "listing/method9.VV.txt"},
      {"real", "method2.arc", "-VV", "listing/method2.VV.txt"},
      {"real", "squashed.arc", "-VV", "listing/squashed.VV.txt"},
      {".", "OLDCR6.ARC", "-VV", "listing/OLDCR6.VV.txt"},
      // Three archives in one run, each with its own heading and totals.
      {".", "S*.ARC", "-V", "listing/S_star.V.txt"},
      // Only the archive with a selected member gets a heading and totals.
      {".", "S*.ARC", "-V PSKEW.BIN", "listing/S_star_PSKEW.V.txt"},
      {"", "MIXED.ARC", "-V", "listing/MIXED.V.txt"},
      {"", "MIXED.ARC", "-VV", "listing/MIXED.VV.txt"},
  };
  for (const GoldenCase& c : cases) {
    RunSpec spec;
    spec.cwd = *c.dir ? corpus_path(c.dir) : built.path;
    spec.args = {c.option, c.archive};
    if (const char* space = std::strchr(c.option, ' ')) spec.args = {std::string(c.option, space), c.archive, space + 1};
    const RunResult r = run_quillex(spec);
    EXPECT_EQ(r.exit_code, 0) << c.archive << " " << c.option << "\n" << r.out;
    EXPECT_TRUE(matches_golden(after_banner(r.out), c.golden)) << c.archive << " " << c.option;
    EXPECT_EQ(r.err, "");
  }
}

// One manifest entry: what two independent tools say about a member.
struct ManifestMember {
  std::string archive;  // relative to the corpus
  std::string name;
  int method = 0;
  std::uint32_t expanded = 0;
  long compressed = -1;  // -1: not given
  std::string crc;       // 4 upper-case hexadecimal digits
  std::string date;      // "MM-DD-YY", or empty when not given
  std::string hours_minutes;
};

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::vector<std::string> words(const std::string& text, char separator = ' ') {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; std::getline(in, w, separator);) {
    const std::size_t first = w.find_first_not_of(" \t"), last = w.find_last_not_of(" \t");
    if (first != std::string::npos) out.push_back(w.substr(first, last - first + 1));
    else if (separator != ' ') out.push_back("");
  }
  return out;
}

bool all_of_class(const std::string& s, int (*is)(int)) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [&](char c) { return is(static_cast<unsigned char>(c)) != 0; });
}

// Reads both forms of the manifest: the table of built archives
// ("| file | member | method | password | size | CRC | sha |") and, per
// real archive, the lines of its "nomarch -lv" block
// ("name <TAB>method (word)<TAB> compressed expanded yyyy-mm-dd hh:mm CRC").
std::vector<ManifestMember> read_manifest() {
  std::istringstream text(read_file(corpus_path("MANIFEST.md")));
  std::vector<ManifestMember> members;
  std::string section;
  bool in_nomarch = false;
  for (std::string line; std::getline(text, line);) {
    if (line.rfind("### ", 0) == 0) {
      section = "real/" + line.substr(4);
    } else if (line.rfind("$ ", 0) == 0) {
      in_nomarch = line.find("nomarch -lv") != std::string::npos;
    } else if (line.empty() || line.rfind("```", 0) == 0) {
      in_nomarch = false;
    } else if (in_nomarch) {
      const std::vector<std::string> tabs = words(line, '\t');
      if (tabs.size() != 3) continue;
      const std::vector<std::string> rest = words(tabs[2]);
      if (rest.size() != 5 || rest[2].size() != 10 || rest[3].size() != 5) continue;
      ManifestMember e;
      e.archive = section;
      e.name = tabs[0];
      e.method = std::stoi(tabs[1]);
      e.compressed = std::stol(rest[0]);
      e.expanded = static_cast<std::uint32_t>(std::stoul(rest[1]));
      e.date = rest[2].substr(5, 2) + "-" + rest[2].substr(8, 2) + "-" + rest[2].substr(2, 2);
      e.hours_minutes = rest[3];
      e.crc = rest[4];
      members.push_back(e);
    } else if (section.empty() && line.rfind("| ", 0) == 0) {
      const std::vector<std::string> cells = words(line, '|');
      // "", file, member, "2 stored", password, size, CRC, sha
      if (cells.size() < 8 || !all_of_class(cells[5], isdigit) || !all_of_class(cells[6], isxdigit)) continue;
      ManifestMember e;
      e.archive = cells[1];
      e.name = cells[2];
      e.method = std::stoi(cells[3]);
      e.expanded = static_cast<std::uint32_t>(std::stoul(cells[5]));
      e.crc = cells[6];
      members.push_back(e);
    }
  }
  return members;
}

const std::map<int, std::string> METHOD_WORD = {{2, " Stored "}, {3, " Packed "}, {4, "Squeezed"}, {5, "crunched"},
                                                {6, "crunched"}, {8, "Crunched"}, {9, "Squashed"}};

std::uint32_t field_number(const std::string& line, std::size_t from, std::size_t width) {
  const std::string digits = line.substr(from, width);
  const std::size_t first = digits.find_first_not_of(' ');
  return first == std::string::npos ? 0 : static_cast<std::uint32_t>(std::stoul(digits.substr(first)));
}

TEST(ReadListing, EveryCorpusMemberIsListedAsTheManifestSays) {
  const std::vector<ManifestMember> manifest = read_manifest();
  std::map<std::string, std::vector<ManifestMember>> by_archive;
  for (const ManifestMember& m : manifest) by_archive[m.archive].push_back(m);

  // Every archive of the corpus is described.
  std::vector<std::string> on_disk;
  for (const char* dir : {"", "real"})
    for (const fs::directory_entry& e : fs::directory_iterator(corpus_path(dir)))
      if (e.is_regular_file() && e.path().extension() != ".md")
        on_disk.push_back((*dir ? std::string(dir) + "/" : "") + e.path().filename().string());
  std::sort(on_disk.begin(), on_disk.end());
  std::vector<std::string> described;
  for (const auto& [archive, members] : by_archive) described.push_back(archive);
  EXPECT_EQ(described, on_disk);
  ASSERT_GE(manifest.size(), 60u) << "the manifest parse missed rows";

  for (const auto& [archive, members] : by_archive) {
    SCOPED_TRACE(archive);
    const Listed r = run_here({"-V", corpus_path(archive)});
    EXPECT_EQ(r.code, 0) << r.body;
    const std::vector<std::string> lines = member_lines(r.body);
    ASSERT_EQ(lines.size(), members.size()) << r.body;
    std::uint64_t total_expanded = 0, total_compressed = 0;
    for (const ManifestMember& m : members) {
      SCOPED_TRACE(m.name);
      const auto it = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return upper(l.substr(0, l.find(' '))) == upper(m.name);
      });
      ASSERT_NE(it, lines.end()) << r.body;
      const std::string& l = *it;
      ASSERT_GE(l.size(), 74u) << l;
      EXPECT_EQ(field_number(l, 14, 8), m.expanded) << l;
      EXPECT_EQ(l.substr(24, 8), METHOD_WORD.at(m.method)) << l;
      if (m.compressed >= 0) {
        EXPECT_EQ(field_number(l, 33, 8), static_cast<std::uint32_t>(m.compressed)) << l;
      }
      if (!m.date.empty()) {
        EXPECT_EQ(l.substr(50, 8), m.date) << l;
        EXPECT_EQ(l.substr(60, 5), m.hours_minutes) << l;
      }
      EXPECT_EQ(l.substr(70), m.crc) << l;
      total_expanded += field_number(l, 14, 8);
      total_compressed += field_number(l, 33, 8);
    }
    // The totals line adds up the member lines.
    const std::size_t totals_at = r.body.rfind("\r\n", r.body.size() - 3) + 2;
    const std::string totals = r.body.substr(totals_at);
    EXPECT_EQ(field_number(totals, 0, 4), members.size()) << totals;
    EXPECT_EQ(field_number(totals, 14, 8), total_expanded) << totals;
    EXPECT_EQ(field_number(totals, 33, 8), total_compressed) << totals;
  }
}

// The examples of the listing's layout, one member each, spelled out piece
// by piece as the columns are described.
TEST(ReadListing, MemberLinesColumnByColumn) {
  struct Case {
    ArcMember member;
    bool verbose;
    std::string line;
  };
  const Case cases[] = {
      {raw_member("README.TXT", 2, 1234, 1234, 0xBEEF, dos_date(1989, 3, 15), dos_time(13, 5, 30)), false,
       "README.TXT"s + "   " + " " + "    1234" + "  " + " Stored " + " " + "    1234" + "  " + " " + " 0%" + " " + "  03-15-89" +
           "  13:05:30" + "  " + "BEEF"},
      {raw_member("C.ARC", 8, 500, 2000, 0x0a0b), false,
       "C.ARC"s + "        " + " " + "    2000" + "  " + "Crunched" + " " + "     500" + "  " + " " + "75%" + " " + "  01-01-90" +
           "  12:00:00" + "  " + "0A0B"},
      {raw_member("ABCDEFGHIJKL", 3, 0, 0, 0), false,
       "ABCDEFGHIJKL"s + " " + " " + "       0" + "  " + " Packed " + " " + "       0" + "  " + " " + " 0%" + " " + "  01-01-90" +
           "  12:00:00" + "  " + "0000"},
      // Seconds: the low five bits hold 15, shown as 30; year 2005 as 05.
      {raw_member("Z", 9, 333, 1000, 0xF00D, dos_date(2005, 7, 4), static_cast<std::uint16_t>((1 << 11) | (2 << 5) | 15)), true,
       "Z"s + "            " + " " + "    1000" + "  " + "Squashed" + " " + "     333" + "  " + " " + "67%" + " " + "  07-04-05" +
           "  01:02:30" + "  " + "QV >=2.0"},
      {raw_member("N\0!"s, 4, 999, 1000, 0), true,
       "N"s + "            " + " " + "    1000" + "  " + "Squeezed" + " " + "     999" + "  " + " " + " 1%" + " " + "  01-01-90" +
           "  12:00:00" + "  " + "RW+"},
      {raw_member("M", 6, 1001, 1000, 0), true,
       "M"s + "            " + " " + "    1000" + "  " + "crunched" + " " + "    1001" + "  " + " " + " 0%" + " " + "  01-01-90" +
           "  12:00:00" + "  " + "SEA ARC"},
  };
  for (const Case& c : cases) {
    TempDir dir = make_temp_dir();
    const Bytes archive = build_archive({c.member});
    write_file(dir.path + "/L.ARC", std::string(archive.begin(), archive.end()));
    const Listed r = run_here({c.verbose ? "-VV" : "-V", dir.path + "/L.ARC"});
    const std::vector<std::string> lines = member_lines(r.body);
    ASSERT_EQ(lines.size(), 1u) << r.body;
    EXPECT_EQ(lines[0], c.line);
  }
}

TEST(ReadListing, MadeByLabelFromTheNameField) {
  struct Case {
    std::string field;  // up to 13 bytes
    std::uint8_t method;
    const char* label;
  };
  const Case cases[] = {
      {"A\0!"s, 2, "RW+"},
      {"A\0#"s, 8, "QV 1.2"},
      {"A\0$"s, 8, "QV 2.0"},
      {"A\0%"s, 8, "QV 3.5"},
      {"A\0&"s, 8, "QV >3.6"},
      {"A\0("s, 8, "QV >3.6"},
      {"A\0)"s, 8, "QV >3.6"},
      {"A\0*"s, 8, "QV >3.6"},
      {"A\0+"s, 8, "QV >3.6"},
      {"A\0_"s, 8, "QV >3.6"},
      {"A\0|"s, 8, "QV >3.6"},
      {"A\0@"s, 8, "QV 1.1"},
      {"A\0^"s, 8, "QV 3.6"},
      {"A\0\x01"s, 8, "SEA ARC"},
      {"A\0 "s, 8, "SEA ARC"},
      {"A\0\""s, 8, "SEA ARC"},
      {"A\0'"s, 8, "SEA ARC"},
      {"A\0,"s, 8, "SEA ARC"},
      {"A\0?"s, 8, "SEA ARC"},
      {"A\0A"s, 8, "SEA ARC"},
      {"A\0]"s, 8, "SEA ARC"},
      {"A\0`"s, 8, "SEA ARC"},
      {"A\0{"s, 8, "SEA ARC"},
      {"A\0}"s, 8, "SEA ARC"},
      {"A\0\xff"s, 8, "SEA ARC"},
      // Zero bytes are passed over; the first non-zero one decides.
      {"A\0\0\0\0\0\0\0\0\0\0^"s, 8, "QV 3.6"},
      {"A\0\0#!"s, 8, "QV 1.2"},
      {"AB\0\0"s, 9, "QV >=2.0"},
      {"AB"s, 2, "???"},
      {"ABCDEFGHIJKL"s, 9, "QV >=2.0"},
      // Methods 5 to 7 are always the same maker.
      {"A\0#"s, 5, "SEA ARC"},
      {"A\0^"s, 6, "SEA ARC"},
      {"A"s, 7, "SEA ARC"},
  };
  for (const Case& c : cases) {
    ArcEntryHeader h;
    std::copy(c.field.begin(), c.field.end(), h.name);
    h.method = c.method;
    EXPECT_STREQ(made_by_label(h), c.label) << "method " << int(c.method) << " field of " << c.field.size() << " bytes";
  }
}

std::string written(const std::function<void(Messages&)>& write) {
  Messages m;
  m.text.discard = false;
  write(m);
  return std::string(reinterpret_cast<const char*>(m.text.bytes), m.text.length);
}

TEST(ReadListing, SizeAndRatioFields) {
  const std::pair<std::uint32_t, const char*> sizes[] = {
      {0, "        0  "},         {5, "        5  "},          {10, "       10  "},
      {1234, "     1234  "},      {10000000, " 10000000  "},  {99999999, " 99999999  "},
      {100000005, "        5  "}, {100000000, "        0  "}, {4294967295u, " 94967295  "},
  };
  for (const auto& [v, text] : sizes) EXPECT_EQ(written([&](Messages& m) { put_size_field(m, v); }), text) << v;
  struct Ratio {
    std::uint32_t compressed, expanded;
    const char* text;
  };
  const Ratio ratios[] = {
      {0, 0, " 0%"}, {5, 0, " 0%"}, {333, 1000, "67%"}, {999, 1000, " 1%"}, {1000, 1000, " 0%"},
      {1001, 1000, " 0%"}, {500, 2000, "75%"}, {91, 100, " 9%"}, {90, 100, "10%"}, {1, 100, "99%"},
  };
  for (const Ratio& r : ratios)
    EXPECT_EQ(written([&](Messages& m) { put_ratio(m, r.compressed, r.expanded); }), r.text) << r.compressed << "/" << r.expanded;
}

// An archive of `count` stored members of 1 to 97 bytes each.
Bytes many_members(int count) {
  std::vector<ArcMember> members;
  members.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const Bytes data(static_cast<std::size_t>(1 + i % 97), static_cast<std::uint8_t>('a' + i % 26));
    members.push_back(make_member("M" + std::to_string(i) + ".DAT", 2, data));
  }
  return build_archive(members);
}

TEST(ReadListing, TenThousandMembersShowTheCountsLastFourDigits) {
  TempDir dir = make_temp_dir();
  const Bytes archive = many_members(10000);
  write_file(dir.path + "/BIG.ARC", std::string(archive.begin(), archive.end()));
  const Listed r = run_here({"-V", dir.path + "/BIG.ARC"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(member_lines(r.body).size(), 10000u);
  std::uint32_t total = 0;
  for (int i = 0; i < 10000; ++i) total += static_cast<std::uint32_t>(1 + i % 97);
  char expected[100];
  std::snprintf(expected, sizeof expected, "\r\n0000         %9u          %9u    0%%\r\n", total, total);
  EXPECT_TRUE(r.body.ends_with(expected)) << r.body.substr(r.body.size() - 200);
}

// Passing over a member whose data lies in the buffer reads nothing; one
// that does not costs one seek to the next header, and nothing is read
// until a byte is asked for.
TEST(ReadListing, SkippingInsideTheBufferReadsNothing) {
  const Bytes archive = many_members(2000);
  SysEnv env;
  auto ctx = std::make_unique<RunContext>(env);
  ctx->msg.text.discard = true;
  start_memory_archive(*ctx, archive.data(), archive.size(), "MEM.ARC");
  int inside = 0, sought = 0;
  while (next_member(*ctx)) {
    const std::size_t read_before = ctx->in.memory_pos;
    const bool in_buffer = ctx->in.avail >= 0 && static_cast<std::uint32_t>(ctx->in.avail) >= ctx->header.compressed_size;
    ASSERT_TRUE(skip_entry_data(ctx->in, ctx->arc.cursor));
    if (in_buffer) {
      ++inside;
      ASSERT_EQ(ctx->in.memory_pos, read_before) << "member " << inside + sought;
    } else {
      ++sought;
      ASSERT_EQ(ctx->in.memory_pos, ctx->arc.cursor.next_header_pos);
      ASSERT_EQ(ctx->in.avail, 0);
    }
  }
  EXPECT_EQ(ctx->arc.error_count, 0u);
  EXPECT_EQ(inside + sought, 2000);
  // Each block boundary is crossed at most once by a member's data.
  EXPECT_LE(sought, static_cast<int>(archive.size() / INPUT_BLOCK_SIZE) + 1);
  EXPECT_GT(inside, 1900);
}

// The built program, traced: the archive's reads and seeks grow with its
// blocks, not with its members.
TEST(ReadListing, ListingReadsTheArchiveByBlocks) {
  const std::string strace = "/usr/bin/strace";
  if (access(strace.c_str(), X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  TempDir dir = make_temp_dir();
  const Bytes archive = many_members(10000);
  write_file(dir.path + "/BIG.ARC", std::string(archive.begin(), archive.end()));
  RunSpec spec;
  spec.cwd = dir.path;
  spec.args = {"-o", dir.path + "/trace", "-e", "trace=openat,read,lseek,close", QUILLEX_BIN, "-V", "BIG.ARC"};
  spec.timeout_seconds = 120;
  spec.env_extra = {"ASAN_OPTIONS=detect_leaks=0"};  // the leak check cannot run under a tracer
  const RunResult r = run_program(strace, spec);
  if (r.exit_code != 0 && r.out.find("QUILLEX") == std::string::npos) GTEST_SKIP() << "strace cannot trace here: " << r.err;
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Count the calls on the archive's descriptor while it is open.
  std::istringstream trace(read_file(dir.path + "/trace"));
  std::string fd;
  int reads = 0, seeks = 0;
  for (std::string line; std::getline(trace, line);) {
    if (fd.empty()) {
      const std::size_t result = line.rfind(") = ");
      if (line.rfind("openat(", 0) == 0 && line.find("\"BIG.ARC\"") != std::string::npos && result != std::string::npos)
        fd = line.substr(result + 4);
      continue;
    }
    if (line.rfind("read(" + fd + ",", 0) == 0) ++reads;
    if (line.rfind("lseek(" + fd + ",", 0) == 0) ++seeks;
    if (line.rfind("close(" + fd + ")", 0) == 0) break;
  }
  ASSERT_FALSE(fd.empty()) << "the archive was not opened";
  const int blocks = static_cast<int>((archive.size() + INPUT_BLOCK_SIZE - 1) / INPUT_BLOCK_SIZE);
  // The comment search costs two seeks and a read; each block costs a read,
  // and a member crossing a block's end one seek; the end of the file is
  // met with one more read.
  EXPECT_LE(seeks, blocks + 2) << "blocks " << blocks;
  EXPECT_LE(reads, blocks + 3) << "blocks " << blocks;
  RecordProperty("archive_blocks", blocks);
  RecordProperty("archive_reads", reads);
  RecordProperty("archive_seeks", seeks);
}

}  // namespace
