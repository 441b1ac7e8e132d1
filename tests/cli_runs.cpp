// Whole runs in-process through run_main: the archive search, the title
// lines, the fatal messages and exit codes, the output buffer's sizing
// under a memory limit, and -Q / -zz.
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "encoders.h"
#include "harness.h"
#include "run_helpers.h"
#include "run/driver.h"
#include "sys/sys.h"

using namespace quillex;

// From run/context.h, which cannot share a file with the test encoders
// (both define REF_SQUEEZE_MAX_NODES).


namespace {

namespace fs = std::filesystem;

struct Outcome {
  int code = 0;
  std::string out;   // everything written to standard output
  std::string body;  // the same after the banner
};

// Runs the program in-process on `env` (whose stdout_fd is replaced by a
// memory file unless `keep_stdout`); standard input is empty.
Outcome run_here(SysEnv& env, std::vector<std::string> args, bool keep_stdout = false) {
  args.insert(args.begin(), "quillex");
  std::vector<std::vector<char>> storage;
  for (const std::string& a : args) storage.emplace_back(a.c_str(), a.c_str() + a.size() + 1);
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  const int out = keep_stdout ? -1 : memfd_create("stdout", 0);
  const int in = open("/dev/null", O_RDONLY);
  if (!keep_stdout) env.stdout_fd = out;
  env.stdin_fd = in;
  Outcome r;
  r.code = run_main(env, static_cast<int>(args.size()), argv.data());
  close(in);
  if (!keep_stdout) {
    r.out = read_whole_fd(out);
    close(out);
    const std::size_t end = r.out.find(BANNER_END);
    if (r.out.rfind("QUILLEX", 0) == 0 && end != std::string::npos) r.body = r.out.substr(end + BANNER_END.size());
  }
  return r;
}

// Takes CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH out of this thread's
// effective set for its lifetime, so that file modes hold for root too.
struct WithoutDacOverride {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved[2]{};
  bool ok = false;
  WithoutDacOverride() {
    if (geteuid() != 0) {
      ok = true;
      return;
    }
    if (syscall(SYS_capget, &header, saved) != 0) return;
    __user_cap_data_struct lowered[2] = {saved[0], saved[1]};
    lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    ok = syscall(SYS_capset, &header, lowered) == 0;
  }
  ~WithoutDacOverride() {
    if (geteuid() == 0) syscall(SYS_capset, &header, saved);
  }
};

class Runs : public ::testing::Test {
 protected:
  void SetUp() override {
    old_dir_ = fs::current_path();
    char pattern[] = "/tmp/quillex-run-XXXXXX";
    dir_ = mkdtemp(pattern);
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(old_dir_);
    fs::permissions(dir_, fs::perms::all);
    fs::remove_all(dir_);
  }
  Outcome run(const std::vector<std::string>& args) { return run_here(env_, args); }
  fs::path old_dir_, dir_;
  SysEnv env_;
};

TEST_F(Runs, FatalEndingsAndTheirCodes) {
  write_file("A.ARC", archive_of({text_member("ONE.TXT", "one\r\n")}));
  fs::create_directory("D.ARC");  // directories are never found
  const struct {
    std::vector<std::string> args;
    int code;
    const char* body;
  } CASES[] = {
      {{"A:X"}, 3, "\r\nVELDRIX: Can't find: A:X.ARC\r\n"},
      {{"-t", "arcs\\x"}, 3, "\r\nVELDRIX: Can't find: arcs/x.ARC\r\n"},
      {{"-t", "D"}, 3, "\r\nVELDRIX: Can't find: D.ARC\r\n"},
      {{"-t", "A."}, 3, "\r\nVELDRIX: Can't find: A.\r\n"},
      {{"-t", "A", "@nolist", "*.*"}, 8, "\r\nVELDRIX: Can't open list file: nolist\r\n"},
      {{"-t", "A", "two.txt"}, 1,
       "\r\nSearching: A.ARC\r\n"
       "\r\nVELDRIX: No file(s) found.\r\n"},
      {{"-t", "A"}, 0,
       "\r\nSearching: A.ARC\r\n"
       "Testing: ONE.TXT       Ok\r\n"
       "\r\nA.ARC has no errors.\r\n"},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.args.back());
    Outcome r = run(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.body, c.body);
  }
  // The archive is not looked for when "x" was meant as "X.ARC" with the
  // wrong directory: the directory part is literal.
  EXPECT_EQ(run({"-t", "nodir/a"}).code, 3);
}

