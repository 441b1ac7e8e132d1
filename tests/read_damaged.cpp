// The entry reader on archives that are not what they should be: bytes
// between members, markers followed by impossible methods, a missing end
// marker, a file that ends inside a header, odd headers (method 1, a name
// without its zero, methods that are recognised but not expanded), and
// every rule of the comment trailer. Each case checks the whole standard
// output after the banner and the exit code.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "encoders.h"
#include "harness.h"
#include "run_helpers.h"
#include "archive/reader.h"
#include "entry/context.h"
#include "entry/process.h"
#include "test_bytes.h"

using namespace quillex;

namespace {


constexpr std::string_view PATH_MARK = "{P}";

Bytes le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}
const Bytes END_MARKER = {0x1A, 0x00};

struct Outcome {
  int code = -1;
  std::string body;  // standard output after the banner
};

// Writes `archive` as D.ARC in a fresh directory and runs the program on
// it in-process; "{P}" in the returned text stands for the archive's path.
Outcome run_on(const Bytes& archive, std::vector<std::string> args) {
  TempDir dir = make_temp_dir();
  const std::string path = dir.path + "/D.ARC";
  write_file(path, std::string(archive.begin(), archive.end()));
  for (std::string& a : args)
    if (a == PATH_MARK) a = path;
  const InProcessRun run = run_in_process(std::move(args));
  const std::string& out = run.out;
  Outcome r;
  r.code = run.code;
  const std::size_t banner_end = out.find(BANNER_END);
  EXPECT_NE(banner_end, std::string::npos) << out;
  r.body = banner_end == std::string::npos ? out : out.substr(banner_end + BANNER_END.size());
  for (std::size_t at; (at = r.body.find(path)) != std::string::npos;) r.body.replace(at, path.size(), PATH_MARK);
  return r;
}

// The expected pieces of a listing. Member lines come from printf, a
// second reading of the fixed columns, for the stored members used here
// (default time stamp 1990-01-01 12:00:00, ratio 0).
std::string title(const std::string& comment = "") {
  return "\r\nSearching: {P}" + (comment.empty() ? "" : " - " + comment) + "\r\n";
}
const std::string HEADING =
    "\r\nFilename\tLength\t Method     Size   Ratio    Date      Time    CRC\r\n"
    "--------        ------   ------    ------  -----    ----      ----    ---\r\n";
std::string line(const std::string& name, std::uint32_t size, std::uint16_t crc, const char* method = " Stored ") {
  char text[100];
  std::snprintf(text, sizeof text, "%-13s%9u  %s%9u    0%%   01-01-90  12:00:00  %04X\r\n", name.c_str(), size, method, size, crc);
  return text;
}
std::string line(const ArcMember& m) { return line(m.name.substr(0, 12), static_cast<std::uint32_t>(m.data.size()), m.crc); }
std::string totals(unsigned count, std::uint32_t size) {
  char text[120];
  std::snprintf(text, sizeof text, "----            ------             ------  -----\r\n%04u         %9u          %9u    0%%\r\n", count,
                size, size);
  return text;
}
const std::string ERROR_IN_ARCHIVE = "VELDRIX: {P} - error in archive.\r\n";
const std::string FATAL_IN_ARCHIVE = "\r\nVELDRIX: {P} - error in archive.\r\n";
// The open "Testing: " line of a member, names padded to 14 columns.
std::string testing(const std::string& name) { return "Testing: " + name + std::string(14 - name.size(), ' '); }
const std::string NO_FILES = "\r\nVELDRIX: No file(s) found.\r\n";

ArcMember stored(const std::string& name, std::string_view text, std::uint8_t method = 2) {
  return make_member(name, method, bytes_of(text));
}
Bytes member_bytes(const ArcMember& m) { return build_member_header(m) + m.data; }

struct Case {
  const char* what;
  Bytes archive;
  std::vector<std::string> args;
  std::string expected;
  int code;
};

void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const Outcome r = run_on(c.archive, c.args);
    EXPECT_EQ(r.body, c.expected) << c.what;
    EXPECT_EQ(r.code, c.code) << c.what;
  }
}

const std::vector<std::string> LIST = {"-V", "{P}"};
const std::vector<std::string> TEST = {"-T", "{P}"};

