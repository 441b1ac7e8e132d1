// Code page 437 on a UTF-8 terminal: when standard output is a terminal and
// the locale's character set is UTF-8, every byte from 0x80 up that reaches
// it (member text of C and CM, the pager's prompt, names in messages) is
// shown as its code page 437 character; control bytes of member text, and
// everything written to a file or a pipe, stay as they are. Control bytes of
// member names are shown as '?' on a terminal, so that a name cannot set the
// window's title or clear the screen.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <iconv.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "harness.h"
#include "output/cp437.h"
#include "run_helpers.h"

using namespace quillex;

namespace {

// The table against the C library's own converter.
TEST(ConsoleUtf8, TableAgreesWithIconv) {
  iconv_t cd = iconv_open("UTF-8", "CP437");
  ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1)) << "no CP437 converter";
  for (unsigned b = 0x80; b <= 0xFF; ++b) {
    char in[1] = {static_cast<char>(b)};
    char expected[8];
    char* in_at = in;
    char* out_at = expected;
    std::size_t in_left = 1, out_left = sizeof expected;
    ASSERT_NE(iconv(cd, &in_at, &in_left, &out_at, &out_left), static_cast<std::size_t>(-1)) << b;
    std::uint8_t got[CP437_UTF8_MAX];
    const std::size_t n = cp437_char_to_utf8(static_cast<std::uint8_t>(b), got);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got), n), std::string(expected, out_at)) << "byte " << b;
  }
  iconv_close(cd);
}

struct PtyRun {
  std::string out;  // what the terminal received, without output processing
  int exit_code = -1;
};

