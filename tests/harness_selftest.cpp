// Checks of the process harness itself, with the shell and small commands
// standing in for the program under test.
#include "harness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <termios.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// A key reader that behaves like the program at its prompts: for every key
// it writes "?", discards the type-ahead, leaves canonical mode, reads one
// byte, puts the mode back and shows the byte as "[c]". The self-test binary
// becomes this reader when started with HARNESS_SELFTEST_ROLE=keys:
//   HARNESS_KEYS      number of keys to read
//   HARNESS_DELAY_MS  silence before the first prompt
//   HARNESS_GAP_MS    silence before every later prompt
//   HARNESS_LEAVE_RAW non-empty: stay in non-canonical mode after the last key
int env_number(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable counts as 0, so a child started without a delay or gap prompts at once.
  return value ? std::atoi(value) : 0;
}

// Writes straight to descriptor 1 with no stdio buffer, so a prompt is out before the reader goes
// on to its flush, and nothing is left unwritten when the role ends in _exit.
void put(const char* text, std::size_t size) {
  ssize_t ignored = write(1, text, size);
  (void)ignored;
}

// As a constructor this runs before main, so in the child role gtest never starts: the function
// ends the process itself. In a normal test run the role variable is absent and it returns at
// once.
__attribute__((constructor)) void run_child_role() {
  const char* role = std::getenv("HARNESS_SELFTEST_ROLE");
  if (!role || std::string(role) != "keys") return;
  int keys = env_number("HARNESS_KEYS");
  bool leave_raw = std::getenv("HARNESS_LEAVE_RAW") != nullptr;
  usleep(static_cast<useconds_t>(env_number("HARNESS_DELAY_MS")) * 1000);
  for (int i = 0; i < keys; ++i) {
    if (i > 0) usleep(static_cast<useconds_t>(env_number("HARNESS_GAP_MS")) * 1000);
    put("?", 1);
    termios saved{};
    // Separate exit codes tell the failures apart in the parent: 20 when stdin is not a terminal,
    // 21 when no key could be read.
    if (tcgetattr(0, &saved) != 0) _exit(20);
    // Comes after the prompt on purpose: a key sent before this point is thrown away, so whoever
    // types must wait until the flush has happened, not just until "?" appears.
    tcflush(0, TCIFLUSH);
    termios raw = saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    // With VMIN 1 and VTIME 0 the read blocks until one byte arrives, with no time limit of its
    // own.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(0, TCSANOW, &raw);
    char key = 0;
    if (read(0, &key, 1) != 1) _exit(21);
    // With three keys and leave_raw set, the mode is put back after keys 0 and 1 but not after key
    // 2.
    if (!(leave_raw && i == keys - 1)) tcsetattr(0, TCSANOW, &saved);
    char shown[] = {'[', key, ']'};
    put(shown, sizeof shown);
  }
  _exit(0);
}

std::string self_exe() { return fs::read_symlink("/proc/self/exe").string(); }

RunSpec shell(const std::string& script) {
  RunSpec spec;
  spec.args = {"-c", script};
  spec.timeout_seconds = 10;
  return spec;
}

RunResult run_sh(const RunSpec& spec) { return run_program("/bin/sh", spec); }

