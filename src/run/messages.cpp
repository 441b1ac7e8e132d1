/*
 * Collects the program's output in two buffers, one for message text and one for console
 * characters, and holds the fixed screens. The put functions and console_char go through one
 * append routine, which keeps the two streams in order and writes a buffer out when it is full.
 * Text may therefore stay in memory until flush_messages runs, so the functions that end the run
 * flush first and then throw FatalExit with the exit code.
 */
#include "run/messages.h"

#include <algorithm>
#include <cstring>

#include "output/output.h"
#include "sys/sys.h"

namespace {

// QUILLEX_VERSION comes from the build (the project's version in
// CMakeLists.txt), as does the Debian package's.
constexpr std::string_view BANNER =
    "QUILLEX  Archive Extract Utility  Version " QUILLEX_VERSION "  (2026-12-15)\r\n"
    "Copyright (c) 2026 the Quillex developers.  QUILLEX/h for help\r\n";

// The limits quoted here are plain text, while the command line parser takes its own from
// MAX_FILE_SPECS and PATTERN_MAX; a change there needs this screen edited as well.
constexpr std::string_view USAGE_SCREEN =
    "\r\n"
    "Usage:  quillex [-Q] [-option] archive [pattern | @listfile | directory] ...\r\n"
    "        quillex -h | -L | -zz\r\n"
    "\r\n"
    "  archive    the archive(s) to read; \".ARC\" is added when the name has no\r\n"
    "             extension, and the name is found whatever its case.  Quote\r\n"
    "             wildcards ('*.arc'), or the shell expands them first.\r\n"
    "  pattern    members to handle: up to 240, 12 characters each, '*' and '?'\r\n"
    "             allowed, case ignored; quote them too.  Default: every member.\r\n"
    "  @listfile  a file of patterns separated by spaces or line ends\r\n"
    "  directory  where extracted files go: an argument with '/' or ':', or an\r\n"
    "             existing directory\r\n"
    "\r\n"
    "Options (one argument; letters may be upper or lower case):\r\n"
    "  -E, -X     extract members to files, asking before overwriting (default)\r\n"
    "  -R         extract, replacing existing files without asking\r\n"
    "  -N         extract only members newer than the existing files\r\n"
    "  -T         test: expand members, check their CRC, write nothing\r\n"
    "  -C, -CM    show members on the console; CM pages them\r\n"
    "  -P, -PA, -PB  print members on descriptor 4, else through lp;\r\n"
    "             PA in cooked mode, PB in raw mode without page ejects\r\n"
    "  -V, -VV    list members; VV shows which archiver made each one\r\n"
    "  -B...      also scan expanded members for direct disk calls (-BT)\r\n"
    "  -...Gpass  de-garble members with password pass (-TGSECRET)\r\n"
    "  -L         show information about this program\r\n"
    "  -h         show this screen\r\n"
    "  -Q         (first argument, exactly -Q) write no messages at all\r\n"
    "  -zz        (first argument) write nothing and end with exit status 36\r\n"
    "\r\n"
    "Examples:  quillex -V games               list GAMES.ARC or games.arc\r\n"
    "           quillex -R 'old/*.arc' out/    extract every archive into out/\r\n"
    "           quillex -T backup '*.TXT'      test the .TXT members of BACKUP\r\n";

// The exit codes are spelled out by hand, so they have to be kept in step with the codes carried
// by FatalExit.
constexpr std::string_view INFO_SCREEN =
    "\r\n"
    "QUILLEX extracts, tests, shows, prints and lists the members of ARC\r\n"
    "archives: stored, packed, squeezed, crunched (old and new) and squashed\r\n"
    "members, with CRC-16 checks and password de-garbling.  Type quillex -h\r\n"
    "for the command line.\r\n"
    "\r\n"
    "Exit codes:  0 all well         1 a member error, or nothing selected\r\n"
    "             2 out of memory    3 no archive found   4 archive unreadable\r\n"
    "             5 archive damaged inside a header        6 table overflow\r\n"
    "             7 disk full        8 list file unreadable\r\n"
    "            36 -zz given                      128+n ended by signal n\r\n";

// Adjacent literals are joined at compile time, so QUILLEX_VERSION has to be a string literal,
// quotes included.
constexpr std::string_view VERSION_LINE = "quillex " QUILLEX_VERSION "\r\n";

constexpr std::string_view CLOSING_TEXT =
    "\r\n"
    "See the manual page (man quillex) for every option and message.\r\n";

// Empties the buffer in either case: a discarding buffer drops its bytes, any other hands them to
// the console writer with its own handle and character setting.
void write_out(WriteBuffer& w) {
  if (w.length && !w.discard) write_console(w.handle, w.cp437_as_utf8, w.bytes, w.length);
  w.length = 0;
}

// Order across the two buffers: whichever is written to, the other one is
// emptied first, so bytes reach descriptor 1 in the order they were made.
void append(WriteBuffer& to, WriteBuffer& other, const void* data, std::size_t n) {
  // A discarded write leaves the other buffer alone, as it adds nothing that would need ordering.
  if (to.discard) return;
  if (other.length) write_out(other);
  const auto* at = static_cast<const std::uint8_t*>(data);
  while (n) {
    // The size comes from sizeof, so `bytes` has to stay an array. A full buffer is written only
    // when more data arrives: with 10 bytes free and 25 to add, 10 are copied, the buffer is
    // written out, and the other 15 start it afresh, if it holds that many.
    if (to.length == sizeof to.bytes) write_out(to);
    std::size_t room = std::min(n, sizeof to.bytes - to.length);
    std::memcpy(to.bytes + to.length, at, room);
    to.length += room;
    at += room;
    n -= room;
  }
}

}  // namespace

