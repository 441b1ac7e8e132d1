// The records of one run. The program's driver builds one RunContext and
// passes it (or the records inside it) down; nothing lives in globals. The
// layers below (archive, output, decode) see only the records they work on.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "archive/format.h"
#include "archive/input.h"
#include "archive/password.h"
#include "archive/reader.h"
#include "decode/work_area.h"
#include "output/output.h"
#include "sys/sys.h"
#include "terminal/console.h"
#include "terminal/messages.h"

namespace quillex {

enum class OutputMode : std::uint8_t { file = 0, console = 1, printer = 2, listing = 3 };

inline constexpr int MAX_FILE_SPECS = 240;
inline constexpr int PATTERN_MAX = 12;
inline constexpr int LIST_FILE_MAX = 32768;

struct RunOptions {
  OutputMode output_mode = OutputMode::file;
  bool page_console = false;      // CM
  bool verbose_view = false;      // VV
  bool replace_existing = false;  // R, C, P, V
  bool test_only = false;         // T
  bool newer_only = false;        // N
  bool scan_disk_calls = false;   // B
  bool raw_printer = false;       // PB
  bool has_password = false;      // G
  char password[PASSWORD_MAX + 1] = {};  // upper case, repeated whole, zero-terminated
  char switch_char = '-';
  std::string archive_spec;       // searched for, ".ARC" added when needed
  std::string target_dir;         // empty, or ending in '/' or ':'
};

struct FileSpecList {
  int count = 0;                  // 0 selects every member
  char slots[MAX_FILE_SPECS][PATTERN_MAX + 1] = {};
  bool all_files = false;         // a "*.*" slot was added
};

struct RunState {
  bool selected_any = false;
  int exit_code = 0;
};

struct ArchiveRun {
  std::string path;
  std::uint64_t size = 0;
  int handle = -1;
  unsigned error_count = 0;
  ArchiveCursor cursor;
};

struct ListingState {
  bool heading_written = false;
  std::uint16_t member_count = 0;
  std::uint32_t total_expanded = 0;
  std::uint32_t total_compressed = 0;
};

struct RunContext {
  SysEnv& sys;
  Messages msg;
  RunOptions opt;
  FileSpecList specs;
  RunState state;
  ArchiveRun arc;
  ListingState listing;
  ArcEntryHeader header;
  InputBuffer in;
  OutputBuffer out;
  TerminalOutput terminal;        // the console and printer sinks write through it
  WorkArea work;
  // The message channel and the output buffer write to env.stdout_fd.
  // The work area's string tables start zeroed: damaged data may make a
  // decoder read table entries that no member has written yet. The rest of
  // the area is always written before it is read, and is left untouched so
  // that a run does not pay for pages it never uses.
  explicit RunContext(SysEnv& env);
};

// A run over an archive held in memory (tests, benchmarks, fuzzing): the
// archive's bytes become the input and `path` its name in messages; the
// output block must stay alive as long as the run.
void start_memory_archive(RunContext& ctx, const std::uint8_t* bytes, std::size_t size, const std::string& path);

}  // namespace quillex
