// Runs the built program (or any other executable) as a subprocess for the
// tests: arguments, keyboard input, a working directory with prepared files,
// and the capture of standard output, standard error and handle 4 (the
// printer), with a timeout and optional signal delivery.
//
// Keyboard input on a pseudo-terminal (RunSpec::Keyboard::pty)
// ------------------------------------------------------------
// The child's stdin is the slave side of a fresh pty; the child is a session
// leader and the pty is its controlling terminal, so a typed interrupt
// character (0x03 while ISIG is on) raises SIGINT in the child's process
// group. Standard output and standard error stay pipes; what the terminal
// echoes is read from the master and dropped.
//
// A program that discards its type-ahead before every key (tcflush) would
// lose keys typed too early, so stdin_bytes are typed one byte at a time:
//   * Each time the program empties its input queue, the harness sees it
//     (packet mode on the master reports every flush of the slave's input)
//     and types the next byte as soon as the terminal has left canonical
//     mode, i.e. once the program waits for a single key; should the
//     terminal stay canonical, the byte goes after FLUSH_FALLBACK_MS.
//     Bytes written after a flush survive it, so no key is lost and none is
//     typed before the program asks for it.
//   * Until the program has flushed once, it is taken to read without
//     discarding anything: the next byte is typed after QUIET_MS without
//     any output from the child (stdout, stderr, fd 4 or terminal echo).
//     When a first flush then comes, the bytes typed this way are taken to
//     have been discarded by it and are typed again, one per flush; an
//     interrupt, quit or suspend character among them is not repeated
//     (it acted when it was first typed).
// The master is held open until the child has exited; bytes left over when
// the child ends are never typed.
//
// Limitations: `program` must be a path (no PATH search); keys typed while
// the child's grandchildren read the terminal follow the same rules; output
// written by the child's descendants after the child itself has exited is
// not waited for: the whole process group is killed when the child exits.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "test_bytes.h"  // read_file, write_file

// A directory made under $TMPDIR (or /tmp) and removed with everything in it
// when the record is destroyed. Move-only.
struct TempDir {
  std::string path;

  TempDir() = default;
  explicit TempDir(std::string made_path) : path(std::move(made_path)) {}
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  TempDir(TempDir&& other) noexcept : path(std::move(other.path)) { other.path.clear(); }
  TempDir& operator=(TempDir&& other) noexcept;
  ~TempDir();
};

// Makes a fresh, empty temporary directory; throws std::runtime_error on
// failure.
TempDir make_temp_dir();

struct RunSpec {
  std::vector<std::string> args;  // argv[1..]; argv[0] is the program path
  std::string stdin_bytes;        // keyboard input
  // piped: stdin is a pipe carrying stdin_bytes, closed after them;
  // pty: see the comment at the top of this file; none: stdin is /dev/null.
  enum class Keyboard { piped, pty, none } keyboard = Keyboard::piped;
  bool capture_fd4 = false;  // fd 4 is a pipe whose bytes land in RunResult::fd4; otherwise fd 4 is closed
  bool fd4_pty = false;      // fd 4 is a pty slave (takes precedence over capture_fd4); its output lands in fd4
  bool fd4_opost_initially = true;  // OPOST of that pty when the child starts
  // Standard error is the slave side of a fresh pty (not the controlling
  // terminal); what the child writes there, after the terminal's output
  // processing, lands in RunResult::err.
  bool stderr_pty = false;
  // Files made before the run, relative to the run directory (parent
  // directories are created): (relative path, content).
  std::vector<std::pair<std::string, std::string>> files;
  std::string cwd;  // run directory; empty: a fresh temporary directory owned by the RunResult
  double timeout_seconds = 20;  // then the child's process group gets SIGKILL and timed_out is set
  // Non-zero: sent to the child (kill(pid, send_signal), once) signal_delay_ms
  // after `signal_when_output_contains` has appeared on its stdout, or
  // signal_delay_ms after the start when that text is empty.
  int send_signal = 0;
  std::string signal_when_output_contains;
  int signal_delay_ms = 0;
  // "NAME=value" entries; the child gets the harness's environment with these
  // added, an entry replacing a variable of the same name.
  std::vector<std::string> env_extra;
  // At or above 0: the child's RLIMIT_FSIZE in bytes. SIGXFSZ keeps its
  // default action (the end of the process): the program must ignore it
  // itself for a write past the limit to come back short (a full disk).
  long long file_size_limit = -1;
  // At or above 0: the child's RLIMIT_AS in bytes (its memory, mapped
  // libraries and thread stacks included). Sanitizer builds reserve far
  // more address space than any such limit allows.
  long long address_space_limit = -1;
};

struct RunResult {
  std::string out;  // fd 1 (a pipe in every keyboard mode)
  std::string err;  // fd 2
  std::string fd4;  // fd 4 bytes (capture_fd4 or fd4_pty; for a pty, after its output processing)
  int exit_code = -1;    // WEXITSTATUS, or -1 if the child was ended by a signal
  int term_signal = 0;   // the signal that ended the child, or 0
  bool timed_out = false;
  bool fd4_opost_before = false;  // fd4_pty: OPOST of the pty when the child started
  bool fd4_opost_after = false;   // fd4_pty: OPOST of the pty after the child ended
  bool stdin_pty_restored = true;  // Keyboard::pty: ICANON and ECHO after the run equal those before it
  std::string dir;  // the directory the program ran in
  // Owner of `dir` when the harness made it; the directory is removed when
  // the last copy of this result goes away, so keep the result while the
  // directory is used.
  std::shared_ptr<TempDir> temp_dir;
};

RunResult run_program(const std::string& program, const RunSpec& spec);
RunResult run_quillex(const RunSpec& spec);  // the built program (QUILLEX_BIN)

// QUILLEX_CORPUS + "/" + rel and QUILLEX_GOLDEN + "/" + rel, lexically
// normalised ("a/../b" becomes "b").
std::string corpus_path(const std::string& rel);
std::string golden_path(const std::string& rel);

// Compares `out` byte for byte with the golden file `golden_rel`. With the
// environment variable QUILLEX_UPDATE_GOLDEN=1 the file is written instead
// (and the comparison succeeds). On a mismatch the message gives the sizes,
// the first differing offset with its line and column, and both sides around
// it with CR, LF, tab and other control bytes shown escaped.
::testing::AssertionResult matches_golden(const std::string& out, const std::string& golden_rel);

// Relative paths ('/'-separated) of the regular files and symbolic links
// under `dir`, sorted; directories themselves are not listed and symbolic
// links to directories are not followed.
std::vector<std::string> list_files_recursive(const std::string& dir);
