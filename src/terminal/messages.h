// The message channel of the run. Every line the program shows goes through these
// primitives. Lines are built piece by piece with CR LF ends, so a later
// step may continue an open line (the title line, the "Testing: " line).
//
// Bytes are gathered in memory and written in larger pieces; the order of
// everything that reaches descriptor 1 is kept because the message text and
// the paged console text flush each other before adding to their own
// buffer, and nothing is held back while the program waits for a key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quillex {

struct SysEnv;

inline constexpr std::string_view MESSAGE_PREFIX = "VELDRIX: ";
inline constexpr std::string_view WARNING_PREFIX = "VELDRIX:  Warning!  file ";

struct WriteBuffer {
  int handle = 1;
  bool discard = false;        // the null device: bytes are dropped unwritten
  bool cp437_as_utf8 = false;  // a UTF-8 terminal: see write_console below
  bool terminal = false;       // a terminal: put_name shows control bytes as '?'
  std::size_t length = 0;
  std::uint8_t bytes[4096];
};

struct Messages {
  WriteBuffer text;            // the message channel (descriptor 1, or the null device after -Q)
  WriteBuffer console;         // paged member text, always descriptor 1
  SysEnv* sys = nullptr;
};

// The run's ending: fatal errors, the screens and -zz throw it; the run
// driver catches it, puts the printer back and returns the code. Only the
// program's own layers (terminal, entry and run) end a run; the archive
// reader, the decoders and the library return statuses instead.
struct FatalExit {
  int code;
};

void put_text(Messages& m, std::string_view text);
void put_char(Messages& m, char c);
void put_newline(Messages& m);
void put_line(Messages& m, std::string_view text);
void put_pair_line(Messages& m, std::string_view first, std::string_view second);
// A member's name (or the path made of it): as it is, but on a terminal with
// each control byte (0x00 to 0x1F, 0x7F) shown as '?', so that a name cannot
// move the cursor, clear the screen or set the window's title. One byte for
// one, so columns stay where they were.
void put_name(Messages& m, std::string_view name);
void put_spaces(Messages& m, int n);
void console_char(Messages& m, std::uint8_t c);
void flush_messages(Messages& m);
// One message line: its parts are names and paths or fixed text, so they go
// out as put_name writes them (control bytes as '?' on a terminal only).
void report(Messages& m, std::string_view first, std::string_view second);
[[noreturn]] void fatal(Messages& m, int code, std::string_view first, std::string_view second);
void use_null_channel(Messages& m);

// Writes console text to `handle` (descriptor 1): as it is, or, when the
// console is a UTF-8 terminal, with each byte from 0x80 up as its code page
// 437 character (see output/cp437.h).
void write_console(int handle, bool cp437_as_utf8, const std::uint8_t* bytes, std::size_t count);

// Exit codes of the run.
inline constexpr int EXIT_MEMBER_ERROR = 1;
inline constexpr int EXIT_NO_MEMORY = 2;
inline constexpr int EXIT_NOT_FOUND = 3;
inline constexpr int EXIT_CANT_OPEN = 4;
inline constexpr int EXIT_BAD_ARCHIVE = 5;
inline constexpr int EXIT_TABLE_OVERFLOW = 6;
inline constexpr int EXIT_DISK_FULL = 7;
inline constexpr int EXIT_LIST_FILE = 8;
inline constexpr int EXIT_ZZ = 36;

}  // namespace quillex
