/*
 * Reads the DOS-style command line into ctx.opt and ctx.specs. One option argument may come first,
 * then the archive name is required, and each argument after it is a list file, a target directory
 * or a member pattern, tried in that order. Patterns from the command line and from list files
 * share one table of MAX_FILE_SPECS slots. Usage errors and list-file failures leave by an
 * exception, so the code after such a call relies on it not returning.
 */
#include "run/options.h"

#include <cstring>

#include "entry/context.h"
#include "entry/match.h"
#include "run/screens.h"

namespace quillex {

namespace {

// strchr also finds the terminating zero, so a zero character would count as a match; the caller's
// range test has already refused it.
bool letter_without_meaning(char c) { return std::strchr("DFHIJKMOQSUW", c) != nullptr; }

void forward_slashes(std::string& text) {
  for (char& c : text)
    if (c == '\\') c = '/';
}

// Starts from the saved value each time and clears the raw bit before setting it, so the result
// does not depend on an earlier call. Only the low byte is kept.
void set_printer_raw(RunContext& ctx, unsigned saved, bool raw) {
  unsigned value = saved & ~DEVINFO_RAW & 0xFF;
  if (raw) value |= DEVINFO_RAW;
  sys_set_device_info(ctx.sys, value);
}

// Changes `arg` in place: it is made upper case, password included. One letter is taken, except
// that B lets another follow. "-BT" sets scan_disk_calls at index 1, goes round again for T, and
// stops.
void parse_option_argument(RunContext& ctx, char* arg, unsigned saved_printer_info) {
  RunOptions& opt = ctx.opt;
  text_upper(arg);
  std::size_t k = 1;
  for (;;) {
    const char c = arg[k];
    if (c < 'B' || c > 'X' || letter_without_meaning(c)) print_usage_and_exit(ctx.msg);
    // A password without a command letter, as in "-GSECRET", leaves k on the G for the test after
    // the loop.
    if (c == 'G') break;
    ++k;
    switch (c) {
      case 'B':
        opt.scan_disk_calls = true;
        break;
      case 'C':
        opt.output_mode = OutputMode::console;
        opt.replace_existing = true;
        if (arg[k] == 'M') {
          opt.page_console = true;
          ++k;
        }
        break;
      case 'L':
        // No break is needed, as this call throws.
        print_info_and_exit(ctx.msg);
      case 'N':
        opt.newer_only = true;
        break;
      case 'P':
        opt.output_mode = OutputMode::printer;
        opt.replace_existing = true;
        if (arg[k] == 'A') {
          set_printer_raw(ctx, saved_printer_info, false);
          ++k;
        } else if (arg[k] == 'B') {
          opt.raw_printer = true;
          set_printer_raw(ctx, saved_printer_info, true);
          ++k;
        }
        break;
      case 'R':
        opt.replace_existing = true;
        break;
      case 'T':
        opt.test_only = true;
        break;
      case 'V':
        opt.output_mode = OutputMode::listing;
        opt.replace_existing = true;
        if (arg[k] == 'V') {
          opt.verbose_view = true;
          ++k;
        }
        break;
      default:  // E and X: writing files is the default
        break;
    }
    if (c != 'B' || arg[k] == 0) break;
  }
  if (arg[k] == 'G') {
    // For "-TGSECRET" k is 2, so the password starts at index 3. An empty one, or one longer than
    // PASSWORD_MAX, ends in the usage screen.
    char* password = arg + k + 1;
    std::size_t length = std::strlen(password);
    if (length == 0 || length > PASSWORD_MAX) print_usage_and_exit(ctx.msg);
    // Has to come before the fill below, which destroys the characters it reads.
    expand_password(ctx, password);
    // The password does not stay readable in the process's command line.
    std::memset(password, '*', length);
  }
}

}  // namespace

void expand_password(RunContext& ctx, const char* password) {
  prepare_password(password, ctx.opt.password);
  ctx.opt.has_password = true;
}

// The caller must have checked that a slot is free. Text past PATTERN_MAX is cut off, and the copy
// is made upper case, so "*.txt" is stored as "*.TXT". The pattern "*.*" takes a slot and sets
// all_files too.
void add_file_spec(RunContext& ctx, const char* pattern) {
  FileSpecList& specs = ctx.specs;
  char* slot = specs.slots[specs.count];
  std::size_t n = strnlen(pattern, PATTERN_MAX);
  std::memcpy(slot, pattern, n);
  slot[n] = 0;
  ++specs.count;
  text_upper(slot);
  if (std::strcmp(slot, "*.*") == 0) specs.all_files = true;
}

void read_list_file(RunContext& ctx, const std::string& name) {
  int handle;
  if (sys_open_read(name, handle) != 0) fatal(ctx.msg, EXIT_LIST_FILE, "Can't open list file: ", name);
  // A list file that cannot seek (a pipe, a FIFO) is read forward, as far
  // as a list file may go.
  std::uint64_t size = LIST_FILE_MAX;
  std::uint64_t start = 0;
  // The first seek may have changed `size` before the second one fails, so it is set back to the
  // limit.
  if (sys_seek(handle, 0, SeekOrigin::end, size) != 0 || sys_seek(handle, 0, SeekOrigin::start, start) != 0)
    size = LIST_FILE_MAX;
  const std::size_t n = size < LIST_FILE_MAX ? static_cast<std::size_t>(size) : LIST_FILE_MAX;
  // Rounds up to whole 16-byte paragraphs: 33 bytes give 48 / 16 = 3.
  const std::size_t paragraphs = (n + 15) / 16;
  std::uint8_t* words = nullptr;
  if (sys_alloc_paragraphs(ctx.sys, paragraphs, words) != 0) {
    // Close before fatal, which throws and would leave the handle open.
    sys_close(handle);
    fatal(ctx.msg, EXIT_NO_MEMORY, "Insufficent memory for list file: ", name);
  }
  // The read may give fewer bytes than asked for, so the scan below is bounded by `got`, not `n`.
  const std::size_t got = sys_read(handle, words, n);
  sys_close(handle);
  // The byte 0x1A, the DOS end-of-file mark, only separates words here; text after it is still
  // read.
  auto terminator = [](std::uint8_t c) { return c == '\r' || c == '\n' || c == 0x1A || c == ' '; };
  std::size_t i = 0;
  char word[PATTERN_MAX + 1];
  while (i < got) {
    while (i < got && terminator(words[i])) ++i;
    if (i == got) break;
    std::size_t begin = i;
    while (i < got && !terminator(words[i])) ++i;
    // Once the table is full, further words are passed over without a message.
    if (ctx.specs.count < MAX_FILE_SPECS) {
      // A zero byte inside a word ends it, as the slot is a zero-terminated text.
      std::size_t n_word = std::min<std::size_t>(i - begin, PATTERN_MAX);
      std::memcpy(word, words + begin, n_word);
      word[n_word] = 0;
      add_file_spec(ctx, word);
    }
  }
  sys_free_paragraphs(ctx.sys, words, paragraphs);
}

// A '/' or ':' decides by itself, without asking whether the directory exists; a bare name has to
// be an existing directory. A later directory replaces an earlier one.
bool take_target_directory(RunContext& ctx, const std::string& argument) {
  bool is_directory = argument.find_first_of(":/") != std::string::npos;
  unsigned attributes = 0;
  if (!is_directory && sys_get_attributes(argument, attributes) == 0 && (attributes & ATTR_DIRECTORY))
    is_directory = true;
  if (!is_directory) return false;
  ctx.opt.target_dir = argument;
  const char last = argument.empty() ? 0 : argument.back();
  // Leaves target_dir ready for a file name to be appended: "out" becomes "out/", while "C:" stays
  // as it is.
  if (last != '/' && last != ':') ctx.opt.target_dir += '/';
  return true;
}

void parse_command_line(RunContext& ctx, int argc, char** argv, int first, unsigned saved_printer_info) {
  RunOptions& opt = ctx.opt;
  opt.switch_char = sys_switch_char();
  int i = first;
  // Only this first position can hold options; a later argument starting with '-' is an archive
  // name or a pattern.
  if (i < argc && (argv[i][0] == '-' || argv[i][0] == opt.switch_char)) {
    parse_option_argument(ctx, argv[i], saved_printer_info);
    ++i;
  }
  if (i >= argc) print_usage_and_exit(ctx.msg);

  opt.archive_spec = argv[i++];
  forward_slashes(opt.archive_spec);
  const std::size_t separator = opt.archive_spec.find_last_of("/:");
  // Looks for the dot in the last path part only. In "v1.2/games" the separator is at 4 and the
  // name starts at 5, so the dot in the directory does not count and ".ARC" is added.
  const std::size_t name_start = separator == std::string::npos ? 0 : separator + 1;
  if (opt.archive_spec.find('.', name_start) == std::string::npos) opt.archive_spec += ".ARC";

  for (; i < argc; ++i) {
    if (argv[i][0] == '@') {
      read_list_file(ctx, argv[i] + 1);
      continue;
    }
    std::string argument = argv[i];
    forward_slashes(argument);
    // The directory test comes first, so a target directory is still accepted when the pattern
    // table is full.
    if (!take_target_directory(ctx, argument) && ctx.specs.count < MAX_FILE_SPECS)
      add_file_spec(ctx, argument.c_str());
  }
}

}  // namespace quillex