TEST_F(Runs, UnreadableArchiveEndsTheRunAfterItsTitle) {
  write_file("B.ARC", archive_of({text_member("ONE.TXT", "one\r\n")}));
  write_file("C.ARC", archive_of({text_member("TWO.TXT", "two\r\n")}));
  fs::permissions("C.ARC", fs::perms::none);
  WithoutDacOverride guard;
  if (!guard.ok) GTEST_SKIP() << "cannot make a file unreadable here";
  Outcome r = run({"-t", "*"});
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.body,
            "\r\nSearching: B.ARC\r\n"
            "Testing: ONE.TXT       Ok\r\n"
            "\r\nB.ARC has no errors.\r\n"
            "\r\nSearching: C.ARC\r\n"
            "VELDRIX: Can't open archive: C.ARC\r\n");
}

TEST_F(Runs, ArchiveSearchIsCaseInsensitiveInNameOrder) {
  write_file("b.arc", archive_of({text_member("B.TXT", "b")}));
  write_file("A.ARC", archive_of({text_member("A.TXT", "a")}));
  write_file("c.Arc", archive_of({text_member("C.TXT", "c")}));
  write_file("x.txt", archive_of({text_member("X.TXT", "x")}));
  fs::create_directory("d.arc");
  fs::create_directory("sub");
  write_file("sub/X.ARC", archive_of({text_member("S.TXT", "s")}));

  Outcome all = run({"-t", "*"});
  EXPECT_EQ(all.code, 0);
  EXPECT_EQ(all.body,
            "\r\nSearching: A.ARC\r\nTesting: A.TXT         Ok\r\n\r\nA.ARC has no errors.\r\n"
            "\r\nSearching: b.arc\r\nTesting: B.TXT         Ok\r\n\r\nb.arc has no errors.\r\n"
            "\r\nSearching: c.Arc\r\nTesting: C.TXT         Ok\r\n\r\nc.Arc has no errors.\r\n");

  // The directory part is kept as typed in front of the name found.
  Outcome one = run({"-t", "sub/x"});
  EXPECT_EQ(one.code, 0);
  EXPECT_EQ(one.body, "\r\nSearching: sub/X.ARC\r\nTesting: S.TXT         Ok\r\n\r\nsub/X.ARC has no errors.\r\n");
  EXPECT_EQ(run({"-t", "SUB/x"}).code, 3);
  EXPECT_EQ(run({"-t", "?.*"}).code, 0);
}

// A name typed without wildcards that names a file exactly is that file
// alone; any other name is matched without regard to case.
TEST_F(Runs, AnExactNameIsTakenWithoutSearching) {
  write_file("x.arc", archive_of({text_member("LOWER.TXT", "l")}));
  write_file("X.ARC", archive_of({text_member("UPPER.TXT", "u")}));
  Outcome exact = run({"-t", "x.arc"});
  EXPECT_EQ(exact.code, 0);
  EXPECT_EQ(exact.body, "\r\nSearching: x.arc\r\nTesting: LOWER.TXT     Ok\r\n\r\nx.arc has no errors.\r\n");
  Outcome other = run({"-t", "X.arc"});
  EXPECT_EQ(other.code, 0);
  EXPECT_EQ(other.body,
            "\r\nSearching: X.ARC\r\nTesting: UPPER.TXT     Ok\r\n\r\nX.ARC has no errors.\r\n"
            "\r\nSearching: x.arc\r\nTesting: LOWER.TXT     Ok\r\n\r\nx.arc has no errors.\r\n");
}

