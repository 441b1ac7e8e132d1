#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <optional>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#ifndef QUILLEX_BIN
#error "QUILLEX_BIN must name the built program"
#endif
#ifndef QUILLEX_CORPUS
#error "QUILLEX_CORPUS must name the sample archive directory"
#endif
#ifndef QUILLEX_GOLDEN
#error "QUILLEX_GOLDEN must name the golden file directory"
#endif

extern char** environ;

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

// Before the child's first flush: silence after which the next key is typed.
constexpr Millis QUIET_MS{150};
// After a flush: how long to wait for the terminal to leave canonical mode
// before typing anyway.
constexpr Millis FLUSH_FALLBACK_MS{1000};
// While a flushed reader is expected to leave canonical mode, the terminal
// mode is looked at this often.
constexpr Millis MODE_POLL_MS{3};
// Without a pidfd the child's exit is looked for this often.
constexpr Millis EXIT_POLL_MS{10};
// After the child's exit (and its group's kill): longest wait for the
// pipes' end of file.
constexpr Millis DRAIN_LIMIT_MS{2000};
// Every descriptor the harness keeps is moved at or above this number, so
// that the child's dup2 onto 0, 1, 2 and 4 never overwrites a source.
constexpr int HIGH_FD = 10;
constexpr int PRINTER_FD = 4;
constexpr std::size_t READ_CHUNK = 65536;

// An owned file descriptor; closed on destruction.
struct Fd {
  int fd = -1;

  Fd() = default;
  explicit Fd(int raw) : fd(raw) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd(other.fd) { other.fd = -1; }
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd = other.fd;
      other.fd = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

[[noreturn]] void fail_errno(const std::string& what) {
  throw std::runtime_error("harness: " + what + ": " + std::strerror(errno));
}

// Moves `raw` to a close-on-exec descriptor numbered HIGH_FD or more.
Fd high_fd(int raw) {
  if (raw < 0) fail_errno("open");
  int moved = fcntl(raw, F_DUPFD_CLOEXEC, HIGH_FD);
  int saved = errno;
  ::close(raw);
  errno = saved;
  if (moved < 0) fail_errno("fcntl(F_DUPFD_CLOEXEC)");
  return Fd(moved);
}

void set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) fail_errno("fcntl(O_NONBLOCK)");
}

struct Pipe {
  Fd read_end;
  Fd write_end;
};

Pipe make_pipe() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) fail_errno("pipe");
  Pipe made;
  made.read_end = high_fd(ends[0]);
  made.write_end = high_fd(ends[1]);
  return made;
}

struct Pty {
  Fd master;
  Fd slave;
};