TEST(Harness, ExitCodeAndStreams) {
  struct Case {
    const char* script;
    const char* out;
    const char* err;
    int exit_code;
  };
  // The third script closes stdout before it writes to stderr, so the end of one stream must not
  // end the collection of the other.
  const Case cases[] = {
      {"printf 'a\\r\\nb'; printf e >&2; exit 3", "a\r\nb", "e", 3},
      {"true", "", "", 0},
      {"exec 1>&-; printf late >&2", "", "late", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    RunResult r = run_sh(shell(c.script));
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_FALSE(r.timed_out);
  }
}

TEST(Harness, ExecFailureIsReported) {
  RunResult r = run_program("/nonexistent/program", RunSpec{});
  EXPECT_EQ(r.exit_code, 127);
  EXPECT_NE(r.err.find("cannot execute /nonexistent/program"), std::string::npos);
}

TEST(Harness, StdinModes) {
  // The explicit length 6 keeps the bytes after the embedded NUL, which a plain C string would cut
  // off.
  std::string binary("x\0y\r\n\x1a", 6);
  std::string big(1 << 20, 'z');  // more than any pipe buffer both ways
  RunSpec piped = shell("cat");
  piped.stdin_bytes = binary;
  EXPECT_EQ(run_sh(piped).out, binary);

  // cat writes back while its input is still arriving. Sending the whole megabyte before reading
  // any output would block both sides on full pipes.
  piped.stdin_bytes = big;
  RunResult echoed = run_sh(piped);
  EXPECT_EQ(echoed.out.size(), big.size());

  RunSpec unread = shell("exit 4");  // never reads: no SIGPIPE in the harness
  unread.stdin_bytes = big;
  EXPECT_EQ(run_sh(unread).exit_code, 4);

  // "ignored" must not show up in the output: cat meets the end of its input at once, and the test
  // for a terminal on descriptor 0 fails.
  RunSpec none = shell("cat; [ -t 0 ] || echo notty");
  none.keyboard = RunSpec::Keyboard::none;
  none.stdin_bytes = "ignored";
  EXPECT_EQ(run_sh(none).out, "notty\n");
}

TEST(Harness, OnlyStandardHandlesAndFd4AreOpen) {
  // The trailing "true" keeps a shell from replacing itself with ls as its last command. $$ would
  // then name ls, whose own handle on the directory would join the list.
  RunSpec spec = shell("ls /proc/$$/fd; true");  // the shell's own descriptors
  EXPECT_EQ(run_sh(spec).out, "0\n1\n2\n");
  spec.capture_fd4 = true;
  EXPECT_EQ(run_sh(spec).out, "0\n1\n2\n4\n");
}

TEST(Harness, Fd4Capture) {
  RunSpec spec = shell("printf 'p1\\n' >&4; printf out; printf 'p2' >&4");
  spec.capture_fd4 = true;
  RunResult r = run_sh(spec);
  EXPECT_EQ(r.fd4, "p1\np2");
  EXPECT_EQ(r.out, "out");
}

TEST(Harness, Fd4PtyReportsOpost) {
  struct Case {
    bool initially;
    const char* script;
    bool after;
    const char* fd4;
  };
  // With OPOST on, the terminal turns "\n" into "\r\n", so the captured bytes show the mode in
  // force at the time of writing. stty changes the terminal on its stdin, hence "<&4".
  const Case cases[] = {
      {true, "printf 'a\\n' >&4", true, "a\r\n"},
      {true, "stty -opost <&4; printf 'a\\n' >&4", false, "a\n"},
      {false, "printf 'a\\n' >&4", false, "a\n"},
      {false, "stty opost <&4; printf 'a\\n' >&4", true, "a\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    RunSpec spec = shell(c.script);
    spec.fd4_pty = true;
    spec.fd4_opost_initially = c.initially;
    RunResult r = run_sh(spec);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.fd4_opost_before, c.initially);
    EXPECT_EQ(r.fd4_opost_after, c.after);
    EXPECT_EQ(r.fd4, c.fd4);
  }
}

TEST(Harness, PtyKeyboardReadBySilence) {
  // bash reads single keys without discarding type-ahead: keys go after
  // quiet periods. stdout stays a pipe while stdin is the terminal.
  RunSpec spec;
  // The exit status is that of the closing && chain, so 0 proves both that stdin is a terminal and
  // that stdout is not. tty then prints the terminal's name, which is looked for below.
  spec.args = {"-c", "read -n1 a; read -n1 b; echo \"<$a$b>\"; [ -t 0 ] && [ ! -t 1 ] && tty"};
  spec.keyboard = RunSpec::Keyboard::pty;
  spec.stdin_bytes = "xy";
  RunResult r = run_program("/bin/bash", spec);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, 5), "<xy>\n");
  EXPECT_NE(r.out.find("/dev/pts/"), std::string::npos);
  EXPECT_TRUE(r.stdin_pty_restored);
}

