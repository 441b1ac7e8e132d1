#include "sys/sys.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include <clocale>

#include <dirent.h>
#include <fcntl.h>
#include <langinfo.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char** environ;

namespace quillex {

namespace {

// What the break handler must put back. A signal handler can reach nothing
// but static storage, so this one record is the layer's only mutable state;
// it is written before the handler is installed (the printer) or around a
// key read (the keyboard), and the handler only reads it. A mode is written
// first and its flag set after a signal fence, so that a handler that sees
// the flag set sees the whole mode (the fence keeps the compiler from
// moving the mode's stores past the flag's).
struct TerminalRestore {
  volatile sig_atomic_t printer_saved = 0;
  struct termios printer_mode {};
  volatile sig_atomic_t keyboard_saved = 0;
  int keyboard_fd = 0;
  struct termios keyboard_mode {};
};
TerminalRestore g_restore;

void restore_terminals() {
  const bool keyboard = g_restore.keyboard_saved;
  const bool printer = g_restore.printer_saved;
  std::atomic_signal_fence(std::memory_order_acquire);
  if (keyboard) tcsetattr(g_restore.keyboard_fd, TCSANOW, &g_restore.keyboard_mode);
  if (printer) tcsetattr(PRINTER_FD, TCSANOW, &g_restore.printer_mode);
}

void break_handler(int sig) {
  restore_terminals();
  _exit(128 + sig);
}

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// The character set of the user's locale (LC_ALL, LC_CTYPE, LANG) is UTF-8.
// The locale is put back to "C" at once: nothing else in the program may
// depend on it.
bool locale_is_utf8() {
  if (!setlocale(LC_CTYPE, "")) return false;
  const bool utf8 = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
  setlocale(LC_CTYPE, "C");
  return utf8;
}

void start_lp(SysEnv& env) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    env.printer_fd = -1;
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  char arg0[] = "lp", arg1[] = "-s", arg2[] = "-o", arg3[] = "raw";
  char* argv_cooked[] = {arg0, arg1, nullptr};
  char* argv_raw[] = {arg0, arg1, arg2, arg3, nullptr};
  // The signals this program ignores go back to their defaults in lp.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "lp", &actions, &attributes, env.lp_raw ? argv_raw : argv_cooked, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[0]);
  if (rc != 0) {
    close(pipe_fds[1]);
    env.printer_fd = -1;
    env.lp_available = false;
    return;
  }
  env.lp_pid = pid;
  env.printer_fd = pipe_fds[1];
}

bool wildcard_match_ci(const char* p, const char* n) {
  // Iterative '*' matcher with one backtrack point; case-insensitive in ASCII.
  const char* star = nullptr;
  const char* resume = nullptr;
  auto fold = [](unsigned char c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; };
  while (*n) {
    if (*p == '*') {
      star = p++;
      resume = n;
    } else if (*p == '?' || (*p && fold(*p) == fold(*n))) {
      ++p;
      ++n;
    } else if (star) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (*p == '*') ++p;
  return *p == 0;
}

}  // namespace

void sys_start(SysEnv& env) {
  env.stdout_terminal = isatty(env.stdout_fd);
  env.stdout_cp437_as_utf8 = env.stdout_terminal && locale_is_utf8();
  env.printer_is_fd4 = is_open(PRINTER_FD);
  if (env.printer_is_fd4) {
    env.printer_fd = PRINTER_FD;
    fcntl(PRINTER_FD, F_SETFD, FD_CLOEXEC);
    if (isatty(PRINTER_FD) && tcgetattr(PRINTER_FD, &g_restore.printer_mode) == 0) {
      env.printer_is_tty = true;
      std::atomic_signal_fence(std::memory_order_release);
      g_restore.printer_saved = 1;
      env.device_info = DEVINFO_DEVICE | ((g_restore.printer_mode.c_oflag & OPOST) ? 0 : DEVINFO_RAW);
    }
  } else {
    env.printer_fd = -1;
    // The spooler is looked for only when something is printed: a run that
    // prints nothing pays no PATH search.
    env.lp_available = true;
  }
  signal(SIGPIPE, SIG_IGN);
  // A file size limit (ulimit -f) makes a write that passes it fail with
  // EFBIG instead of ending the process: the member then takes the path of
  // a full disk (its message, its exit code, the part-written file deleted).
  signal(SIGXFSZ, SIG_IGN);
  struct sigaction action {};
  action.sa_handler = break_handler;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
}

void sys_finish(SysEnv& env) {
  restore_terminals();
  if (env.lp_pid > 0) {
    if (env.printer_fd >= 0) close(env.printer_fd);
    env.printer_fd = -1;
    int status = 0;
    while (waitpid(env.lp_pid, &status, 0) < 0 && errno == EINTR) {
    }
    env.lp_pid = -1;
  }
}

int sys_open_read(const std::string& path, int& handle) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno ? errno : 1;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    close(fd);
    return EISDIR;
  }
  handle = fd;
  return 0;
}