TEST(ReadDamaged, HeadersAreFoundPastDamage) {
  const ArcMember a = stored("A.TXT", "alpha");
  const ArcMember b = stored("B.TXT", "bravo!");
  const Bytes A = member_bytes(a), B = member_bytes(b);
  const std::string both = title() + HEADING + line(a) + line(b) + totals(2, 11);
  const ArcMember long_name = stored("ABCDEFGHIJKLM", "x");  // 13 bytes, no zero
  std::vector<Case> cases = {
      {"end marker only", END_MARKER, LIST, title() + NO_FILES, 1},
      {"zero-byte file", {}, LIST, title() + ERROR_IN_ARCHIVE + NO_FILES, 1},
      {"a marker and no method byte", {0x1A}, LIST, title() + ERROR_IN_ARCHIVE + NO_FILES, 1},
      {"no marker at all", bytes_of("plain text\r\n"), LIST, title() + ERROR_IN_ARCHIVE + NO_FILES, 1},
      {"missing end marker: the members, the report, no totals", A + B, LIST,
       title() + HEADING + line(a) + line(b) + ERROR_IN_ARCHIVE, 1},
      {"a lone marker in place of the end marker", A + Bytes{0x1A}, LIST, title() + HEADING + line(a) + ERROR_IN_ARCHIVE, 1},
      {"text before the first member", bytes_of("GIF89a junk") + A + B + END_MARKER, LIST, both, 0},
      {"text between members", A + bytes_of("\r\n-- cut here --\r\n\x1a") + Bytes{0x0C} + B + END_MARKER, LIST, both, 0},
      {"1A 1A 02: the header starts at the second marker", A + Bytes{0x1A} + B + END_MARKER, LIST, both, 0},
      {"1A 1A 1A 00: markers repeat before the end", A + Bytes{0x1A, 0x1A, 0x1A, 0x00}, LIST, title() + HEADING + line(a) + totals(1, 5), 0},
      {"1A 0C: skipped, the scan goes on after the 0C", A + Bytes{0x1A, 0x0C} + B + END_MARKER, LIST, both, 0},
      {"1A 0C 02: the byte after a skipped method is no method", A + Bytes{0x1A, 0x0C, 0x02} + B + END_MARKER, LIST, both, 0},
      {"1A 1B (above 11)", A + Bytes{0x1A, 0x1B} + B + END_MARKER, LIST, both, 0},
      {"1A 80", A + Bytes{0x1A, 0x80} + B + END_MARKER, LIST, both, 0},
      {"1A FF 1A 0C 1A 1A 02: runs of bad methods", A + Bytes{0x1A, 0xFF, 0x1A, 0x0C} + Bytes{0x1A} + B + END_MARKER, LIST, both, 0},
      {"a 13-byte name is cut to 12", member_bytes(long_name) + END_MARKER, LIST,
       title() + HEADING + line("ABCDEFGHIJKL", 1, long_name.crc) + totals(1, 1), 0},
  };
  run_cases(cases);
}

TEST(ReadDamaged, MembersThatAreReadButNotExpanded) {
  const ArcMember b = stored("B.TXT", "bravo!");
  // Method 1: the 25-byte header, handled as stored.
  const ArcMember old = stored("OLD.TXT", "short header", 1);
  ASSERT_EQ(build_member_header(old).size(), 25u);
  // Method 10, 11 and 7 members whose data holds what looks like a header:
  // they are passed over by their compressed size, never scanned.
  const ArcMember decoy = stored("DECOY.TXT", "decoy");
  ArcMember m10 = stored("TEN.DAT", "");
  m10.method = 10;
  m10.data = member_bytes(decoy);
  m10.expanded_size = static_cast<std::uint32_t>(m10.data.size());
  ArcMember m11 = m10, m7 = m10;
  m11.name = "ELEVEN.DAT";
  m11.method = 11;
  m7.name = "SEVEN.DAT";
  m7.method = 7;
  const std::uint32_t n = static_cast<std::uint32_t>(m10.data.size());
  const Bytes archive = member_bytes(old) + member_bytes(m10) + member_bytes(m11) + member_bytes(m7) + member_bytes(b) + END_MARKER;
  const std::vector<Case> cases = {
      {"listing", archive, LIST,
       title() + HEADING + line(old) + line("TEN.DAT", n, m10.crc, "Unknown ") + line("ELEVEN.DAT", n, m10.crc, "Unknown ") +
           line("SEVEN.DAT", n, m10.crc, "Unknown ") + line(b) + totals(5, 12 + 3 * n + 6),
       0},
      {"testing", archive, TEST,
       title() + testing("OLD.TXT") + "Ok\r\n" + "VELDRIX: Unknown compression method for: TEN.DAT\r\n" +
           "VELDRIX: Unknown compression method for: ELEVEN.DAT\r\n" + "VELDRIX: Unknown compression method for: SEVEN.DAT\r\n" +
           testing("B.TXT") + "Ok\r\n" + "\r\n{P} has errors.\r\n",
       1},
  };
  run_cases(cases);
}