TEST(Harness, PtyKeyboardFeedsOneKeyPerFlush) {
  struct Case {
    const char* what;
    int delay_ms;  // silence before the first prompt: keys typed then are lost to the flush
    int gap_ms;    // silence before later prompts: no key may be typed early
    bool leave_raw;
  };
  const Case cases[] = {
      {"prompt at once", 0, 0, false},
      {"slow first prompt", 450, 0, false},
      {"slow later prompts", 0, 400, false},
      {"mode left changed", 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunSpec spec;
    spec.keyboard = RunSpec::Keyboard::pty;
    spec.stdin_bytes = "abc";
    spec.timeout_seconds = 10;
    spec.env_extra = {"HARNESS_SELFTEST_ROLE=keys", "HARNESS_KEYS=3",
                      "HARNESS_DELAY_MS=" + std::to_string(c.delay_ms),
                      "HARNESS_GAP_MS=" + std::to_string(c.gap_ms)};
    if (c.leave_raw) spec.env_extra.push_back("HARNESS_LEAVE_RAW=1");
    RunResult r = run_program(self_exe(), spec);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // A key lost to a flush would leave the reader one short and blocked until the timeout, while
    // a key sent in the wrong order would show in the brackets.
    EXPECT_EQ(r.out, "?[a]?[b]?[c]");
    EXPECT_EQ(r.stdin_pty_restored, !c.leave_raw);
  }
}

TEST(Harness, PtyInterruptCharacterSignalsTheChild) {
  RunSpec spec = shell("sleep 5");
  spec.keyboard = RunSpec::Keyboard::pty;
  // Byte 3 is Ctrl-C, the usual interrupt character. It becomes SIGINT only if the terminal is the
  // child's controlling terminal, and a death by signal is reported with exit code -1.
  spec.stdin_bytes = "\x03";
  RunResult r = run_sh(spec);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.term_signal, SIGINT);
  EXPECT_EQ(r.exit_code, -1);
}

TEST(Harness, TimeoutKillsTheProcessGroup) {
  // The shell waits for a separate sleep process that also holds the output pipe, so killing the
  // shell alone could leave the pipe open for 30 seconds.
  RunSpec spec = shell("sleep 30; echo not reached");
  spec.timeout_seconds = 0.3;
  auto start = std::chrono::steady_clock::now();
  RunResult r = run_sh(spec);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.term_signal, SIGKILL);
  EXPECT_EQ(r.out, "");
}

TEST(Harness, LeftoverDescendantsDoNotHoldTheRun) {
  // The background sleep inherits stdout, so the pipe does not reach its end when the shell exits.
  // The run has to finish on the exit of the shell itself.
  RunSpec spec = shell("sleep 30 & echo started");
  auto start = std::chrono::steady_clock::now();
  RunResult r = run_sh(spec);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "started\n");
}

TEST(Harness, SignalDelivery) {
  // After a text on stdout: the trap shows the signal came after "ready".
  RunSpec spec = shell("trap 'echo got; exit 7' TERM; echo ready; while :; do sleep 0.05; done");
  spec.send_signal = SIGTERM;
  // The script sets its trap before it prints "ready", so a signal held back until that text
  // cannot arrive while the default action still applies. The short sleeps matter too, since a
  // shell runs a trap only once its foreground command has ended.
  spec.signal_when_output_contains = "ready";
  RunResult r = run_sh(spec);
  EXPECT_EQ(r.out, "ready\ngot\n");
  EXPECT_EQ(r.exit_code, 7);

  // After a delay, and fatal to the child.
  RunSpec timed = shell("sleep 5");
  timed.send_signal = SIGUSR1;
  timed.signal_delay_ms = 100;
  RunResult t = run_sh(timed);
  EXPECT_EQ(t.term_signal, SIGUSR1);
  EXPECT_FALSE(t.timed_out);
}