int sys_reopen_read(int handle, int& out) {
  const std::string path = "/proc/self/fd/" + std::to_string(handle);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno ? errno : EIO;
  struct stat was, now;
  if (fstat(handle, &was) != 0 || fstat(fd, &now) != 0 || was.st_dev != now.st_dev || was.st_ino != now.st_ino) {
    close(fd);
    return ESTALE;
  }
  out = fd;
  return 0;
}

namespace {

// An unnamed file for a copy of standard input, in $TMPDIR, else (or when
// that fails) in /tmp: O_TMPFILE where the file system has it, else a
// named one removed at once.
int open_unnamed_file(int& handle) {
  const char* tmpdir = std::getenv("TMPDIR");
  int error = 0;
  for (const char* dir : {tmpdir, "/tmp"}) {
    if (dir == nullptr || *dir == 0) continue;
    int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
      std::string name = std::string(dir) + "/quillex-stdin-XXXXXX";
      fd = mkostemp(name.data(), O_CLOEXEC);
      if (fd >= 0) unlink(name.c_str());
    }
    if (fd >= 0) {
      handle = fd;
      return 0;
    }
    if (error == 0) error = errno ? errno : 1;
  }
  return error;
}

}  // namespace

int sys_open_standard_input(int& handle) {
  struct stat st;
  if (fstat(STDIN_FILENO, &st) != 0) return errno ? errno : EBADF;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (S_ISREG(st.st_mode)) {
    const int fd = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return errno ? errno : 1;
    handle = fd;
    return 0;
  }
  int fd = -1;
  if (const int error = open_unnamed_file(fd)) return error;
  static constexpr std::size_t CHUNK = 64 * 1024;
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[CHUNK]);
  int error = buffer ? 0 : ENOMEM;
  while (error == 0) {
    const ssize_t got = read(STDIN_FILENO, buffer.get(), CHUNK);
    if (got == 0) break;
    if (got < 0) {
      if (errno != EINTR) error = errno ? errno : EIO;
    } else if (sys_write(fd, buffer.get(), static_cast<std::size_t>(got)) != static_cast<std::size_t>(got)) {
      error = errno ? errno : EIO;
    }
  }
  std::uint64_t start = 0;
  if (error == 0) error = sys_seek(fd, 0, SeekOrigin::start, start);
  if (error != 0) {
    close(fd);
    return error;
  }
  handle = fd;
  return 0;
}

int sys_open_null(int& handle) {
  int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno ? errno : 1;
  handle = fd;
  return 0;
}

namespace {

// A new file at `path`, which must not exist; one more try after removing
// what another process put there in between.
int create_new(const std::string& path) {
  constexpr int FLAGS = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = open(path.c_str(), FLAGS, 0666);
  if (fd < 0 && errno == EEXIST && unlink(path.c_str()) == 0) fd = open(path.c_str(), FLAGS, 0666);
  return fd;
}

}  // namespace

int sys_create(const std::string& path, int& handle) {
  // Never follow a symbolic link at the target: the member replaces the
  // link itself with a regular file.
  // A regular file with other hard links is replaced, not written through:
  // its other names may lie outside the target directory.
  // What lies at the path may change between any two of these steps
  // (another process), so the file is judged by what was opened, and is
  // emptied only once it is known to have no other name.
  struct stat existing;
  int fd = -1;
  if (lstat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode) && existing.st_nlink > 1) {
    unlink(path.c_str());
    fd = create_new(path);
  } else {
    // A named pipe without a reader fails at once instead of waiting for
    // one; the descriptor blocks again once open.
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (fd < 0 && errno == ELOOP && unlink(path.c_str()) == 0) fd = create_new(path);
  }
  if (fd < 0) return errno ? errno : 1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))) {
    close(fd);
    return EINVAL;
  }
  if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
    // Linked elsewhere after the look above: replaced after all.
    close(fd);
    unlink(path.c_str());
    fd = create_new(path);
    if (fd < 0) return errno ? errno : 1;
  } else if (S_ISREG(st.st_mode) && st.st_size > 0 && ftruncate(fd, 0) != 0) {
    const int error = errno ? errno : 1;
    close(fd);
    return error;
  }
  handle = fd;
  return 0;
}