TEST(ReadDamaged, ArchiveEndingInsideAHeaderIsFatal) {
  const ArcMember a = stored("A.TXT", "alpha");
  const Bytes A = member_bytes(a);
  const Bytes old = member_bytes(stored("OLD.TXT", "short header", 1));
  const auto cut = [](const Bytes& bytes, std::size_t n) { return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n)); };
  // A squeezed member whose node table the file cuts off.
  ArcMember squeezed = make_member("S.TXT", 4, bytes_of("squeeze me, squeeze me, squeeze me"));
  const std::vector<Case> cases = {
      {"10 bytes into the first header", cut(A, 10), LIST, title() + FATAL_IN_ARCHIVE, 5},
      {"after the method byte", cut(A, 2), LIST, title() + FATAL_IN_ARCHIVE, 5},
      {"one byte short of a full header", A + cut(A, 28), LIST, title() + HEADING + line(a) + FATAL_IN_ARCHIVE, 5},
      {"one byte short of a method 1 header", A + cut(old, 24), LIST, title() + HEADING + line(a) + FATAL_IN_ARCHIVE, 5},
      {"inside a squeezed member's node table", cut(member_bytes(squeezed), 29 + 4), TEST, title() + testing("S.TXT") + FATAL_IN_ARCHIVE,
       5},
  };
  run_cases(cases);
}

// The position where the next header is expected follows every byte the
// scan, the method byte and the header body consume, so that a member
// passed over by a seek lands exactly on the next header.
TEST(ReadDamaged, NextHeaderPositionFollowsEveryByteRead) {
  const ArcMember old = stored("OLD.TXT", std::string(100, 'o'), 1);
  const ArcMember big1 = stored("BIG1.DAT", std::string(40000, 'x'));
  const ArcMember small = stored("SMALL.TXT", "0123456789");
  ArcMember ten = stored("TEN.DAT", std::string(500, 't'));
  ten.method = 10;
  const ArcMember big2 = stored("BIG2.DAT", std::string(70000, 'y'));
  const Bytes archive = bytes_of("junk") + member_bytes(old) + Bytes{0x1A, 0x0C, 0x1A, 0xFF, 0x1A} + member_bytes(big1) +
                        bytes_of("more junk") + member_bytes(small) + member_bytes(ten) + Bytes{0x1A, 0x1A} + member_bytes(big2) + END_MARKER;
  SysEnv env;
  auto ctx = std::make_unique<RunContext>(env);
  ctx->msg.text.discard = true;
  InputBuffer& in = ctx->in;
  start_memory_archive(*ctx, archive.data(), archive.size(), "MEM.ARC");
  std::vector<std::string> names;
  while (next_member(*ctx)) {
    names.push_back(ctx->header.name);
    ASSERT_GE(in.avail, 0);
    // The input stands at the member's first data byte.
    ASSERT_EQ(ctx->arc.cursor.next_header_pos, input_position(in) + ctx->header.compressed_size) << names.back();
    ASSERT_EQ(input_position(in), in.memory_pos - static_cast<std::size_t>(in.avail)) << names.back();
    ASSERT_TRUE(skip_entry_data(in, ctx->arc.cursor));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"OLD.TXT", "BIG1.DAT", "SMALL.TXT", "TEN.DAT", "BIG2.DAT"}));
  EXPECT_EQ(ctx->arc.error_count, 0u);
  EXPECT_EQ(input_position(in), archive.size());
  // The junk before OLD.TXT, the bytes around BIG1.DAT's marker, the junk
  // before SMALL.TXT and the extra marker before BIG2.DAT.
  EXPECT_EQ(ctx->arc.cursor.damaged_stretches, 4u);
}

// Positions are not wrapped at 4 GiB: a compressed size that would bring
// the next header position back onto the member's own header would
// otherwise read that header again for ever.
TEST(ReadDamaged, SizeThatWouldWrapOntoItsOwnHeaderEndsTheArchive) {
  ArcMember loop = stored("LOOP.TXT", "");
  Bytes archive = build_member_header(loop) + member_bytes(stored("B.TXT", "bravo!")) + END_MARKER;
  const Bytes size = le32(0xFFFFFFFFu - 29 + 1);
  std::copy(size.begin(), size.end(), archive.begin() + 15);
  TempDir dir = make_temp_dir();
  write_file(dir.path + "/D.ARC", std::string(archive.begin(), archive.end()));
  RunSpec spec;
  spec.cwd = dir.path;
  spec.args = {"-V", "D.ARC", "B.TXT"};
  spec.timeout_seconds = 10;
  const RunResult r = run_quillex(spec);
  ASSERT_FALSE(r.timed_out);
  const std::size_t at = r.out.find(BANNER_END);
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(at + BANNER_END.size()),
            "\r\nSearching: D.ARC\r\nVELDRIX: D.ARC - error in archive.\r\n\r\nVELDRIX: No file(s) found.\r\n");
  EXPECT_EQ(r.exit_code, 1);
}

