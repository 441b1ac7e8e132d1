/*
 * Holds the fixed texts of the DOS-style command line and prints them through the message buffer.
 * The banner and the version line are only queued and control returns to the caller. The usage,
 * help and information screens add a common closing text, flush, and end the run by throwing
 * FatalExit, so whoever calls them needs no code for what comes after.
 */
#include "run/screens.h"

#include "terminal/messages.h"

namespace quillex {

namespace {

// QUILLEX_VERSION comes from the build (the project's version in
// CMakeLists.txt), as does the Debian package's.
constexpr std::string_view BANNER =
    "QUILLEX  Archive Extract Utility  Version " QUILLEX_VERSION "  (2026-12-15)\r\n"
    "Copyright (c) 2026 the Quillex developers.  QUILLEX/h for help\r\n";

// Lines end in "\r\n", the same ending that put_newline writes. The letters listed here are
// matched by hand with those the option parser accepts, so a new option has to be added in both
// places.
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

// The table of exit codes is plain text and does not follow the EXIT_ constants; change them
// together.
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

constexpr std::string_view VERSION_LINE = "quillex " QUILLEX_VERSION "\r\n";

// Starts with an empty line to set it apart from the screen printed before it.
constexpr std::string_view CLOSING_TEXT =
    "\r\n"
    "See the manual page (man quillex) for every option and message.\r\n";

}  // namespace

void print_banner(Messages& m) { put_text(m, BANNER); }

// The option parser calls this for a letter without meaning, a password of the wrong length or a
// missing archive name, and then goes on as if those cases were excluded. It must therefore keep
// throwing.
void print_usage_and_exit(Messages& m) {
  put_text(m, USAGE_SCREEN);
  put_text(m, CLOSING_TEXT);
  // Without the flush the screen could still be in the buffer when the exception leaves.
  flush_messages(m);
  throw FatalExit{EXIT_MEMBER_ERROR};
}

// Differs from the usage error only in its code: 0, because the screen was requested.
void print_help_and_exit(Messages& m) {
  put_text(m, USAGE_SCREEN);
  put_text(m, CLOSING_TEXT);
  flush_messages(m);
  throw FatalExit{0};
}

// Does not flush, so the caller has to do so before the process ends.
void print_version_line(Messages& m) { put_text(m, VERSION_LINE); }

// The option parser has no break after this call for the letter L; if it returned, control would
// run on into the case for N.
void print_info_and_exit(Messages& m) {
  put_text(m, INFO_SCREEN);
  put_text(m, CLOSING_TEXT);
  flush_messages(m);
  throw FatalExit{EXIT_MEMBER_ERROR};
}

}  // namespace quillex