TEST(Harness, DirectoryFilesAndEnvironment) {
  RunSpec spec = shell("cat sub/dir/a.txt; ln -s sub/dir/a.txt link; printf '|%s|%s' \"$QX_EXTRA\" \"$HOME\"");
  spec.files = {{"sub/dir/a.txt", "hello"}, {"b.bin", std::string("\0\1", 2)}};
  spec.env_extra = {"QX_EXTRA=1", "HOME=/nowhere"};
  std::string dir;
  {
    RunResult r = run_sh(spec);
    // Copied out because the result, and the directory with it, is gone when this block ends.
    dir = r.dir;
    EXPECT_EQ(r.out, "hello|1|/nowhere");
    EXPECT_EQ(read_file(r.dir + "/b.bin"), std::string("\0\1", 2));
    // The symbolic link is listed under its own name, and directories such as "sub" are not
    // listed.
    EXPECT_EQ(list_files_recursive(r.dir), (std::vector<std::string>{"b.bin", "link", "sub/dir/a.txt"}));
    // Without write permission on "sub" an ordinary user cannot delete what is inside it, so the
    // removal checked below has to cope with a read-only directory.
    fs::permissions(r.dir + "/sub", fs::perms::owner_read | fs::perms::owner_exec);
  }
  EXPECT_FALSE(fs::exists(dir)) << "a fresh run directory is removed with its result";

  TempDir own = make_temp_dir();
  RunSpec in_own = shell("pwd; cat f");
  in_own.cwd = own.path;
  in_own.files = {{"f", "x"}};
  RunResult r = run_sh(in_own);
  EXPECT_EQ(r.out, fs::canonical(own.path).string() + "\nx");
  EXPECT_EQ(r.dir, own.path);
  // A directory given by the caller stays the caller's: the result holds no temporary directory to
  // remove.
  EXPECT_EQ(r.temp_dir, nullptr);
}

TEST(Harness, GoldenFiles) {
  TempDir scratch = make_temp_dir();
  // Expressed relative to the golden directory, the name leads back into the scratch directory, so
  // update mode writes there and not among the kept golden files.
  std::string rel = fs::relative(scratch.path + "/g.txt", QUILLEX_GOLDEN).string();

  setenv("QUILLEX_UPDATE_GOLDEN", "1", 1);
  EXPECT_TRUE(matches_golden("ab\r\ncd", rel));
  // Must be unset before the mismatch cases, or they would rewrite the golden file instead of
  // being compared with it.
  unsetenv("QUILLEX_UPDATE_GOLDEN");
  EXPECT_EQ(read_file(scratch.path + "/g.txt"), "ab\r\ncd");
  EXPECT_TRUE(matches_golden("ab\r\ncd", rel));

  struct Case {
    const char* out;
    const char* hints[3];
  };
  const Case cases[] = {
      {"ab\ncd", {"offset 2 (line 1, column 3)", "golden: \"ab\" | \"\\r\\ncd\"", "output: \"ab\" | \"\\ncd\""}},
      {"ab\r\ncd!", {"offset 6 (line 2, column 3)", "golden: \"cd\" | \"<end>\"", "output 7 bytes"}},
      {"ab\r\nc\x01", {"offset 5 (line 2, column 2)", "output: \"c\" | \"\\x01\"", "golden 6 bytes"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    ::testing::AssertionResult verdict = matches_golden(c.out, rel);
    ASSERT_FALSE(verdict);
    for (const char* hint : c.hints) EXPECT_NE(std::string(verdict.message()).find(hint), std::string::npos) << verdict.message();
  }
  ::testing::AssertionResult missing = matches_golden("x", rel + ".none");
  // Outside update mode an absent golden file is a failure with its own message, not a reason to
  // create one.
  ASSERT_FALSE(missing);
  EXPECT_NE(std::string(missing.message()).find("missing"), std::string::npos);
}

TEST(Harness, Paths) {
  EXPECT_EQ(corpus_path("A.ARC"), std::string(QUILLEX_CORPUS) + "/A.ARC");
  EXPECT_EQ(golden_path("x/y.txt"), std::string(QUILLEX_GOLDEN) + "/x/y.txt");
}

}  // namespace