Pty make_pty() {
  Pty made;
  made.master = high_fd(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (grantpt(made.master.fd) != 0 || unlockpt(made.master.fd) != 0) fail_errno("grantpt/unlockpt");
  char name[128];
  if (ptsname_r(made.master.fd, name, sizeof name) != 0) fail_errno("ptsname");
  made.slave = high_fd(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  return made;
}

// The pty's termios (on Linux the master reports the slave's settings).
std::optional<termios> pty_mode(int master) {
  termios mode{};
  if (tcgetattr(master, &mode) != 0) return std::nullopt;
  return mode;
}

// Everything the child does between fork and exec, prepared beforehand:
// only async-signal-safe calls may run in the child.
struct ChildSetup {
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  int printer_fd = -1;  // -1: fd 4 stays closed
  bool take_terminal = false;  // make stdin the controlling terminal
  const char* dir = nullptr;
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  long long file_size_limit = -1;  // see RunSpec::file_size_limit
  long long address_space_limit = -1;  // see RunSpec::address_space_limit
  const char* exec_failure = nullptr;  // message written to fd 2 if exec fails
  std::size_t exec_failure_size = 0;
};

[[noreturn]] void child_exec(const ChildSetup& setup) {
  // A process group of its own (for the timeout kill) and, for a pty
  // keyboard, the pty as controlling terminal.
  setsid();
  if (setup.take_terminal) ioctl(setup.stdin_fd, TIOCSCTTY, 0);
  // Sources are all >= HIGH_FD, so dup2 order does not matter; dup2 also
  // clears close-on-exec on the targets.
  if (dup2(setup.stdin_fd, 0) < 0 || dup2(setup.stdout_fd, 1) < 0 || dup2(setup.stderr_fd, 2) < 0) _exit(127);
  if (setup.printer_fd >= 0) {
    if (dup2(setup.printer_fd, PRINTER_FD) < 0) _exit(127);
  } else {
    ::close(PRINTER_FD);
  }
  ::close(3);
  if (syscall(SYS_close_range, PRINTER_FD + 1, ~0U, 0) != 0) {
    for (int fd = PRINTER_FD + 1; fd < 1024; ++fd) ::close(fd);
  }
  // Signals ignored or blocked by whoever started the tests must not leak
  // into the program under test.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) signal(sig, SIG_DFL);
  }
  if (setup.file_size_limit >= 0) {
    rlimit limit{static_cast<rlim_t>(setup.file_size_limit), static_cast<rlim_t>(setup.file_size_limit)};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
  }
  if (setup.address_space_limit >= 0) {
    rlimit limit{static_cast<rlim_t>(setup.address_space_limit), static_cast<rlim_t>(setup.address_space_limit)};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(127);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (chdir(setup.dir) != 0) _exit(127);
  execve(setup.program, setup.argv, setup.envp);
  ssize_t ignored = write(2, setup.exec_failure, setup.exec_failure_size);
  (void)ignored;
  _exit(127);
}

std::vector<std::string> child_environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string item = *entry;
    bool replaced = std::any_of(extra.begin(), extra.end(),
                                [&](const std::string& e) { return name_of(e) == name_of(item); });
    if (!replaced) env.push_back(std::move(item));
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::vector<char*> pointers_to(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Typing state for a pty keyboard (see the comment in harness.h).
struct KeyFeeder {
  std::size_t next = 0;  // index of the next byte of stdin_bytes to type
  bool flush_driven = false;  // the child has flushed its input at least once
  bool flush_pending = false;  // a flush was seen; the byte it asks for is not typed yet
  Clock::time_point flush_seen;
  Clock::time_point last_activity;  // last output of the child or last byte typed
  std::size_t quiet_typed_from = std::string::npos;  // first byte typed by the silence rule
  std::size_t retype_end = 0;  // bytes below this index are being typed a second time
  bool done = false;  // the slave is gone; nothing more is typed
};

bool is_signal_char(const termios& mode, unsigned char byte) {
  if (!(mode.c_lflag & ISIG)) return false;
  for (int index : {VINTR, VQUIT, VSUSP}) {
    if (mode.c_cc[index] != _POSIX_VDISABLE && mode.c_cc[index] == byte) return true;
  }
  return false;
}

void on_flush(KeyFeeder& feeder, Clock::time_point now) {
  if (!feeder.flush_driven) {
    feeder.flush_driven = true;
    if (feeder.quiet_typed_from != std::string::npos) {
      feeder.retype_end = feeder.next;
      feeder.next = feeder.quiet_typed_from;
    }
  }
  feeder.flush_pending = true;
  feeder.flush_seen = now;
}

// Types the next byte if the rules allow it now.
void feed_key(KeyFeeder& feeder, int master, const std::string& keys, Clock::time_point now) {
  if (feeder.done || feeder.next >= keys.size()) return;
  std::optional<termios> mode = pty_mode(master);
  bool by_silence = false;
  if (feeder.flush_driven) {
    if (!feeder.flush_pending) return;
    bool canonical = !mode || (mode->c_lflag & ICANON);
    if (canonical && now - feeder.flush_seen < FLUSH_FALLBACK_MS) return;
  } else {
    if (now - feeder.last_activity < QUIET_MS) return;
    by_silence = true;
  }
  // A signal character typed before the first flush has already acted.
  while (feeder.next < feeder.retype_end && mode &&
         is_signal_char(*mode, static_cast<unsigned char>(keys[feeder.next]))) {
    ++feeder.next;
  }
  if (feeder.next >= keys.size()) return;
  ssize_t written = write(master, &keys[feeder.next], 1);
  if (written == 1) {
    if (by_silence && feeder.quiet_typed_from == std::string::npos) feeder.quiet_typed_from = feeder.next;
    ++feeder.next;
    feeder.flush_pending = false;
    feeder.last_activity = now;
  } else if (written < 0 && errno != EAGAIN && errno != EINTR) {
    feeder.done = true;
  }
}

// When feed_key may next want to act; Clock::time_point::max() if only an
// event can change that.
Clock::time_point next_feed_time(const KeyFeeder& feeder, const std::string& keys, Clock::time_point now) {
  if (feeder.done || feeder.next >= keys.size()) return Clock::time_point::max();
  if (feeder.flush_driven) {
    if (!feeder.flush_pending) return Clock::time_point::max();
    return std::min(now + MODE_POLL_MS, feeder.flush_seen + FLUSH_FALLBACK_MS);
  }
  return feeder.last_activity + QUIET_MS;
}

// One descriptor read by the event loop.
struct Source {
  int fd = -1;
  std::string* sink = nullptr;  // nullptr: the bytes are dropped
  bool packet = false;          // pty master in packet mode
  bool open = false;
};

enum class ReadOutcome { data, status, nothing, closed };

ReadOutcome read_source(Source& source, KeyFeeder* feeder, Clock::time_point now) {
  char buffer[READ_CHUNK];
  ssize_t got = read(source.fd, buffer, sizeof buffer);
  if (got < 0) {
    if (errno == EAGAIN || errno == EINTR) return ReadOutcome::nothing;
    source.open = false;  // EIO: the pty slave is closed everywhere
    return ReadOutcome::closed;
  }
  if (got == 0) {
    source.open = false;
    return ReadOutcome::closed;
  }
  if (source.packet) {
    if (buffer[0] != TIOCPKT_DATA) {
      if ((buffer[0] & TIOCPKT_FLUSHREAD) && feeder) on_flush(*feeder, now);
      return ReadOutcome::status;
    }
    if (source.sink) source.sink->append(buffer + 1, static_cast<std::size_t>(got - 1));
    return ReadOutcome::data;
  }
  if (source.sink) source.sink->append(buffer, static_cast<std::size_t>(got));
  return ReadOutcome::data;
}

int millis_until(Clock::time_point when, Clock::time_point now) {
  if (when == Clock::time_point::max()) return -1;
  if (when <= now) return 0;
  auto ms = std::chrono::ceil<Millis>(when - now).count();
  return static_cast<int>(std::min<long long>(ms, 60000));
}

// Shows bytes with CR, LF, tab, backslash and other non-printing bytes
// escaped.
std::string escaped(std::string_view bytes) {
  std::string shown;
  for (unsigned char c : bytes) {
    switch (c) {
      case '\r': shown += "\\r"; break;
      case '\n': shown += "\\n"; break;
      case '\t': shown += "\\t"; break;
      case '\\': shown += "\\\\"; break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02X", c);
          shown += hex;
        } else {
          shown += static_cast<char>(c);
        }
    }
  }
  return shown;
}

void make_removable(const fs::path& dir) {
  std::error_code ec;
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
}

}  // namespace

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    TempDir old(std::move(*this));
    path = std::move(other.path);
    other.path.clear();
  }
  return *this;
}