int sys_close(int handle) { return close(handle) == 0 ? 0 : errno; }

std::size_t sys_read(int handle, void* buffer, std::size_t count) {
  auto* at = static_cast<std::uint8_t*>(buffer);
  std::size_t done = 0;
  // A pipe or terminal may deliver less than asked without being at its end;
  // keep asking until the count is met or the source ends.
  while (done < count) {
    ssize_t got = read(handle, at + done, count - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

std::size_t sys_write(int handle, const void* buffer, std::size_t count) {
  const auto* at = static_cast<const std::uint8_t*>(buffer);
  std::size_t done = 0;
  while (done < count) {
    ssize_t put = write(handle, at + done, count - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) break;
    done += static_cast<std::size_t>(put);
  }
  return done;
}

int sys_write_all(int handle, const void* buffer, std::size_t count) {
  const auto* at = static_cast<const std::uint8_t*>(buffer);
  std::size_t done = 0;
  while (done < count) {
    const ssize_t put = write(handle, at + done, count - done);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return errno ? errno : EIO;
    if (put == 0) return EIO;
    done += static_cast<std::size_t>(put);
  }
  return 0;
}

void sys_hold_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = open("/dev/null", O_RDONLY);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

int sys_seek(int handle, std::int64_t offset, SeekOrigin origin, std::uint64_t& position) {
  const off_t at = lseek(handle, static_cast<off_t>(offset), origin == SeekOrigin::end ? SEEK_END : SEEK_SET);
  if (at < 0) return errno ? errno : 1;
  position = static_cast<std::uint64_t>(at);
  return 0;
}

int sys_delete(const std::string& path) { return unlink(path.c_str()) == 0 ? 0 : errno; }

int sys_get_attributes(const std::string& path, unsigned& attributes) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return errno ? errno : 1;
  attributes = S_ISDIR(st.st_mode) ? ATTR_DIRECTORY : 0;
  return 0;
}

void sys_unpack_time(std::uint16_t date, std::uint16_t time, struct tm& out) {
  out = {};
  out.tm_year = 80 + (date >> 9);
  out.tm_mon = ((date >> 5) & 0x0F) - 1;
  out.tm_mday = date & 0x1F;
  out.tm_hour = time >> 11;
  out.tm_min = (time >> 5) & 0x3F;
  out.tm_sec = (time & 0x1F) * 2;
  out.tm_isdst = -1;
}

int sys_packed_time_to_epoch(std::uint16_t date, std::uint16_t time, std::int64_t& seconds) {
  struct tm local;
  sys_unpack_time(date, time, local);
  time_t when = mktime(&local);
  if (when == static_cast<time_t>(-1)) return EINVAL;
  seconds = when;
  return 0;
}

int sys_set_file_time(int handle, std::uint16_t date, std::uint16_t time) {
  std::int64_t when;
  if (int error = sys_packed_time_to_epoch(date, time, when)) return error;
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(when);
  times[0].tv_nsec = 0;
  times[1] = times[0];
  return futimens(handle, times) == 0 ? 0 : errno;
}

bool sys_target_exists(const std::string& path, std::uint16_t& date, std::uint16_t& time) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  struct tm local {};
  time_t when = st.st_mtime;
  localtime_r(&when, &local);
  int year = local.tm_year - 80;
  if (year < 0) year = 0;
  if (year > 127) year = 127;
  date = static_cast<std::uint16_t>((year << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
  time = static_cast<std::uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
  return true;
}

bool sys_wildcard_match(const char* pattern, const char* name) {
  if (std::strcmp(pattern, "*.*") == 0) return true;
  return wildcard_match_ci(pattern, name);
}

int sys_find_first(const std::string& pattern, SearchRecord& record) {
  record = SearchRecord{};
  std::size_t slash = pattern.rfind('/');
  std::string last = pattern;
  std::string open_dir = ".";
  if (slash != std::string::npos) {
    record.dir = pattern.substr(0, slash + 1);
    last = pattern.substr(slash + 1);
    open_dir = record.dir;
  }
  // A name without wildcards that names a regular file exactly is that file,
  // as on a system whose names have no case: the directory, which may hold
  // thousands of archives, is not read. Otherwise its names are matched
  // without regard to case.
  if (last.find_first_of("*?") == std::string::npos) {
    struct stat st;
    if (stat((record.dir + last).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      record.names.push_back(last);
      record.sizes.push_back(static_cast<std::uint64_t>(st.st_size));
      return sys_find_next(record);
    }
  }
  DIR* dir = opendir(open_dir.c_str());
  if (!dir) return ENOENT;
  while (struct dirent* entry = readdir(dir)) {
    if (!sys_wildcard_match(last.c_str(), entry->d_name)) continue;
    struct stat st;
    std::string full = record.dir + entry->d_name;
    if (stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    record.names.push_back(entry->d_name);
  }
  closedir(dir);
  std::sort(record.names.begin(), record.names.end());
  for (const std::string& name : record.names) {
    struct stat st;
    std::string full = record.dir + name;
    record.sizes.push_back(stat(full.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0);
  }
  return sys_find_next(record);
}

int sys_find_next(SearchRecord& record) {
  if (record.next >= record.names.size()) return ENOENT;
  record.name = record.names[record.next];
  record.size = record.sizes[record.next];
  ++record.next;
  return 0;
}

int sys_alloc_paragraphs(SysEnv& env, std::size_t paragraphs, std::uint8_t*& block) {
  if (env.memory_used_paragraphs + paragraphs > env.memory_limit_paragraphs) return ENOMEM;
  auto* memory = static_cast<std::uint8_t*>(std::calloc(paragraphs, 16));
  if (!memory) return ENOMEM;
  env.memory_used_paragraphs += paragraphs;
  block = memory;
  return 0;
}

void sys_free_paragraphs(SysEnv& env, std::uint8_t* block, std::size_t paragraphs) {
  std::free(block);
  env.memory_used_paragraphs -= std::min<std::uint64_t>(paragraphs, env.memory_used_paragraphs);
}

int sys_read_key(SysEnv& env) {
  int fd = env.stdin_fd;
  unsigned char key = 0;
  struct termios saved;
  if (isatty(fd) && tcgetattr(fd, &saved) == 0) {
    // Type-ahead is discarded, as the prompt asks about what is on the
    // screen now; the mode is put back at once, and by the break handler
    // should the user interrupt the wait.
    tcflush(fd, TCIFLUSH);
    g_restore.keyboard_fd = fd;
    g_restore.keyboard_mode = saved;
    std::atomic_signal_fence(std::memory_order_release);
    g_restore.keyboard_saved = 1;
    struct termios raw = saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    // Enter must arrive as the CR it sends, not turned into a line feed.
    raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &raw);
    ssize_t got;
    do {
      got = read(fd, &key, 1);
    } while (got < 0 && errno == EINTR);
    tcsetattr(fd, TCSANOW, &saved);
    g_restore.keyboard_saved = 0;
    return got == 1 ? key : KEY_END;
  }
  ssize_t got;
  do {
    got = read(fd, &key, 1);
  } while (got < 0 && errno == EINTR);
  return got == 1 ? key : KEY_END;
}

int sys_printer_write(SysEnv& env, const void* data, std::size_t count) {
  if (env.printer_fd < 0 && env.lp_available && env.lp_pid < 0) start_lp(env);
  if (env.printer_fd < 0) return ENODEV;
  sys_write(env.printer_fd, data, count);
  return 0;
}

unsigned sys_get_device_info(SysEnv& env) {
  if (env.printer_is_tty) {
    struct termios mode;
    if (tcgetattr(PRINTER_FD, &mode) == 0)
      return DEVINFO_DEVICE | ((mode.c_oflag & OPOST) ? 0 : DEVINFO_RAW);
  }
  return env.device_info;
}

void sys_set_device_info(SysEnv& env, unsigned value) {
  env.device_info = value & 0xFF;
  env.lp_raw = (value & DEVINFO_RAW) != 0;
  if (env.printer_is_tty) {
    struct termios mode;
    if (tcgetattr(PRINTER_FD, &mode) == 0) {
      if (value & DEVINFO_RAW)
        mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
      else
        mode.c_oflag |= OPOST;
      tcsetattr(PRINTER_FD, TCSANOW, &mode);
    }
  }
}

char sys_switch_char() { return '-'; }

}  // namespace quillex