TEST_F(Runs, TitleWordAndSummaryFollowTheFinalPatternList) {
  write_file("A.ARC", archive_of({text_member("ONE.TXT", "one"), text_member("TWO.C", "two")}));
  const struct {
    std::vector<std::string> args;
    const char* body;
  } CASES[] = {
      {{"-x", "A", "*.*", "zz"},
       "\r\nUnarcing: A.ARC\r\n Extracting: ONE.TXT\r\n Extracting: TWO.C\r\n"},
      {{"-x", "A", "two.c"}, "\r\nSearching: A.ARC\r\n Extracting: TWO.C\r\n"},
      {{"-t", "A", "zz", "*.*"},
       "\r\nSearching: A.ARC\r\nTesting: ONE.TXT       Ok\r\nTesting: TWO.C         Ok\r\n"
       "\r\nA.ARC has no errors.\r\n"},
      // A pattern is matched by its first 12 characters: the X is dropped.
      {{"-t", "A", "two.c???????x"}, "\r\nSearching: A.ARC\r\nTesting: TWO.C         Ok\r\n"},
      {{"-t", "A", "one.tx"}, "\r\nSearching: A.ARC\r\n\r\nVELDRIX: No file(s) found.\r\n"},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.args[2]);
    fs::remove("ONE.TXT");
    fs::remove("TWO.C");
    Outcome r = run(c.args);
    EXPECT_EQ(r.body, c.body);
    if (c.args[0] == "-x" && c.args[2] == "*.*") {
      EXPECT_EQ(read_file("ONE.TXT"), "one");
    }
  }
}