TempDir::~TempDir() {
  if (path.empty()) return;
  // The program under test may have left read-only directories behind.
  make_removable(path);
  std::error_code ec;
  fs::remove_all(path, ec);
}

TempDir make_temp_dir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/quillex-test-XXXXXX";
  if (!mkdtemp(pattern.data())) fail_errno("mkdtemp " + pattern);
  return TempDir(pattern);
}

// Lexically normalised, so that a relative part with ".." does not need the
// directories it passes through to exist.
std::string corpus_path(const std::string& rel) {
  return (fs::path(QUILLEX_CORPUS) / rel).lexically_normal().string();
}

std::string golden_path(const std::string& rel) {
  return (fs::path(QUILLEX_GOLDEN) / rel).lexically_normal().string();
}

std::vector<std::string> list_files_recursive(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_symlink() || entry.is_regular_file()) {
      found.push_back(entry.path().lexically_relative(dir).generic_string());
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

::testing::AssertionResult matches_golden(const std::string& out, const std::string& golden_rel) {
  std::string path = golden_path(golden_rel);
  const char* update = std::getenv("QUILLEX_UPDATE_GOLDEN");
  if (update && std::string(update) == "1") {
    write_file(path, out);
    return ::testing::AssertionSuccess() << "wrote " << path;
  }
  if (!fs::exists(path)) {
    return ::testing::AssertionFailure() << "golden file " << path
                                         << " is missing (QUILLEX_UPDATE_GOLDEN=1 writes it)";
  }
  std::string expected = read_file(path);
  if (expected == out) return ::testing::AssertionSuccess();

  auto mismatch = std::mismatch(expected.begin(), expected.end(), out.begin(), out.end());
  std::size_t offset = static_cast<std::size_t>(mismatch.first - expected.begin());
  std::size_t line = 1 + static_cast<std::size_t>(std::count(expected.begin(), mismatch.first, '\n'));
  std::size_t line_start = expected.rfind('\n', offset == 0 ? 0 : offset - 1);
  line_start = (line_start == std::string::npos || offset == 0) ? 0 : line_start + 1;
  constexpr std::size_t CONTEXT = 40;
  std::size_t from = std::max(line_start, offset > CONTEXT ? offset - CONTEXT : 0);
  auto around = [&](const std::string& text) {
    std::string_view view(text);
    std::string before(escaped(view.substr(std::min(from, view.size()), offset - std::min(from, offset))));
    std::string after = offset < view.size() ? escaped(view.substr(offset, CONTEXT)) : "<end>";
    return "\"" + before + "\" | \"" + after + "\"";
  };
  return ::testing::AssertionFailure()
         << "output differs from " << path << "\n"
         << "  sizes: golden " << expected.size() << " bytes, output " << out.size() << " bytes\n"
         << "  first difference at offset " << offset << " (line " << line << ", column "
         << offset - line_start + 1 << ")\n"
         << "  golden: " << around(expected) << "\n"
         << "  output: " << around(out) << "\n"
         << "  (QUILLEX_UPDATE_GOLDEN=1 rewrites the golden file)";
}

RunResult run_program(const std::string& program, const RunSpec& spec) {
  RunResult result;
  if (spec.cwd.empty()) {
    result.temp_dir = std::make_shared<TempDir>(make_temp_dir());
    result.dir = result.temp_dir->path;
  } else {
    result.dir = spec.cwd;
  }
  for (const auto& [rel, content] : spec.files) write_file(result.dir + "/" + rel, content);

  // The descriptors the child gets, and the parent's ends.
  Pipe out_pipe = make_pipe();
  Pipe err_pipe = make_pipe();
  Pipe in_pipe;
  Pty keyboard;
  Fd null_in;
  int child_stdin = -1;
  termios keyboard_before{};
  if (spec.keyboard == RunSpec::Keyboard::piped) {
    in_pipe = make_pipe();
    child_stdin = in_pipe.read_end.fd;
  } else if (spec.keyboard == RunSpec::Keyboard::pty) {
    keyboard = make_pty();
    int on = 1;
    if (ioctl(keyboard.master.fd, TIOCPKT, &on) != 0) fail_errno("ioctl(TIOCPKT)");
    if (tcgetattr(keyboard.master.fd, &keyboard_before) != 0) fail_errno("tcgetattr");
    child_stdin = keyboard.slave.fd;
  } else {
    null_in = high_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    child_stdin = null_in.fd;
  }
  Pty error_pty;
  if (spec.stderr_pty) error_pty = make_pty();
  Pipe printer_pipe;
  Pty printer_pty;
  int child_printer = -1;
  int printer_read = -1;
  if (spec.fd4_pty) {
    printer_pty = make_pty();
    termios mode{};
    if (tcgetattr(printer_pty.slave.fd, &mode) != 0) fail_errno("tcgetattr");
    if (spec.fd4_opost_initially) {
      mode.c_oflag |= OPOST;
    } else {
      mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    }
    if (tcsetattr(printer_pty.slave.fd, TCSANOW, &mode) != 0) fail_errno("tcsetattr");
    std::optional<termios> now_mode = pty_mode(printer_pty.master.fd);
    result.fd4_opost_before = now_mode && (now_mode->c_oflag & OPOST);
    child_printer = printer_pty.slave.fd;
    printer_read = printer_pty.master.fd;
  } else if (spec.capture_fd4) {
    printer_pipe = make_pipe();
    child_printer = printer_pipe.write_end.fd;
    printer_read = printer_pipe.read_end.fd;
  }

  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv = pointers_to(argv_strings);
  std::vector<std::string> env_strings = child_environment(spec.env_extra);
  std::vector<char*> envp = pointers_to(env_strings);
  std::string exec_failure = "harness: cannot execute " + program + "\n";

  ChildSetup setup;
  setup.stdin_fd = child_stdin;
  setup.stdout_fd = out_pipe.write_end.fd;
  setup.stderr_fd = spec.stderr_pty ? error_pty.slave.fd : err_pipe.write_end.fd;
  setup.printer_fd = child_printer;
  setup.take_terminal = spec.keyboard == RunSpec::Keyboard::pty;
  setup.dir = result.dir.c_str();
  setup.program = program.c_str();
  setup.argv = argv.data();
  setup.envp = envp.data();
  setup.file_size_limit = spec.file_size_limit;
  setup.address_space_limit = spec.address_space_limit;
  setup.exec_failure = exec_failure.c_str();
  setup.exec_failure_size = exec_failure.size();

  // A child that exits without reading all of stdin must not kill the test
  // process with SIGPIPE: block it while the child runs and swallow one
  // raised here.
  sigset_t pipe_only, saved_mask;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &saved_mask);
  sigset_t pending_before;
  sigpending(&pending_before);
  bool pipe_was_pending = sigismember(&pending_before, SIGPIPE) == 1;

  pid_t pid = fork();
  if (pid < 0) {
    pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
    fail_errno("fork");
  }
  if (pid == 0) child_exec(setup);

  // The parent keeps only its own ends, so that end of file and EIO come
  // when the child (and its descendants) close theirs.
  out_pipe.write_end.reset();
  err_pipe.write_end.reset();
  in_pipe.read_end.reset();
  null_in.reset();
  keyboard.slave.reset();
  printer_pipe.write_end.reset();
  printer_pty.slave.reset();
  error_pty.slave.reset();
  Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));

  Source out_source{out_pipe.read_end.fd, &result.out, false, true};
  Source err_source{spec.stderr_pty ? error_pty.master.fd : err_pipe.read_end.fd, &result.err, false, true};
  Source printer_source{printer_read, &result.fd4, false, printer_read >= 0};
  Source keyboard_source{keyboard.master.fd, nullptr, true, keyboard.master.fd >= 0};
  for (Source* source : {&out_source, &err_source, &printer_source, &keyboard_source}) {
    if (source->open) set_nonblocking(source->fd);
  }
  std::size_t stdin_written = 0;
  if (in_pipe.write_end.fd >= 0) {
    set_nonblocking(in_pipe.write_end.fd);
    if (spec.stdin_bytes.empty()) in_pipe.write_end.reset();
  }

  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(spec.timeout_seconds));
  KeyFeeder feeder;
  feeder.last_activity = start;
  KeyFeeder* typing = spec.keyboard == RunSpec::Keyboard::pty ? &feeder : nullptr;

  // Signal delivery: due time once known; sent at most once.
  bool signal_armed = spec.send_signal != 0;
  // NO_SIGNAL_DUE: not yet known, or sent. (A plain time point rather than
  // std::optional, which GCC 12 at -O3 takes for uninitialised.)
  const Clock::time_point NO_SIGNAL_DUE = Clock::time_point::max();
  Clock::time_point signal_due = NO_SIGNAL_DUE;
  if (signal_armed && spec.signal_when_output_contains.empty()) signal_due = start + Millis(spec.signal_delay_ms);
  std::size_t searched_upto = 0;

  bool exited = false;
  bool killed = false;
  Clock::time_point exit_time{};
  int status = 0;

  for (;;) {
    Clock::time_point now = Clock::now();

    // The child's exit: seen without reaping it, so that its process group
    // id cannot be reused before the group is killed.
    if (!exited) {
      siginfo_t info{};
      if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
        kill(-pid, SIGKILL);  // descendants left behind
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        exited = true;
        exit_time = now;
        in_pipe.write_end.reset();
      }
    }
    bool reading = out_source.open || err_source.open || printer_source.open || keyboard_source.open;
    if (exited && (!reading || now - exit_time >= DRAIN_LIMIT_MS)) break;

    if (!exited && !killed && now >= deadline) {
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      killed = true;
      result.timed_out = true;
    }
    if (!exited && signal_due != NO_SIGNAL_DUE && now >= signal_due) {
      kill(pid, spec.send_signal);
      signal_due = NO_SIGNAL_DUE;
      signal_armed = false;
    }
    if (!exited && typing) feed_key(feeder, keyboard.master.fd, spec.stdin_bytes, now);

    // Wait for the next event or deadline.
    Clock::time_point wake = Clock::time_point::max();
    if (exited) {
      wake = exit_time + DRAIN_LIMIT_MS;
    } else {
      if (!killed) wake = deadline;
      if (signal_due != NO_SIGNAL_DUE) wake = std::min(wake, signal_due);
      if (typing) wake = std::min(wake, next_feed_time(feeder, spec.stdin_bytes, now));
      if (pidfd.fd < 0) wake = std::min(wake, now + EXIT_POLL_MS);
    }
    std::vector<pollfd> polled;
    std::vector<Source*> polled_sources;
    for (Source* source : {&out_source, &err_source, &printer_source, &keyboard_source}) {
      if (!source->open) continue;
      polled.push_back({source->fd, POLLIN, 0});
      polled_sources.push_back(source);
    }
    std::size_t stdin_slot = polled.size();
    if (in_pipe.write_end.fd >= 0) polled.push_back({in_pipe.write_end.fd, POLLOUT, 0});
    // Only wakes the loop; the exit itself is picked up by waitid above.
    if (!exited && pidfd.fd >= 0) polled.push_back({pidfd.fd, POLLIN, 0});

    int ready = poll(polled.data(), polled.size(), millis_until(wake, now));
    if (ready < 0) {
      if (errno == EINTR) continue;
      fail_errno("poll");
    }
    now = Clock::now();
    for (std::size_t i = 0; i < polled_sources.size(); ++i) {
      if (!(polled[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ReadOutcome outcome = read_source(*polled_sources[i], typing, now);
      if (outcome == ReadOutcome::data) feeder.last_activity = now;
      if (polled_sources[i] == &keyboard_source && !keyboard_source.open) feeder.done = true;
    }
    if (in_pipe.write_end.fd >= 0 && (polled[stdin_slot].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t put = write(in_pipe.write_end.fd, spec.stdin_bytes.data() + stdin_written,
                          spec.stdin_bytes.size() - stdin_written);
      if (put > 0) stdin_written += static_cast<std::size_t>(put);
      bool broken = put < 0 && errno != EAGAIN && errno != EINTR;
      if (broken || stdin_written == spec.stdin_bytes.size()) in_pipe.write_end.reset();
    }

    if (signal_armed && signal_due == NO_SIGNAL_DUE) {
      const std::string& text = spec.signal_when_output_contains;
      std::size_t from = searched_upto >= text.size() ? searched_upto - text.size() + 1 : 0;
      if (result.out.find(text, from) != std::string::npos) {
        signal_due = now + Millis(spec.signal_delay_ms);
      }
      searched_upto = result.out.size();
    }
  }

  // Swallow a SIGPIPE raised by the stdin writes, then restore the mask.
  sigset_t pending_after;
  sigpending(&pending_after);
  if (!pipe_was_pending && sigismember(&pending_after, SIGPIPE) == 1) {
    timespec no_wait{0, 0};
    sigtimedwait(&pipe_only, nullptr, &no_wait);
  }
  pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);

  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }
  if (spec.fd4_pty) {
    std::optional<termios> after = pty_mode(printer_pty.master.fd);
    result.fd4_opost_after = after && (after->c_oflag & OPOST);
  }
  if (spec.keyboard == RunSpec::Keyboard::pty) {
    std::optional<termios> after = pty_mode(keyboard.master.fd);
    constexpr tcflag_t WATCHED = ICANON | ECHO;
    result.stdin_pty_restored = after && (after->c_lflag & WATCHED) == (keyboard_before.c_lflag & WATCHED);
  }
  return result;
}

RunResult run_quillex(const RunSpec& spec) { return run_program(QUILLEX_BIN, spec); }