void put_text(Messages& m, std::string_view text) { append(m.text, m.console, text.data(), text.size()); }
void put_char(Messages& m, char c) { append(m.text, m.console, &c, 1); }
void put_newline(Messages& m) { put_text(m, "\r\n"); }
void put_line(Messages& m, std::string_view text) {
  put_text(m, text);
  put_newline(m);
}
void put_pair_line(Messages& m, std::string_view first, std::string_view second) {
  put_text(m, first);
  put_text(m, second);
  put_newline(m);
}
// Zero or a negative count writes nothing, so callers may pass a column difference as it is. A
// wide gap goes out in several pieces.
void put_spaces(Messages& m, int n) {
  static constexpr char SPACES[] = "                                                                ";
  while (n > 0) {
    // The 1 leaves out the literal's terminating zero, which must not reach the output.
    int k = std::min<int>(n, sizeof SPACES - 1);
    put_text(m, std::string_view(SPACES, static_cast<std::size_t>(k)));
    n -= k;
  }
}
// Uses the console buffer, so these characters still appear after use_null_channel has silenced
// the text.
void console_char(Messages& m, std::uint8_t c) { append(m.console, m.text, &c, 1); }

// The order of the two calls does not matter: append empties one buffer before it fills the other,
// so at most one holds bytes.
void flush_messages(Messages& m) {
  write_out(m.text);
  write_out(m.console);
}

// Only queues the line; it shows once the buffer fills, the console buffer is used or a flush
// follows.
void report(Messages& m, std::string_view first, std::string_view second) {
  put_text(m, MESSAGE_PREFIX);
  put_pair_line(m, first, second);
}

// Does not return. The leading newline ends a line that may be half written, and the flush puts
// the message out before the exception leaves. With the text discarded nothing is shown, but the
// code is still thrown.
void fatal(Messages& m, int code, std::string_view first, std::string_view second) {
  put_newline(m);
  report(m, first, second);
  flush_messages(m);
  throw FatalExit{code};
}

void use_null_channel(Messages& m) {
  // Text queued so far must go out first; once discard is set, write_out would drop it.
  flush_messages(m);
  m.text.discard = true;
}

void print_banner(Messages& m) { put_text(m, BANNER); }

// Shows the same text as print_help_and_exit but ends the run with an error code, as this is the
// answer to a wrong command line.
void print_usage_and_exit(Messages& m) {
  put_text(m, USAGE_SCREEN);
  put_text(m, CLOSING_TEXT);
  flush_messages(m);
  throw FatalExit{EXIT_MEMBER_ERROR};
}

// Ends with code 0, since help that was asked for is no error.
void print_help_and_exit(Messages& m) {
  put_text(m, USAGE_SCREEN);
  put_text(m, CLOSING_TEXT);
  flush_messages(m);
  throw FatalExit{0};
}

void print_version_line(Messages& m) { put_text(m, VERSION_LINE); }

// Throws as well, and with the member error code rather than 0.
void print_info_and_exit(Messages& m) {
  put_text(m, INFO_SCREEN);
  put_text(m, CLOSING_TEXT);
  flush_messages(m);
  throw FatalExit{EXIT_MEMBER_ERROR};
}
