// Whole runs over small archives built here: test mode and its summary,
// console output, unsupported methods, targets that cannot be created or
// must not be, the newer-only rule, a full disk and the disk-call scan.
// Standard output is compared byte for byte after the banner.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "encoders.h"
#include "harness.h"
#include "output_block.h"
#include "run_helpers.h"
#include "test_bytes.h"

namespace {

using Files = std::vector<std::pair<std::string, std::string>>;

// Bytes in one flushed block of a stored member with the largest buffer:
// the threshold less the data start 2.
constexpr std::size_t BLOCK = LARGEST_THRESHOLD - 2;

// Method 2 stores the text as it is and is announced as " Extracting: "; pass 3, 8 or 9 to have
// the same text encoded. A string literal given as text ends at its first NUL.
ArcMember member(const std::string& name, std::string_view text, std::uint8_t method = 2) {
  return text_member(name, text, method);
}

// A run without keyboard over T.ARC holding `members`.
RunSpec archive_run(std::vector<std::string> args, const std::vector<ArcMember>& members) {
  // T.ARC is the single entry in spec.files at this point. Callers that need other files present
  // add them to the returned spec before the run.
  RunSpec spec;
  spec.keyboard = RunSpec::Keyboard::none;
  spec.args = std::move(args);
  spec.files = {{"T.ARC", archive_of(members)}};
  return spec;
}

// Works on a copy and changes the recorded CRC while the data stays intact, so the member still
// expands fully and fails only at the final check.
ArcMember with_crc(ArcMember m, std::uint16_t crc) {
  m.crc = crc;
  return m;
}

// A member of a method the program does not expand.
ArcMember unexpandable(const std::string& name, std::uint8_t method) {
  // The data is never expanded, so its content matters in one respect: the last byte is 0x1A, the
  // header marker. The next member is found correctly only if the data is skipped by its size, not
  // by searching for a marker.
  ArcMember m;
  m.name = name;
  m.method = method;
  m.data = bytes_of("\x01\x02\x03\x90\x1A");
  m.expanded_size = 5;
  return m;
}

// Printable lines of varied length, CR LF ended.
std::string text_lines(std::size_t size) {
  std::string text;
  for (unsigned i = 0; text.size() < size; ++i) {
    text += "line " + std::to_string(i) + std::string(i % 53, static_cast<char>('a' + i % 26)) + "\r\n";
  }
  text.resize(size);
  return text;
}

// Every file under dir except the archive, with its contents.
Files files_after(const std::string& dir) {
  // The result keeps the order of list_files_recursive. An expected list with several files must
  // be in the same order, which is what sorted() is for.
  Files found;
  for (const std::string& rel : list_files_recursive(dir))
    if (rel != "T.ARC") found.emplace_back(rel, read_file(dir + "/" + rel));
  return found;
}

// Orders by name in byte order, then by contents: ".._UP.TXT", "OK.TXT", "a/b", "a_b", since upper
// case sorts before lower case and '/' before '_'. Cases can therefore list their files in any
// order.
Files sorted(Files files) {
  std::sort(files.begin(), files.end());
  return files;
}

// One run with all it should leave behind. The text in `what` also identifies the case in failure
// messages, through PrintTo below.
struct ModeCase {
  std::string what;
  std::vector<ArcMember> members;  // written as T.ARC
  std::vector<std::string> args;   // the archive is named T
  // A path with a directory in it, such as "out/KEEP", is how a case gets a target directory that
  // exists before the run.
  Files before;                    // files made before the run
  std::string out;                 // standard output after the banner
  // 1 as soon as one member fails its CRC, has an unknown method or cannot be created, even when
  // later members succeed; otherwise 0.
  int exit_code;
  Files after;                     // every file after the run, T.ARC aside
};

std::vector<ModeCase> mode_cases() {
  // Pairs of good and bad members, with and without data: an empty member has its CRC checked too,
  // so EMPTY.BAD must fail on 0x1234. ABCDEFGH.TXT has the full 12 characters and fixes the
  // narrowest gap, two spaces, before the verdict.
  const std::vector<ArcMember> verdicts = {
      member("A.TXT", "abc"),
      member("ABCDEFGH.TXT", "aaaaaaaaaabbb", 3),
      member("EMPTY.OK", ""),
      with_crc(member("EMPTY.BAD", ""), 0x1234),
      with_crc(member("BAD.TXT", "xyz"), 0xBEEF),
  };
  // In test mode a warning stands in the place of "Ok" and brings its own line end, which is why
  // no line break is added around it in the expected output.
  const std::string crc_bad_empty = "VELDRIX:  Warning!  file EMPTY.BAD fails CRC check.\r\n";
  const std::string crc_bad_text = "VELDRIX:  Warning!  file BAD.TXT fails CRC check.\r\n";
  // OK.TXT comes last to show that the data of a member that cannot be expanded is skipped and
  // reading goes on at the next header.
  const std::vector<ArcMember> unknown = {
      unexpandable("M7.X", 7), unexpandable("M10.X", 10), unexpandable("M11.X", 11), member("OK.TXT", "ok")};
  // SUB meets a directory of the same name in one case and a missing target directory in another.
  // A.TXT behind it shows whether the run continues after the failure.
  const std::vector<ArcMember> blocked = {member("SUB", "s"), member("A.TXT", "a")};
  // Each member holds a different digit, so the contents of a written file tell which member it
  // came from. The names "", "." and ".." contain no separator to replace and cannot name a new
  // file, so they must be refused.
  const std::vector<ArcMember> unsafe = {member("a/b", "1"), member("c\\d", "2"), member("", "3"), member(".", "4"),
                                         member("..", "5"),  member("../UP.TXT", "6"), member("OK.TXT", "ok")};
  // The same text goes through methods 2, 8 and 9 in one archive, so all three must print
  // identical bytes although they reach the output by different decoders.
  const std::string big = text_lines(150000);

  // Some expectations depend on what is absent. With the pattern A*.TXT the two members with a bad
  // CRC are not selected, so the exit code is 0 although the archive holds errors. The console
  // cases have no overwrite question and leave the existing A.TXT as "old". The existing M7.X gets
  // no question either, because the method is rejected first. The missing "nodir/" must not be
  // created, which the empty list of files after the run checks.
  return {
      {"test mode: name column, empty members, CRC verdicts and the summary",
       verdicts,
       {"-T", "T"},
       {},
       "\r\nSearching: T.ARC\r\n"
       "Testing: A.TXT         Ok\r\n"
       "Testing: ABCDEFGH.TXT  Ok\r\n"
       "Testing: EMPTY.OK      Ok\r\n"
       "Testing: EMPTY.BAD     " + crc_bad_empty +
       "Testing: BAD.TXT       " + crc_bad_text +
       "\r\nT.ARC has errors.\r\n",
       1,
       {}},
      {"test mode with patterns: no summary",
       verdicts,
       {"-T", "T", "A*.TXT"},
       {},
       "\r\nSearching: T.ARC\r\nTesting: A.TXT         Ok\r\nTesting: ABCDEFGH.TXT  Ok\r\n",
       0,
       {}},
      {"extraction: empty members make empty files; a CRC failure keeps the file",
       verdicts,
       {"-R", "T"},
       {{"A.TXT", "old"}},
       "\r\nUnarcing: T.ARC\r\n Extracting: A.TXT\r\n un-Packing: ABCDEFGH.TXT\r\n Extracting: EMPTY.OK\r\n"
       " Extracting: EMPTY.BAD\r\n" + crc_bad_empty + " Extracting: BAD.TXT\r\n" + crc_bad_text,
       1,
       {{"A.TXT", "abc"}, {"ABCDEFGH.TXT", "aaaaaaaaaabbb"}, {"BAD.TXT", "xyz"}, {"EMPTY.BAD", ""}, {"EMPTY.OK", ""}}},
      {"console: blank line before, line end after, warning right after the text, no prompt",
       {member("A.TXT", "line one\r\nline two\r\n"), member("Z.TXT", "zz\x1Azzzzzzzzzz", 3), member("EMPTY.OK", ""),
        with_crc(member("BAD.TXT", "xyz"), 0xBEEF)},
       {"-C", "T"},
       {{"A.TXT", "old"}},
       "\r\nUnarcing: T.ARC\r\n"
       " Extracting: <to console> A.TXT\r\n\r\nline one\r\nline two\r\n\r\n"
       " un-Packing: <to console> Z.TXT\r\n\r\nzz\x1Azzzzzzzzzz\r\n"
       " Extracting: <to console> EMPTY.OK\r\n\r\n\r\n"
       " Extracting: <to console> BAD.TXT\r\n\r\nxyz" + crc_bad_text + "\r\n",
       1,
       {{"A.TXT", "old"}}},
      {"console: members of several blocks keep their order with the messages",
       {member("BIG.TXT", big), member("BIG.CRU", big, 8), member("BIG.SQS", big, 9)},
       {"-C", "T"},
       {},
       "\r\nUnarcing: T.ARC\r\n"
       " Extracting: <to console> BIG.TXT\r\n\r\n" + big + "\r\n"
       "unCrunching: <to console> BIG.CRU\r\n\r\n" + big + "\r\n"
       "unSquashing: <to console> BIG.SQS\r\n\r\n" + big + "\r\n",
       0,
       {}},
      {"unknown methods 7, 10, 11: reported before any prompt, next member extracted",
       unknown,
       {"T"},
       {{"M7.X", "old"}},
       "\r\nUnarcing: T.ARC\r\n"
       "VELDRIX: Unknown compression method for: M7.X\r\n"
       "VELDRIX: Unknown compression method for: M10.X\r\n"
       "VELDRIX: Unknown compression method for: M11.X\r\n"
       " Extracting: OK.TXT\r\n",
       1,
       {{"M7.X", "old"}, {"OK.TXT", "ok"}}},
      {"unknown methods in test mode count as errors",
       unknown,
       {"-T", "T"},
       {},
       "\r\nSearching: T.ARC\r\n"
       "VELDRIX: Unknown compression method for: M7.X\r\n"
       "VELDRIX: Unknown compression method for: M10.X\r\n"
       "VELDRIX: Unknown compression method for: M11.X\r\n"
       "Testing: OK.TXT        Ok\r\n"
       "\r\nT.ARC has errors.\r\n",
       1,
       {}},
      {"unknown methods name the console or the target directory",
       {unexpandable("M7.X", 7)},
       {"-C", "T"},
       {},
       "\r\nUnarcing: T.ARC\r\nVELDRIX: Unknown compression method for: <to console> M7.X\r\n",
       1,
       {}},
      {"unknown method with a target directory",
       {unexpandable("M10.X", 10)},
       {"-R", "T", "out/"},
       {{"out/KEEP", ""}},
       "\r\nUnarcing: T.ARC\r\nVELDRIX: Unknown compression method for: out/M10.X\r\n",
       1,
       {{"out/KEEP", ""}}},
      {"a directory at the target cannot be created over; the next member goes on",
       blocked,
       {"-R", "T"},
       {{"SUB/X", "x"}},
       "\r\nUnarcing: T.ARC\r\n Extracting: SUB\r\nVELDRIX: Can't create: SUB\r\n Extracting: A.TXT\r\n",
       1,
       {{"A.TXT", "a"}, {"SUB/X", "x"}}},
      {"a missing target directory: every member cannot be created",
       blocked,
       {"-R", "T", "nodir/"},
       {},
       "\r\nUnarcing: T.ARC\r\n Extracting: nodir/SUB\r\nVELDRIX: Can't create: nodir/SUB\r\n"
       " Extracting: nodir/A.TXT\r\nVELDRIX: Can't create: nodir/A.TXT\r\n",
       1,
       {}},
      {"separators in names become '_', so nothing leaves the target directory; empty, . and .. are refused",
       unsafe,
       {"-R", "T", "out/"},
       {{"out/a/KEEP", ""}},
       "\r\nUnarcing: T.ARC\r\n"
       " Extracting: out/a_b\r\n"
       " Extracting: out/c_d\r\n"
       " Extracting: out/\r\nVELDRIX: Can't create: out/\r\n"
       " Extracting: out/.\r\nVELDRIX: Can't create: out/.\r\n"
       " Extracting: out/..\r\nVELDRIX: Can't create: out/..\r\n"
       " Extracting: out/.._UP.TXT\r\n"
       " Extracting: out/OK.TXT\r\n",
       1,
       {{"out/.._UP.TXT", "6"}, {"out/OK.TXT", "ok"}, {"out/a/KEEP", ""}, {"out/a_b", "1"}, {"out/c_d", "2"}}},
      {"the same names without a target directory, existing files there untouched",
       unsafe,
       {"-R", "T"},
       {{"a/b", "old"}},
       "\r\nUnarcing: T.ARC\r\n"
       " Extracting: a_b\r\n"
       " Extracting: c_d\r\n"
       " Extracting: \r\nVELDRIX: Can't create: \r\n"
       " Extracting: .\r\nVELDRIX: Can't create: .\r\n"
       " Extracting: ..\r\nVELDRIX: Can't create: ..\r\n"
       " Extracting: .._UP.TXT\r\n"
       " Extracting: OK.TXT\r\n",
       1,
       {{".._UP.TXT", "6"}, {"OK.TXT", "ok"}, {"a/b", "old"}, {"a_b", "1"}, {"c_d", "2"}}},
      {"such names are harmless in test mode",
       unsafe,
       {"-T", "T"},
       {},
       "\r\nSearching: T.ARC\r\n"
       "Testing: a/b           Ok\r\nTesting: c\\d           Ok\r\nTesting:               Ok\r\n"
       "Testing: .             Ok\r\nTesting: ..            Ok\r\nTesting: ../UP.TXT     Ok\r\n"
       "Testing: OK.TXT        Ok\r\n"
       "\r\nT.ARC has no errors.\r\n",
       0,
       {}},
  };
}

// GoogleTest finds this by argument-dependent lookup and prints the description instead of the raw
// bytes of the struct.
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.what; }