// The comment trailer: 32 bytes of text before position P, 4 bytes at P
// whose last is zero, and somewhere in the file's last 1032 bytes the
// magic followed by P.
const Bytes MAGIC = {'Q', 'V', 0xAA, 0x55};

Bytes comment_field(std::string_view text) {
  Bytes field = bytes_of(text.substr(0, 32));
  field.resize(32, 0);
  return field;
}

TEST(ReadDamaged, CommentTrailerRules) {
  const ArcMember a = stored("A.TXT", "alpha");
  const Bytes body = member_bytes(a) + END_MARKER;
  const std::uint32_t p0 = static_cast<std::uint32_t>(body.size()) + 32;  // P of a trailer right after the end marker
  const std::string listed = HEADING + line(a) + totals(1, 5);
  const Bytes at_p = {0, 0, 0, 0};
  const std::string thirty_two = "0123456789abcdefghijklmnopqrstuv";
  // The minimum size: a method 1 member without data, the end marker, k
  // bytes of padding and a 44-byte trailer make 71 + k bytes.
  const ArcMember tiny = stored("T", "", 1);
  const auto tiny_archive = [&](std::size_t k) {
    const Bytes start = member_bytes(tiny) + END_MARKER + Bytes(k, 0);
    return start + comment_field("tiny") + at_p + MAGIC + le32(static_cast<std::uint32_t>(start.size()) + 32);
  };
  ASSERT_EQ(tiny_archive(2).size(), 73u);
  const std::string tiny_listed = HEADING + line("T", 0, 0) + totals(1, 0);
  // Another trailer, complete, ahead of the one under test.
  const Bytes first = comment_field("first") + at_p + MAGIC + le32(p0);
  const std::uint32_t p1 = p0 + static_cast<std::uint32_t>(first.size());

  const std::vector<Case> cases = {
      {"a short comment", body + comment_field("Call our BBS") + at_p + MAGIC + le32(p0), LIST, title("Call our BBS") + listed, 0},
      {"exactly 32 characters", body + comment_field(thirty_two) + at_p + MAGIC + le32(p0), LIST, title(thirty_two) + listed, 0},
      {"a longer text shows its first 32", body + bytes_of(thirty_two + "XYZ") + Bytes{0} + MAGIC + le32(p0), LIST,
       title(thirty_two) + listed, 0},
      {"text after the zero is not shown", body + comment_field(std::string("short") + '\0' + "hidden part, not shown") + at_p + MAGIC + le32(p0),
       LIST, title("short") + listed, 0},
      {"the byte at P + 3 is not zero", body + comment_field("Call our BBS") + Bytes{0, 0, 0, 1} + MAGIC + le32(p0), LIST, title() + listed,
       0},
      {"P below 32", body + comment_field("Call our BBS") + at_p + MAGIC + le32(31), LIST, title() + listed, 0},
      {"P negative", body + comment_field("Call our BBS") + at_p + MAGIC + le32(0xFFFFFFF0u), LIST, title() + listed, 0},
      {"P beyond the end of the file", body + comment_field("Call our BBS") + at_p + MAGIC + le32(100000), LIST, title() + listed, 0},
      {"two trailers: the last magic counts", body + first + comment_field("second") + at_p + MAGIC + le32(p1), LIST,
       title("second") + listed, 0},
      {"a last magic with 3 bytes after it is no magic", body + first + MAGIC + Bytes{1, 2, 3}, LIST, title("first") + listed, 0},
      {"a last magic with 4 bytes after it is one", body + first + MAGIC + le32(31), LIST, title() + listed, 0},
      {"the magic lies before the last 1032 bytes", body + first + Bytes(1032 - 7, 'x'), LIST, title() + listed, 0},
      {"the magic starts 1032 bytes from the end", body + first + Bytes(1032 - 8, 'x'), LIST, title("first") + listed, 0},
      {"73 bytes are not searched", tiny_archive(2), LIST, title() + tiny_listed, 0},
      {"74 bytes are", tiny_archive(3), LIST, title("tiny") + tiny_listed, 0},
  };
  run_cases(cases);
}

}  // namespace