TEST_F(Runs, PatternArgumentWithSlashIsTheTargetDirectory) {
  write_file("A.ARC", archive_of({text_member("ONE.TXT", "one"), text_member("TWO.C", "two")}));
  fs::create_directories("SUB/X.C");
  Outcome r = run({"A", "SUB/X.C", "two.c"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.body, "\r\nSearching: A.ARC\r\n Extracting: SUB/X.C/TWO.C\r\n");
  EXPECT_EQ(read_file("SUB/X.C/TWO.C"), "two");
  EXPECT_FALSE(fs::exists("SUB/X.C/ONE.TXT"));
}

TEST_F(Runs, MemberErrorsGiveCodeOneAfterEveryArchive) {
  ArcMember bad = text_member("BAD.TXT", "bad");
  bad.crc ^= 1;
  write_file("A.ARC", archive_of({bad, text_member("GOOD.TXT", "good")}));
  write_file("B.ARC", archive_of({text_member("NEXT.TXT", "next")}));
  Outcome r = run({"-t", "*"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.body,
            "\r\nSearching: A.ARC\r\n"
            "Testing: BAD.TXT       VELDRIX:  Warning!  file BAD.TXT fails CRC check.\r\n"
            "Testing: GOOD.TXT      Ok\r\n"
            "\r\nA.ARC has errors.\r\n"
            "\r\nSearching: B.ARC\r\nTesting: NEXT.TXT      Ok\r\n\r\nB.ARC has no errors.\r\n");
}

TEST_F(Runs, OptionCombinationsAtWork) {
  // "PW" garbles the stored data; a disk call (CD 13) sits in the text.
  ArcMember secret = text_member("S.BIN", std::string("ab\xCD\x13zz", 6));
  garble(secret.data, "PW");
  write_file("G.ARC", archive_of({secret}));

  Outcome with_password = run({"-tgpw", "G"});
  EXPECT_EQ(with_password.code, 0);
  EXPECT_NE(with_password.body.find("Testing: S.BIN         Ok\r\n"), std::string::npos);
  EXPECT_EQ(with_password.body.find("direct disk calls"), std::string::npos);
  EXPECT_EQ(run({"-t", "G"}).code, 1);

  // -BTN: B and T; the N is ignored without a message.
  Outcome scan = run({"-btngpw", "G"});
  EXPECT_EQ(scan.code, 1);  // the argument ends with N; G was never reached
  Outcome scan2 = run({"-BTgpw", "G"});
  EXPECT_EQ(scan2.code, 0);
  EXPECT_NE(scan2.body.find("VELDRIX:  Warning!  file S.BIN appears to use BIOS direct disk calls!!\r\n"),
            std::string::npos);

  // -vv lists the same as -VV, which differs from -V.
  write_file("L.ARC", archive_of({text_member("ONE.TXT", "one")}));
  const Outcome vv = run({"-vv", "L"});
  EXPECT_EQ(vv.code, 0);
  EXPECT_EQ(vv.body, run({"-VV", "L"}).body);
  EXPECT_NE(vv.body, run({"-V", "L"}).body);
}

TEST_F(Runs, IgnoredLetterAfterAnOptionChangesNothing) {
  // -XN: X ends the option; an existing file is asked about (and, with the
  // keyboard at its end, kept) although the member is older.
  write_file("A.ARC", archive_of({text_member("ONE.TXT", "new")}));
  write_file("ONE.TXT", "old");
  Outcome r = run({"-xn", "A"});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.body.find("Warning!  file ONE.TXT already exists!  overwrite (y/n)? n\r\n"), std::string::npos);
  EXPECT_EQ(read_file("ONE.TXT"), "old");
  // -N alone skips the older member without asking.
  Outcome n = run({"-n", "A"});
  EXPECT_EQ(n.body, "\r\nUnarcing: A.ARC\r\n");
}

// The output block is the largest of 3968, 3840, ... 896 paragraphs (plus
// 17) that the memory allows; its flush threshold shows as the size of the
// writes of an unpaged console member, counted one write per packet.
std::vector<std::size_t> console_write_sizes(SysEnv& env, const std::vector<std::string>& args, int& code) {
  int pair[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
  std::vector<std::size_t> sizes;
  std::thread reader([&] {
    std::vector<char> packet(1 << 17);
    for (ssize_t got; (got = recv(pair[1], packet.data(), packet.size(), 0)) > 0;) sizes.push_back(static_cast<std::size_t>(got));
  });
  env.stdout_fd = pair[0];
  code = run_here(env, args, true).code;
  close(pair[0]);
  reader.join();
  close(pair[1]);
  return sizes;
}

TEST_F(Runs, OutputBufferSizedByTheMemoryAvailable) {
  std::vector<std::uint8_t> data(40000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>('a' + i % 26);
  write_file("BIG.ARC", archive_of({make_member("BIG.BIN", 2, data)}));
  const struct {
    std::uint64_t limit;
    std::vector<std::size_t> blocks;  // data writes; the first write is the messages
  } CASES[] = {
      {UINT64_MAX, {40000}},
      {3968 + 17, {40000}},
      {3968 + 16, {40000}},  // 3840 paragraphs still hold it whole
      {1041, {16382, 16382, 40000 - 2 * 16382}},
      {1000, {14334, 14334, 40000 - 2 * 14334}},
      {913, {14334, 14334, 40000 - 2 * 14334}},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.limit);
    env_.memory_limit_paragraphs = c.limit;
    int code = -1;
    std::vector<std::size_t> sizes = console_write_sizes(env_, {"-c", "BIG"}, code);
    EXPECT_EQ(code, 0);
    ASSERT_GE(sizes.size(), 2u);
    // Messages (banner, title, progress line) come first, then the member
    // in blocks of threshold - 2 bytes, then the closing line end.
    std::vector<std::size_t> blocks(sizes.begin() + 1, sizes.end() - 1);
    EXPECT_EQ(blocks, c.blocks);
    EXPECT_EQ(env_.memory_used_paragraphs, 0u);
  }
  env_.memory_limit_paragraphs = 912;
  Outcome r = run({"-c", "BIG"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.body, "\r\nVELDRIX: Insufficent Memory\r\n");
}

TEST_F(Runs, QuietRunShowsOnlyMemberText) {
  write_file("A.ARC", archive_of({text_member("ONE.TXT", "first\r\n"), text_member("TWO.TXT", "second\r\n", 3)}));
  Outcome shown = run({"-Q", "-c", "A"});
  EXPECT_EQ(shown.code, 0);
  EXPECT_EQ(shown.out, "first\r\nsecond\r\n");
  const struct {
    std::vector<std::string> args;
    int code;
  } CASES[] = {
      {{"-Q", "-t", "A"}, 0},
      {{"-Q", "-t", "NONE"}, 3},
      {{"-Q"}, 1},
      {{"-Q", "-h"}, 1},
      {{"-Q", "-t", "A", "@none"}, 8},
      {{"-zz"}, 36},
      {{"-zz", "-t", "A"}, 36},
      {{"-zz", "-h"}, 36},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : c.args[0]);
    Outcome r = run(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, "");
  }
  // "-Q" later than first, and "-q", are no quiet switches.
  EXPECT_NE(run({"-t", "-Q", "A"}).out, "");
  EXPECT_NE(run({"-q", "-t", "A"}).out, "");
  // -zz touches nothing: no member file is written.
  run({"-zz", "A"});
  EXPECT_FALSE(fs::exists("ONE.TXT"));
}

}  // namespace