// Runs the program in `dir` with standard output (and error) on a fresh
// pseudo-terminal whose output processing is off, so the bytes read are the
// bytes written; standard input is /dev/null. `locale` is LC_ALL.
PtyRun run_on_pty(const std::string& dir, const std::vector<std::string>& args, const std::string& locale) {
  struct termios mode {};
  cfmakeraw(&mode);
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, &mode, nullptr);
  if (pid == 0) {
    const int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    if (chdir(dir.c_str()) != 0) _exit(126);
    setenv("LC_ALL", locale.c_str(), 1);
    std::vector<char*> argv = {const_cast<char*>(QUILLEX_BIN)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(QUILLEX_BIN, argv.data());
    _exit(127);
  }
  PtyRun r;
  if (pid < 0) return r;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  char chunk[4096];
  for (;;) {
    struct pollfd p = {master, POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      const ssize_t got = read(master, chunk, sizeof chunk);
      if (got > 0) {
        r.out.append(chunk, static_cast<std::size_t>(got));
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      break;  // EIO: the terminal's last writer has gone
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      break;
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  close(master);
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  return r;
}

std::string numbered_lines(int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) text += "line " + std::to_string(i) + "\r\n";
  return text;
}

TEST(ConsoleUtf8, TerminalShowsCodePage437AndPipesGetBytes) {
  // BOX.\xC4\xC4\xC4 shows its name in messages; LONG.TXT brings up the pager.
  const std::string box_name = "BOX.\xC4\xC4\xC4";
  const std::string archive =
      archive_of({text_member(box_name, "\xC4\xB3\x01\x7F\x1B\r\n"), text_member("LONG.TXT", numbered_lines(30))});
  const std::string title = "\r\nSearching: T.ARC\r\n";
  const std::string more_utf8 = "\rMore: Space for next screen, \x11─┘ for next line, Esc to skip file";
  const std::string more_bytes = "\rMore: Space for next screen, \x11\xC4\xD9 for next line, Esc to skip file";
  const std::string more_gone = "\r" + std::string(64, ' ') + "\r";
  const std::string paged_head = " Extracting: <to console> LONG.TXT\r\n\r\n" + numbered_lines(22);

  const struct {
    const char* what;
    bool terminal;
    const char* locale;
    std::vector<std::string> args;
    std::string out;  // after the banner
  } cases[] = {
      {"C on a UTF-8 terminal: text and name as characters, control bytes kept", true, "C.UTF-8",
       {"-C", "T", "BOX.*"}, title + " Extracting: <to console> BOX.───\r\n\r\n─│\x01\x7F\x1B\r\n\r\n"},
      {"CM on a UTF-8 terminal: the pager's prompt", true, "C.UTF-8",
       {"-CM", "T", "LONG.TXT"}, title + paged_head + more_utf8 + more_gone + "\r\n"},
      {"-Q -C on a UTF-8 terminal: the member text alone", true, "C.UTF-8",
       {"-Q", "-C", "T", "BOX.*"}, "<no banner> ─│\x01\x7F\x1B\r\n"},
      {"a terminal in the C locale gets the bytes", true, "C",
       {"-C", "T", "BOX.*"}, title + " Extracting: <to console> " + box_name + "\r\n\r\n\xC4\xB3\x01\x7F\x1B\r\n\r\n"},
      {"a pipe gets the bytes under a UTF-8 locale", false, "C.UTF-8",
       {"-C", "T", "BOX.*"}, title + " Extracting: <to console> " + box_name + "\r\n\r\n\xC4\xB3\x01\x7F\x1B\r\n\r\n"},
      {"a pipe gets the pager's bytes", false, "C.UTF-8",
       {"-CM", "T", "LONG.TXT"}, title + paged_head + more_bytes + more_gone + "\r\n"},
  };
  TempDir dir = make_temp_dir();
  write_file(dir.path + "/T.ARC", archive);
  for (const auto& c : cases) {
    std::string out;
    int code;
    if (c.terminal) {
      PtyRun r = run_on_pty(dir.path, c.args, c.locale);
      out = r.out;
      code = r.exit_code;
    } else {
      RunSpec spec;
      spec.keyboard = RunSpec::Keyboard::none;
      spec.args = c.args;
      spec.cwd = dir.path;
      spec.env_extra = {std::string("LC_ALL=") + c.locale};
      RunResult r = run_quillex(spec);
      out = r.out;
      code = r.exit_code;
    }
    EXPECT_EQ(code, 0) << c.what;
    EXPECT_EQ(after_banner(out), c.out) << c.what;
  }
}

// A name's control bytes never reach a terminal: the listing, the progress
// lines, the CRC warning and the overwrite question show each of them as
// '?', one byte for one; the same runs through a pipe keep the bytes.
TEST(ConsoleUtf8, NamesControlBytesReachOnlyPipes) {
  const std::string name = "A\x1B]0;X\x07\x1B[2J";
  const std::string shown = "A?]0;X??[2J";
  ArcMember member = text_member(name, "text\r\n");
  member.crc ^= 1;  // -T and -E then warn with the name
  const std::string archive = archive_of({member});
  const std::vector<std::vector<std::string>> runs = {
      {"-V", "N"}, {"-T", "N"}, {"-E", "N"}, {"-E", "N"} /* the file is there now: the question */, {"-C", "N"}};
  TempDir on_terminal = make_temp_dir(), on_pipe = make_temp_dir();
  write_file(on_terminal.path + "/N.ARC", archive);
  write_file(on_pipe.path + "/N.ARC", archive);
  for (const std::vector<std::string>& args : runs) {
    SCOPED_TRACE(args[0]);
    RunSpec spec;
    spec.keyboard = RunSpec::Keyboard::none;
    spec.args = args;
    spec.cwd = on_pipe.path;
    spec.env_extra = {"LC_ALL=C.UTF-8"};
    const RunResult piped = run_quillex(spec);
    const PtyRun terminal = run_on_pty(on_terminal.path, args, "C.UTF-8");
    EXPECT_EQ(terminal.exit_code, piped.exit_code);
    ASSERT_NE(piped.out.find(name), std::string::npos) << piped.out;
    std::string expected = piped.out;
    for (std::size_t at; (at = expected.find(name)) != std::string::npos;) expected.replace(at, name.size(), shown);
    EXPECT_EQ(terminal.out, expected);
  }
}

}  // namespace
