// One archive under the long-option command line: its catalogue read, then
// its members listed, tested, extracted or written to standard output, each
// by its catalogue record. What it would print is gathered in the archive's
// report, so that archives done in parallel never mix their lines.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "archive/input.h"
#include "decode/work_area.h"
#include "archive/password.h"
#include "output/output.h"
#include "run/linux_options.h"

namespace quillex {

// What every archive of the run shares; read-only while workers run.
struct LinuxSettings {
  const LinuxOptions* options = nullptr;
  PasswordKeys password;                 // --password in both forms (archive/password.h)
  int target_root = -1;                  // --extract: the --directory, open
  bool many_archives = false;            // listings are kept apart by a blank line
};

struct ArchiveJob {
  std::string path;                  // as found: the argument, or the argument joined with the walk's path
  std::vector<std::string> target;   // --extract: the folder under the --directory, as components (none: the directory itself)
  bool found_by_walk = false;        // --recursive came upon it in a directory (not named by the user)
};

struct ArchiveReport;

// Where a report's lines may go before its archive is done: the run hands
// them on (and clears them from the report) when the archive is the next to
// be written, and leaves them otherwise; it sets the report's stdout_error
// when standard output takes no more.
struct ReportOutlet {
  void (*pass_on)(void* user, ArchiveReport& report) = nullptr;
  void* user = nullptr;
  std::uint64_t last_ms = 0;  // when lines were last handed on
};

struct ArchiveReport {
  std::string out;               // what goes to standard output
  std::string err;               // messages for standard error, whole lines
  std::size_t members = 0;       // members handled (listed, tested or extracted)
  std::size_t failed_members = 0;
  std::uint64_t bytes = 0;       // expanded bytes
  bool failed = false;           // a member failed, or the archive is damaged or not one
  bool fatal = false;            // the archive could not be opened, or memory ran out
  int stdout_error = 0;          // --stdout: writing a member to standard output failed (errno); the rest was not tried
  std::vector<bool> globs_matched;
  ReportOutlet outlet;           // none: everything is written when the archive is done
};

// The buffers one thread expands members with.
inline constexpr std::uint32_t LINUX_OUTPUT_THRESHOLD = 3968 * 16;
struct ArchiveWorker {
  InputBuffer in{};
  OutputBuffer out{};
  std::uint8_t block[LINUX_OUTPUT_THRESHOLD + OUTPUT_SLACK]{};
  WorkArea work;  // its string tables zeroed by make_archive_worker
};

// A worker whose buffers start as the program's own do: zeroed, but for
// the part of the work area that is always written before it is read,
// left untouched so that a worker does not pay for pages it never uses.
// Null when memory is short.
std::unique_ptr<ArchiveWorker> make_archive_worker();

// Handles the archive of `job` by the run's command. `bytes_done` is raised
// as members expand (the progress display reads it). For --stdout, member
// bytes are written to descriptor 1 as they come; everything else lands in
// the report.
void run_archive(const LinuxSettings& settings, ArchiveWorker& worker, const ArchiveJob& job, ArchiveReport& report,
                 std::atomic<std::uint64_t>& bytes_done);

}  // namespace quillex
