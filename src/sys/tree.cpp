/*
 * Wraps POSIX calls for directory trees, with a few helpers for matching, error text, terminals
 * and time. The calls that return int give 0 or an errno value, and set their out parameters only
 * on success. Those ending in _at work relative to an open directory descriptor, so a caller can
 * descend by passing each opened handle on. Opened handles are the caller's to close.
 */
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sys/sys.h"

namespace quillex {

namespace {

FileKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::regular;
  if (S_ISDIR(mode)) return FileKind::directory;
  if (S_ISLNK(mode)) return FileKind::symlink;
  return FileKind::other;
}

// A zero errno becomes 1, so a failure is never returned as 0, which means success.
int last_error() { return errno ? errno : 1; }

}  // namespace

int sys_list_directory(const std::string& path, std::vector<DirectoryEntry>& entries) {
  DIR* dir = opendir(path.c_str());
  if (!dir) return last_error();
  std::vector<DirectoryEntry> found;
  const int dir_fd = dirfd(dir);
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // An entry that cannot be examined, perhaps removed since readdir returned it, is left out.
    if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    DirectoryEntry entry{name, kind_of(st.st_mode), false};
    if (entry.kind == FileKind::symlink) {
      entry.is_link = true;
      // This second call follows the link: one to a directory gets kind directory with is_link
      // true, a dangling one gets kind other.
      entry.kind = fstatat(dir_fd, name.c_str(), &st, 0) == 0 ? kind_of(st.st_mode) : FileKind::other;
    }
    found.push_back(std::move(entry));
  }
  closedir(dir);
  std::sort(found.begin(), found.end(), [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
  entries = std::move(found);
  return 0;
}

FileKind sys_path_kind(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return FileKind::missing;
  return kind_of(st.st_mode);
}

// Makes each prefix in turn: "a/b" gives "a", then "a/b". The search starts at index 1, so the
// slash of an absolute path yields no empty part.
int sys_make_directories(const std::string& path) {
  if (path.empty()) return EINVAL;
  std::size_t at = 0;
  for (;;) {
    at = path.find('/', at + 1);
    const std::string part = path.substr(0, at);
    if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return last_error();
    if (at == std::string::npos) break;
  }
  // EEXIST also arises when a plain file holds the name, so the kind found here decides.
  return sys_path_kind(path) == FileKind::directory ? 0 : ENOTDIR;
}

int sys_open_directory(const std::string& path, int& handle) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  handle = fd;
  return 0;
}

FileKind sys_kind_at(int dir, const std::string& name, std::int64_t& seconds) {
  struct stat st;
  if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return FileKind::missing;
  seconds = st.st_mtim.tv_sec;
  return kind_of(st.st_mode);
}

int sys_make_directory_at(int dir, const std::string& name) {
  // An existing entry of any kind counts as success; sys_open_directory_at then refuses it if it
  // is no real directory.
  if (mkdirat(dir, name.c_str(), 0777) == 0 || errno == EEXIST) return 0;
  return last_error();
}

int sys_open_directory_at(int dir, const std::string& name, int& handle) {
  const int fd = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return last_error();
  handle = fd;
  return 0;
}

int sys_create_at(int dir, const std::string& name, int& handle) {
  const int fd = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return last_error();
  handle = fd;
  return 0;
}

int sys_unlink_at(int dir, const std::string& name) {
  return unlinkat(dir, name.c_str(), 0) == 0 ? 0 : last_error();
}

// Tries up to 100 names made of ".qx-" and ten base-36 digits, lowest digit of the seed first.
// Clock, process id and an address are mixed so that concurrent callers are unlikely to start
// alike. Only a name clash leads to another try.
int sys_create_temporary_at(int dir, std::string& name, int& handle) {
  static constexpr char DIGITS[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::uint64_t seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                       (static_cast<std::uint64_t>(getpid()) << 32) ^ reinterpret_cast<std::uintptr_t>(&name);
  for (int attempt = 0; attempt < 100; ++attempt) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    std::string candidate = ".qx-";
    std::uint64_t bits = seed;
    for (int i = 0; i < 10; ++i, bits /= 36) candidate += DIGITS[bits % 36];
    const int fd = openat(dir, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      name = std::move(candidate);
      handle = fd;
      return 0;
    }
    if (errno != EEXIST) return last_error();
  }
  return EEXIST;
}

int sys_rename_at(int dir, const std::string& from, const std::string& to, bool replace) {
  if (replace) return renameat(dir, from.c_str(), dir, to.c_str()) == 0 ? 0 : last_error();
  // The kernel checks for the target and renames in one step, failing with EEXIST if it exists.
  return renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : last_error();
}

int sys_set_file_epoch(int handle, std::int64_t seconds) {
  const timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  return futimens(handle, times) == 0 ? 0 : last_error();
}

bool sys_glob_match(const char* pattern, const char* text) { return fnmatch(pattern, text, FNM_CASEFOLD) == 0; }

std::string sys_error_text(int error) {
  char buffer[256];
  // The GNU strerror_r returns a pointer that need not be buffer, so the string is built from the
  // result.
  return strerror_r(error, buffer, sizeof buffer);
}

bool sys_is_terminal(int handle) { return isatty(handle) == 1; }

unsigned sys_processor_count() {
  const unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

std::uint64_t sys_monotonic_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

}  // namespace quillex
