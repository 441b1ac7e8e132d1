// The platform layer: every contact with the operating system goes through
// these free functions. Operations that can fail return 0 on success and a
// non-zero error code otherwise (callers only test zero against non-zero),
// and store their results through out-arguments only on success.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

namespace quillex {

// File attribute bits reported by sys_get_attributes: the DOS attribute
// byte of a directory entry, of which only "is a directory" is kept.
inline constexpr unsigned ATTR_DIRECTORY = 0x10;

// Device information bits of the printer handle: the DOS device word that
// says whether a handle is a device (not a file) and whether it is in raw
// ("binary") mode, here the terminal's OPOST flag off.
inline constexpr unsigned DEVINFO_DEVICE = 0x80;
inline constexpr unsigned DEVINFO_RAW = 0x20;

// The printer: the descriptor a DOS program found its printer on, open
// when the program starts with it (`quillex -P X 4>/dev/usb/lp0`).
inline constexpr int PRINTER_FD = 4;

// The end of input at a key read.
inline constexpr int KEY_END = -1;

// One platform per run. Tests make their own with other descriptors and a
// memory limit; the program's main makes the real one.
struct SysEnv {
  int stdout_fd = 1;                  // messages and console output
  // Set by sys_start: descriptor 1 is a terminal and the locale's character
  // set is UTF-8, so console bytes from 0x80 up are shown as code page 437.
  bool stdout_cp437_as_utf8 = false;
  bool stdout_terminal = false;       // set by sys_start: descriptor 1 is a terminal
  int stdin_fd = 0;                   // the keyboard
  int printer_fd = -1;                // set by sys_start: 4, or -1 (then a pipe to lp once started)
  bool printer_is_fd4 = false;        // descriptor 4 was open at start
  bool printer_is_tty = false;        // descriptor 4 is a terminal
  bool lp_available = false;          // lp may still be tried (false once it failed to start)
  bool lp_raw = false;                // the spooler job is sent with -o raw
  pid_t lp_pid = -1;                  // the spooler job, started on first print
  unsigned device_info = DEVINFO_DEVICE;  // kept here when fd 4 is no terminal
  std::uint64_t memory_limit_paragraphs = UINT64_MAX;  // test seam
  std::uint64_t memory_used_paragraphs = 0;
};

// Start-up of the real process: finds the printer, asks whether standard
// output is a UTF-8 terminal (the locale is read for that alone: the
// program itself runs in the "C" locale), installs the break
// handler (SIGINT, SIGTERM, SIGHUP) and remembers the printer's terminal
// mode so that every ending can put it back.
void sys_start(SysEnv& env);
// The common last step of every ending: restores the printer's mode and
// ends the spooler job. Safe to call more than once.
void sys_finish(SysEnv& env);

// Files.
int sys_open_read(const std::string& path, int& handle);
// Opens the file that `handle` reads once more, for reading, with a file
// offset of its own: the same file (through /proc/self/fd), even when it
// has been renamed, replaced or removed since; never another file by its
// name (ESTALE when what opens is not the same file).
int sys_reopen_read(int handle, int& out);
// Standard input as a handle of its own that reads from the start and can
// seek: a regular file as it is; anything else (a pipe, a socket, a
// terminal) first copied, up to its end, to an unnamed temporary file in
// $TMPDIR (else /tmp), so that memory stays the same whatever its size.
int sys_open_standard_input(int& handle);
int sys_open_null(int& handle);
int sys_create(const std::string& path, int& handle);
int sys_close(int handle);
// A descriptor held by one owner and closed when the owner goes, on every
// path out (an exception included); moved, never copied. `fd` is -1 when
// it holds none.
struct OwnedFd {
  int fd = -1;
  OwnedFd() = default;
  explicit OwnedFd(int handle) : fd(handle) {}
  OwnedFd(OwnedFd&& other) noexcept : fd(other.fd) { other.fd = -1; }
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd = other.fd;
      other.fd = -1;
    }
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }
  // Closes what it holds (a close's error is not the owner's to report:
  // descriptors written to are closed by the code that checks them).
  void reset() {
    if (fd >= 0) (void)sys_close(fd);
    fd = -1;
  }
};
std::size_t sys_read(int handle, void* buffer, std::size_t count);
std::size_t sys_write(int handle, const void* buffer, std::size_t count);
// Writes all `count` bytes; 0, or the error code of the write that failed
// (EPIPE for a closed pipe, ENOSPC for a full disk, EBADF for a closed
// descriptor).
int sys_write_all(int handle, const void* buffer, std::size_t count);
// Standard input, output and error that are closed are opened on /dev/null
// for reading (so that no file opened later takes their numbers, and a
// write to them fails as a write to a closed descriptor does).
void sys_hold_standard_descriptors();
enum class SeekOrigin : std::uint8_t { start, end };
// Moves the file's offset; `position` receives the new one. Fails (ESPIPE)
// on a pipe, a FIFO or a terminal.
int sys_seek(int handle, std::int64_t offset, SeekOrigin origin, std::uint64_t& position);
int sys_delete(const std::string& path);
int sys_get_attributes(const std::string& path, unsigned& attributes);
int sys_set_file_time(int handle, std::uint16_t date, std::uint16_t time);
// The existence test of a target: true when path names something that is
// not a directory (a symbolic link counts as existing, and is not followed).
// date and time receive the packed local modification time.
bool sys_target_exists(const std::string& path, std::uint16_t& date, std::uint16_t& time);