class ExtractModes : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ExtractModes, ExactOutputAndFiles) {
  const ModeCase& c = GetParam();
  RunSpec spec = archive_run(c.args, c.members);
  // The case's own files go in ahead of T.ARC, which archive_run has already added.
  spec.files.insert(spec.files.begin(), c.before.begin(), c.before.end());
  RunResult r = run_quillex(spec);
  // These are EXPECT checks, so a wrong message does not hide a wrong exit code or a wrong set of
  // files.
  EXPECT_EQ(after_banner(r.out), c.out);
  EXPECT_EQ(r.exit_code, c.exit_code);
  EXPECT_EQ(files_after(r.dir), sorted(c.after));
}

// Tests are named by position (case0, case1 and so on), so a case inserted in the middle renames
// those after it; adding at the end keeps names stable.
INSTANTIATE_TEST_SUITE_P(Runs, ExtractModes, ::testing::ValuesIn(mode_cases()),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

// ---------------------------------------------------------------------------
// Newer only (N): dates first, then times, as unsigned numbers.

constexpr std::uint16_t dos_date(int y, int m, int d) { return static_cast<std::uint16_t>(((y - 1980) << 9) | (m << 5) | d); }
// Hours go into bits 11 to 15, minutes into 5 to 10 and half the seconds into 0 to 4, so later
// times give larger numbers and odd seconds are rounded down. 11:59:58 gives 24445, 12:00:00 gives
// 24576 and 12:00:02 gives 24577: the cases below sit one step on either side of noon.
constexpr std::uint16_t dos_clock(int h, int m, int s) { return static_cast<std::uint16_t>((h << 11) | (m << 5) | (s / 2)); }


// Returns void because ASSERT_EQ needs that. A failure here ends this helper but not the calling
// test. With AT_SYMLINK_NOFOLLOW a link gets the time itself and its target keeps its own.
void set_mtime(const std::string& path, time_t when) {
  timespec times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(ExtractNewerOnly, ReplacesOnlyOlderFilesWithoutAsking) {
  // The member is dated 1990-01-01 12:00:00.
  const std::uint16_t date = dos_date(1990, 1, 1), time = dos_clock(12, 0, 0);
  // The two mixed cases prove that the date decides first. 1989-12-31 is 5023 and the member's
  // date 5153, so the file is replaced although 23:00 is later than 12:00; 1990-01-02 is 5154, so
  // that file stays although midnight is earlier. Equal date and time counts as not newer.
  const struct {
    const char* what;
    bool file_exists;
    std::uint16_t file_date, file_time;
    // Also true when there was no file: the member is then simply extracted.
    bool replaced;
  } cases[] = {
      {"no file", false, 0, 0, true},
      {"same date and time", true, date, time, false},
      {"same date, earlier time", true, date, dos_clock(11, 59, 58), true},
      {"same date, later time", true, date, dos_clock(12, 0, 2), false},
      {"earlier date, later time", true, dos_date(1989, 12, 31), dos_clock(23, 0, 0), true},
      {"later date, earlier time", true, dos_date(1990, 1, 2), dos_clock(0, 0, 0), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir = make_temp_dir();
    // The files are made here, not through spec.files, so that the modification time can be set
    // before the program starts.
    write_file(dir.path + "/T.ARC", archive_of({make_member("A.TXT", 2, bytes_of("new"), date, time)}));
    if (c.file_exists) {
      write_file(dir.path + "/A.TXT", "old");
      // The DOS stamp is turned into a local time, the same reading the extracted files are
      // checked against elsewhere, so the case holds in whatever time zone the test runs.
      set_mtime(dir.path + "/A.TXT", dos_local_time(c.file_date, c.file_time));
    }
    RunSpec spec;
    spec.keyboard = RunSpec::Keyboard::none;
    spec.cwd = dir.path;
    spec.args = {"-N", "T"};
    RunResult r = run_quillex(spec);
    EXPECT_EQ(r.exit_code, 0);
    // A member that is not newer is passed over silently: no action line, no question and still
    // exit code 0.
    EXPECT_EQ(after_banner(r.out), c.replaced ? "\r\nUnarcing: T.ARC\r\n Extracting: A.TXT\r\n" : "\r\nUnarcing: T.ARC\r\n");
    EXPECT_EQ(read_file(dir.path + "/A.TXT"), c.replaced ? "new" : "old");
  }
}

// ---------------------------------------------------------------------------
// Symbolic links at the target: they count as existing files, and are
// replaced, never followed.

TEST(ExtractSymlinks, LinkIsReplacedNeverFollowed) {
  // What the link leads to. The dangling link matters because a check that follows links would
  // take the target for absent and skip the question.
  enum class Points { file, nowhere, directory };
  const std::string prompt = "Warning!  file A.TXT already exists!  overwrite (y/n)? ";
  const struct {
    const char* what;
    Points points;
    const char* option;
    // Bytes given to the program as typed answers. With none left, the question is expected to be
    // answered "n", as in the dangling-link case.
    const char* keys;
    std::string out;
    bool replaced;
  } cases[] = {
      {"R, link to a file", Points::file, "-R", "", " Extracting: A.TXT\r\n", true},
      {"R, dangling link", Points::nowhere, "-R", "", " Extracting: A.TXT\r\n", true},
      {"R, link to a directory", Points::directory, "-R", "", " Extracting: A.TXT\r\n", true},
      {"prompt answered y", Points::file, "-X", "y", prompt + "y\r\n Extracting: A.TXT\r\n", true},
      {"prompt answered n", Points::file, "-X", "n", prompt + "n\r\nA.TXT not extracted.\r\n", false},
      {"dangling link is asked about too", Points::nowhere, "-X", "", prompt + "n\r\nA.TXT not extracted.\r\n", false},
      {"N: the link itself is newer than the member", Points::file, "-N", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A second directory stands for a place outside the target, so that changes made through the
    // link can be told from changes to the link.
    TempDir outside = make_temp_dir();
    write_file(outside.path + "/secret", "secret");
    std::string link_target = outside.path + "/secret";
    if (c.points == Points::nowhere) link_target = outside.path + "/missing";
    if (c.points == Points::directory) link_target = outside.path;
    TempDir dir = make_temp_dir();
    write_file(dir.path + "/T.ARC", archive_of({member("A.TXT", "new")}));
    // The link carries the member's own name, so extraction meets it exactly where the new file
    // has to go.
    const std::string link = dir.path + "/A.TXT";
    ASSERT_EQ(symlink(link_target.c_str(), link.c_str()), 0);

    RunSpec spec;
    spec.cwd = dir.path;
    spec.args = {c.option, "T"};
    spec.stdin_bytes = c.keys;
    RunResult r = run_quillex(spec);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(after_banner(r.out), "\r\nUnarcing: T.ARC\r\n" + c.out);

    struct stat st {};
    // lstat looks at the link itself. stat would follow it and report the regular file behind it
    // even when nothing was replaced.
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    if (c.replaced) {
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(read_file(link), "new");
    } else {
      EXPECT_TRUE(S_ISLNK(st.st_mode));
    }
    // The place the link pointed to is as it was.
    EXPECT_EQ(list_files_recursive(outside.path), std::vector<std::string>{"secret"});
    // The listing above catches a file created through the dangling link or one removed; this
    // catches a write through the link, which leaves the listing unchanged.
    EXPECT_EQ(read_file(outside.path + "/secret"), "secret");
  }
}

// A named pipe at the target that nobody reads: the member cannot be
// created, and the run does not wait for a reader.
TEST(ExtractSpecialTargets, PipeWithoutReaderCannotBeCreated) {
  TempDir dir = make_temp_dir();
  write_file(dir.path + "/T.ARC", archive_of({member("A.TXT", "new"), member("B.TXT", "b")}));
  // Opening a pipe for writing normally waits until someone opens it for reading. Nobody does
  // here, so a plain open would never return.
  ASSERT_EQ(mkfifo((dir.path + "/A.TXT").c_str(), 0644), 0);
  RunSpec spec;
  spec.keyboard = RunSpec::Keyboard::none;
  spec.cwd = dir.path;
  spec.args = {"-R", "T"};
  // Turns a run that waits on the pipe into a failed check after ten seconds instead of a test
  // program that hangs.
  spec.timeout_seconds = 10;
  RunResult r = run_quillex(spec);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(after_banner(r.out),
            "\r\nUnarcing: T.ARC\r\n Extracting: A.TXT\r\nVELDRIX: Can't create: A.TXT\r\n Extracting: B.TXT\r\n");
  // The member after the pipe is still extracted, so the failure is confined to A.TXT.
  EXPECT_EQ(read_file(dir.path + "/B.TXT"), "b");
}

// A hard link at the target: the member gets a file of its own, and the
// file's other name (outside the target directory) keeps its bytes.
TEST(ExtractSpecialTargets, HardLinkIsReplacedNotWrittenThrough) {
  TempDir outside = make_temp_dir();
  write_file(outside.path + "/secret", "secret");
  TempDir dir = make_temp_dir();
  write_file(dir.path + "/T.ARC", archive_of({member("A.TXT", "new")}));
  // Both names now share one inode, so truncating or writing A.TXT in place would change "secret"
  // as well. Extraction has to remove the name first and then create a new file.
  ASSERT_EQ(link((outside.path + "/secret").c_str(), (dir.path + "/A.TXT").c_str()), 0);
  RunSpec spec;
  spec.cwd = dir.path;
  spec.args = {"-R", "T"};
  RunResult r = run_quillex(spec);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(read_file(dir.path + "/A.TXT"), "new");
  EXPECT_EQ(read_file(outside.path + "/secret"), "secret");
}

// ---------------------------------------------------------------------------
// A full disk, made with a file size limit on the program (ulimit -f). The
// limit's signal, SIGXFSZ, reaches the program with its default action (the
// end of the process, leaving part of a file): the program ignores it, so
// that the short write takes the path of a full disk.

TEST(ExtractDiskFull, TargetDeletedMessageOnItsOwnLineExit7) {
  // Sizes chosen around the limit of 1000 bytes: `big` spans several flushes and fails before its
  // end, `mid` is written in a single last flush, and `exact` fills the limit to the byte and must
  // succeed. With method 3 the 5000 equal bytes of `mid` pack small, but the limit applies to the
  // expanded file.
  const Bytes big(100000, 'b');
  const Bytes mid(5000, 'm');
  const Bytes exact(1000, 'e');
  const struct {
    const char* what;
    std::vector<ArcMember> members;
    std::vector<std::string> args;
    // In bytes, and applied to each file separately: SMALL.TXT is complete before BIG.BIN fails.
    // With 0 not one byte can be written to a file, so test mode passes only if it creates no
    // output there.
    long long limit;
    std::string out;
    int exit_code;
    // The failed member is absent, since its partial file is deleted, and so is AFTER.TXT, since a
    // full disk ends the run with code 7 instead of going on to the next member.
    Files after;
  } cases[] = {
      {"short write at a flush in the middle of the member",
       {member("SMALL.TXT", "small"), make_member("BIG.BIN", 2, big), member("AFTER.TXT", "after")},
       {"-R", "T"},
       1000,
       "\r\nUnarcing: T.ARC\r\n Extracting: SMALL.TXT\r\n Extracting: BIG.BIN\r\n\r\nVELDRIX: Disk full file: BIG.BIN\r\n",
       7,
       {{"SMALL.TXT", "small"}}},
      {"short write at the last flush, in a target directory",
       {make_member("MID.BIN", 3, mid), member("AFTER.TXT", "after")},
       {"-R", "T", "out/"},
       1000,
       "\r\nUnarcing: T.ARC\r\n un-Packing: out/MID.BIN\r\n\r\nVELDRIX: Disk full file: out/MID.BIN\r\n",
       7,
       {{"out/KEEP", ""}}},
      {"a member that just fits",
       {make_member("EXACT.BIN", 2, exact)},
       {"-R", "T"},
       1000,
       "\r\nUnarcing: T.ARC\r\n Extracting: EXACT.BIN\r\n",
       0,
       {{"EXACT.BIN", text_of(exact)}}},
      {"test mode writes nothing to disk",
       {make_member("BIG.BIN", 2, big)},
       {"-T", "T"},
       0,
       "\r\nSearching: T.ARC\r\nTesting: BIG.BIN       Ok\r\n\r\nT.ARC has no errors.\r\n",
       0,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunSpec spec = archive_run(c.args, c.members);
    // A third argument means a target directory, which has to exist before the run; the KEEP file
    // brings it into being.
    if (c.args.size() > 2) spec.files.emplace_back("out/KEEP", "");
    spec.file_size_limit = c.limit;
    RunResult r = run_quillex(spec);
    EXPECT_EQ(after_banner(r.out), c.out);
    EXPECT_EQ(r.exit_code, c.exit_code);
    // Compared without sorted(), which works because no case here expects more than one file.
    EXPECT_EQ(files_after(r.dir), c.after);
  }
}

// ---------------------------------------------------------------------------
// The direct-disk-call scan (B).

Bytes with_at(std::size_t size, std::size_t at, std::string_view pattern) {
  // Zero bytes around the pattern form neither a call nor an exception, so the pattern alone
  // decides the result. It must fit, at + pattern.size() <= size, as the copy does not check.
  Bytes b(size, 0);
  std::copy(pattern.begin(), pattern.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
  return b;
}

TEST(ExtractDiskCalls, WarningLinesAfterTheVerdict) {
  // CD 13 counts as a BIOS call and CD 26 as a DOS call, unless the next byte is 60 to 6F (hex);
  // 5F and 70 lie just outside. CD 13 is also excused before 80 6A, while CD 26 is not. A pair at
  // the very end counts, having nothing behind it to excuse it. In the text cases '&' is 26, so
  // 'a' (61) and 'o' (6F) excuse the pair and 'p' (70) does not.
  const struct {
    Bytes data;
    // For pairs near a block end: at BLOCK - 4 all of CD 13 80 6A is in the first block and
    // excused; at BLOCK - 3 the 6A falls into the next block, so the warning appears. At BLOCK - 1
    // the carried CD is scanned together with the next block, so 26 6F behind it is seen whole and
    // excused.
    bool bios, dos;
  } cases[] = {
      {bytes_of("ab\xCD\x13xy"), true, false},
      {bytes_of("ab\xCD\x26xy"), false, true},
      {bytes_of("\xCD\x26 \xCD\x13 "), true, true},
      {bytes_of("\xCD\x13\x80\x6A"), false, false},
      {bytes_of("\xCD\x13\x80\x6Bz"), true, false},
      {bytes_of("\xCD\x26\x80\x6Az"), false, true},
      {bytes_of("\xCD\x13\x60z"), false, false},
      {bytes_of("\xCD\x13\x6Fz"), false, false},
      {bytes_of("\xCD\x26\x6Fz"), false, false},
      {bytes_of("\xCD\x13\x5Fz"), true, false},
      {bytes_of("\xCD\x13\x70z"), true, false},
      {bytes_of("xy\xCD\x13"), true, false},
      {bytes_of("xy\xCD\x13\x80"), true, false},
      {bytes_of("xy\xCD\x26"), false, true},
      {bytes_of("\xCD\xCD\x13z"), true, false},
      {bytes_of("\xCD\x13 \xCD\x13 \xCD\x26 \xCD\x26"), true, true},
      {bytes_of("====\xCD& rule"), false, true},
      {bytes_of("====\xCD&a rule"), false, false},
      {bytes_of("====\xCD&o rule"), false, false},
      {bytes_of("====\xCD&p rule"), false, true},
      {bytes_of("\x13\xCD"), false, false},
      // Across the first flush: the block's last byte is carried into the
      // next scan, and an exception that lies in the next block is not seen.
      {with_at(BLOCK + 10, BLOCK - 1, "\xCD\x13"), true, false},
      {with_at(BLOCK + 10, BLOCK - 2, "\xCD\x13\x80\x6A"), true, false},
      {with_at(BLOCK + 10, BLOCK - 3, "\xCD\x13\x80\x6A"), true, false},
      {with_at(BLOCK + 10, BLOCK - 2, "\xCD\x13\x65"), true, false},
      {with_at(BLOCK + 10, BLOCK - 2, "\xCD\x26\x65"), false, true},
      {with_at(BLOCK + 10, BLOCK - 1, "\xCD\x26\x6F"), false, false},
      {with_at(BLOCK + 10, BLOCK - 4, "\xCD\x13\x80\x6A"), false, false},
      // Nothing carries over from one member to the next.
      {bytes_of("xy\xCD"), false, false},
      {bytes_of("\x13xy"), false, false},
  };
  // All cases share one archive, and their order matters: a member ending in CD stands directly
  // before one starting with 13, which would give a warning if the scan kept its last byte between
  // members.
  std::vector<ArcMember> members;
  std::string tested = "\r\nSearching: T.ARC\r\n";
  std::string warned = tested;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Counting from 10 gives every name two digits, S10.BIN onward, so the names are equally long.
    const std::string name = "S" + std::to_string(10 + i) + ".BIN";
    members.push_back(make_member(name, 2, cases[i].data));
    const std::string line = "Testing: " + name + std::string(14 - name.size(), ' ') + "Ok\r\n";
    tested += line;
    warned += line;
    // One line per kind however often the call occurs, with BIOS before DOS even where the data
    // has CD 26 first.
    if (cases[i].bios) warned += "VELDRIX:  Warning!  file " + name + " appears to use BIOS direct disk calls!!\r\n";
    if (cases[i].dos) warned += "VELDRIX:  Warning!  file " + name + " appears to use DOS direct disk calls!!\r\n";
  }
  // Disk-call warnings are not errors: the summary stays clean and the exit code 0.
  const std::string summary = "\r\nT.ARC has no errors.\r\n";
  // The order of the letters matters: B before T turns the scan on, while "-TB" prints the same as
  // plain "-T".
  const struct {
    const char* option;
    std::string out;
  } runs[] = {{"-BT", warned + summary}, {"-TB", tested + summary}, {"-T", tested + summary}};
  for (const auto& run : runs) {
    SCOPED_TRACE(run.option);
    RunResult r = run_quillex(archive_run({run.option, "T"}, members));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(after_banner(r.out), run.out);
  }
}

TEST(ExtractDiskCalls, FollowCrcWarningAndActionLine) {
  // X.COM has both calls and a wrong CRC; Y.COM is packed and has a correct one. Y.COM's warning
  // follows "Ok" in test mode and the action line when extracted.
  const std::vector<ArcMember> members = {with_crc(member("X.COM", "\xCD\x26\xCD\x13"), 1),
                                          member("Y.COM", "\xCD\x13", 3)};
  const std::string bad = "VELDRIX:  Warning!  file X.COM fails CRC check.\r\n";
  const std::string x_calls = "VELDRIX:  Warning!  file X.COM appears to use BIOS direct disk calls!!\r\n"
                              "VELDRIX:  Warning!  file X.COM appears to use DOS direct disk calls!!\r\n";
  const std::string y_calls = "VELDRIX:  Warning!  file Y.COM appears to use BIOS direct disk calls!!\r\n";
  // On the console the warnings come straight after the member's bytes, before the line end that
  // closes the member, so they share a line with its last text.
  const struct {
    const char* option;
    std::string out;
  } runs[] = {
      {"-BT", "\r\nSearching: T.ARC\r\nTesting: X.COM         " + bad + x_calls + "Testing: Y.COM         Ok\r\n" + y_calls +
                  "\r\nT.ARC has errors.\r\n"},
      {"-BR", "\r\nUnarcing: T.ARC\r\n Extracting: X.COM\r\n" + bad + x_calls + " un-Packing: Y.COM\r\n" + y_calls},
      {"-BC", "\r\nUnarcing: T.ARC\r\n Extracting: <to console> X.COM\r\n\r\n\xCD\x26\xCD\x13" + bad + x_calls +
                  "\r\n un-Packing: <to console> Y.COM\r\n\r\n\xCD\x13" + y_calls + "\r\n"},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.option);
    RunResult r = run_quillex(archive_run({run.option, "T"}, members));
    // The 1 comes from X.COM's CRC, as disk-call warnings leave the exit code at 0 in the test
    // above.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(after_banner(r.out), run.out);
  }
}

}  // namespace