// Directory search, first and next as DOS offers it: the directory part of the pattern is taken literally,
// its last component is matched case-insensitively against the names in
// that directory ('*' any run, '?' one character, "*.*" every name). Only
// regular files are found; results come in name order.
struct SearchRecord {
  std::string dir;                    // directory part, with its '/', or empty
  std::vector<std::string> names;     // the matches, sorted
  std::vector<std::uint64_t> sizes;
  std::size_t next = 0;
  std::string name;                   // the entry found last
  std::uint64_t size = 0;
};
int sys_find_first(const std::string& pattern, SearchRecord& record);
int sys_find_next(SearchRecord& record);
bool sys_wildcard_match(const char* pattern, const char* name);

// Memory in 16-byte paragraphs (the unit in which DOS hands out memory, and
// so the unit of the program's buffer sizes), limited by
// env.memory_limit_paragraphs.
int sys_alloc_paragraphs(SysEnv& env, std::size_t paragraphs, std::uint8_t*& block);
void sys_free_paragraphs(SysEnv& env, std::uint8_t* block, std::size_t paragraphs);

// Keyboard, console and printer.
int sys_read_key(SysEnv& env);
// Non-zero only when there is no printer at all: descriptor 4 was closed at
// start and lp cannot be run. Write errors on a printer are not reported.
int sys_printer_write(SysEnv& env, const void* data, std::size_t count);
unsigned sys_get_device_info(SysEnv& env);
void sys_set_device_info(SysEnv& env, unsigned value);
// The character that starts an option: DOS let it be changed from '/'; here
// it is always '-'.
char sys_switch_char();

// Packed date and time helpers (local time).
void sys_unpack_time(std::uint16_t date, std::uint16_t time, struct tm& out);
// The packed local date and time as seconds since the epoch.
int sys_packed_time_to_epoch(std::uint16_t date, std::uint16_t time, std::int64_t& seconds);

// Trees of files for the long-option command line (sys/tree.cpp). Names
// given with a directory descriptor are single components: they are looked
// up in that directory and, where it matters, never through a symbolic
// link.
enum class FileKind : std::uint8_t { missing, regular, directory, symlink, other };

struct DirectoryEntry {
  std::string name;
  FileKind kind = FileKind::other;  // a symbolic link is reported as the kind it names (other when dangling), is_link set
  bool is_link = false;
};

// The entries of a directory but "." and "..", in name order.
int sys_list_directory(const std::string& path, std::vector<DirectoryEntry>& entries);
// The kind of `path`, following symbolic links (missing when nothing is there).
FileKind sys_path_kind(const std::string& path);
// Makes `path` and its missing parents (mode 0777 less the umask).
int sys_make_directories(const std::string& path);
// Opens an existing directory for the *_at operations below.
int sys_open_directory(const std::string& path, int& handle);
// What `name` in directory `dir` is, without following a symbolic link at
// it; `seconds` gets its modification time.
FileKind sys_kind_at(int dir, const std::string& name, std::int64_t& seconds);
// Makes directory `name` in `dir` (success when one is already there).
int sys_make_directory_at(int dir, const std::string& name);
// Opens directory `name` in `dir`; fails (ELOOP or ENOTDIR) on a symbolic link.
int sys_open_directory_at(int dir, const std::string& name, int& handle);
// Creates regular file `name` in `dir`, which must not exist yet (EEXIST otherwise).
int sys_create_at(int dir, const std::string& name, int& handle);
// Removes `name` from `dir` (a symbolic link itself, never what it names).
int sys_unlink_at(int dir, const std::string& name);
// Creates a new, empty regular file in `dir` under a name no other file has
// (".qx-" and a random part), for a member to be written to before it is
// renamed into place; `name` gets the name.
int sys_create_temporary_at(int dir, std::string& name, int& handle);
// Renames `from` in `dir` to `to` in `dir`. With `replace`, whatever is at
// `to` (a file, or a symbolic link itself) is replaced in one step;
// without, an existing `to` fails with EEXIST.
int sys_rename_at(int dir, const std::string& from, const std::string& to, bool replace);
// Sets a file's modification and access time to seconds since the epoch.
int sys_set_file_epoch(int handle, std::int64_t seconds);
// Shell glob matching ('*', '?', '[...]'), ASCII letters in either case,
// '/' matched like any other character.
bool sys_glob_match(const char* pattern, const char* text);
// The system's text for an error code of the functions above.
std::string sys_error_text(int error);
// Terminals, processors and a clock.
bool sys_is_terminal(int handle);
unsigned sys_processor_count();
std::uint64_t sys_monotonic_ms();

}  // namespace quillex
