/*
 * Drives the handling of an archive's members: reading the next header, choosing a sink, asking
 * about existing files, decoding, and checking the result. next_member fills ctx.header, and
 * process_entry then works on that header and the shared output buffer. Whatever path
 * process_entry takes, the member's data must be either decoded or skipped, or the next header
 * would be read from the wrong place. Errors in one member are counted and the run goes on, while
 * fatal ends it.
 */
#include "entry/process.h"

#include <cstring>
#include <iterator>

#include "archive/reader.h"
#include "decode/expand.h"
#include "entry/context.h"
#include "entry/disk_name.h"
#include "entry/listing.h"

namespace quillex {

namespace {

// Indexed by the method byte; the first two slots have no word, so method_expandable must have
// accepted the method before a lookup.
constexpr const char* ACTION_WORDS[] = {
    nullptr,         nullptr,         " Extracting: ", " un-Packing: ", "unSqueezing: ",
    "uncrunching: ", "uncrunching: ", "uncrunching: ", "unCrunching: ", "unSquashing: ",
};
static_assert(std::size(ACTION_WORDS) == METHOD_SQUASHED + 1, "a progress word for every method up to the last one expanded");

// Messages written before a long decode reach the screen before it starts;
// smaller members share one write with the lines around them.
constexpr std::uint32_t FLUSH_BEFORE_DECODE = 256 * 1024;

constexpr int TEST_NAME_COLUMNS = 14;
// Printed text with nowhere to go ends the run rather than vanish.
constexpr std::string_view NO_PRINTER = "No printer: descriptor 4 is closed and lp cannot be run";
constexpr std::uint8_t FORM_FEED = 0x0C;

void member_error(RunContext& ctx) {
  ++ctx.arc.error_count;
  ctx.state.exit_code = 1;
}

bool ask_overwrite(RunContext& ctx, const std::string& target) {
  Messages& m = ctx.msg;
  put_text(m, "Warning!  file ");
  put_name(m, target);
  put_text(m, " already exists!  overwrite (y/n)? ");
  flush_messages(m);
  int answer;
  for (;;) {
    int key = sys_read_key(ctx.sys);
    // Without this, the end of input would match neither letter and the loop would never finish.
    if (key == KEY_END) key = 'n';  // nobody left to answer: keep the file
    // Setting bit 0x20 folds upper case to lower: 'Y' (0x59) becomes 'y' (0x79). Other keys are
    // ignored and read again.
    answer = key | 0x20;
    if (answer == 'y' || answer == 'n') break;
  }
  put_char(m, static_cast<char>(answer));
  put_newline(m);
  if (answer == 'n') {
    put_name(m, target);
    put_line(m, " not extracted.");
    return false;
  }
  return true;
}

void report_disk_calls(Messages& m, OutputBuffer& out, const char* name) {
  static constexpr struct {
    unsigned flag;
    const char* word;
  } KINDS[] = {{DISK_CALL_BIOS, "BIOS"}, {DISK_CALL_DOS, "DOS"}};
  for (const auto& kind : KINDS) {
    if (!(out.disk_call_flags & kind.flag)) continue;
    put_text(m, WARNING_PREFIX);
    put_name(m, name);
    put_text(m, " appears to use ");
    put_pair_line(m, kind.word, " direct disk calls!!");
    // Cleared once reported, so the same finding is not printed again for a later member.
    out.disk_call_flags &= ~kind.flag;
  }
}

void wait_any_key_after_member(RunContext& ctx) {
  Messages& m = ctx.msg;
  put_text(m, "End Of File: Press any key to continue");
  flush_messages(m);
  (void)sys_read_key(ctx.sys);
  put_char(m, '\r');
  // The prompt is 38 characters long; it is blanked out and the cursor returns to the start of the
  // line.
  put_spaces(m, 38);
  put_char(m, '\r');
}

}  // namespace

// Compares the stored name, not the disk name; process_entry relies on the two being "", "." or
// ".." together.
bool unsafe_member_name(const char* name) {
  return name[0] == 0 || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// True means ctx.header holds a member to process. False ends the archive, with totals only when
// its end marker was found; a missing marker counts as an error instead.
bool next_member(RunContext& ctx) {
  switch (read_next_header(ctx.in, ctx.arc.cursor, ctx.header)) {
    case HeaderStatus::member:
      return true;
    case HeaderStatus::end_marker:
      list_totals(ctx);
      return false;
    case HeaderStatus::no_end_marker:
      report(ctx.msg, ctx.arc.path, " - error in archive.");
      member_error(ctx);
      return false;
    case HeaderStatus::cut_header:
      break;
  }
  // Reached for a cut header only. fatal does not return, which is why no return follows.
  fatal(ctx.msg, EXIT_BAD_ARCHIVE, ctx.arc.path, " - error in archive.");
}

void show_archive_comment(RunContext& ctx) {
  std::string comment;
  switch (read_archive_comment(ctx.in, ctx.arc.cursor, ctx.arc.size, comment)) {
    case CommentStatus::found:
      put_text(ctx.msg, " - ");
      put_text(ctx.msg, comment);
      break;
    case CommentStatus::none:
      break;
    case CommentStatus::cannot_seek:
      fatal(ctx.msg, EXIT_CANT_OPEN, "Can't open archive: ", ctx.arc.path);
  }
  put_newline(ctx.msg);
}

void skip_member(RunContext& ctx) {
  if (!skip_entry_data(ctx.in, ctx.arc.cursor)) fatal(ctx.msg, EXIT_CANT_OPEN, "Can't open archive: ", ctx.arc.path);
}

// Decodes the current member into the prepared sink. True means the output is to be finished by
// the caller, even after a CRC mismatch; false means the member has already been dealt with here.
bool expand_entry(RunContext& ctx) {
  OutputBuffer& out = ctx.out;
  const ArcEntryHeader& h = ctx.header;
  Messages& m = ctx.msg;
  const char* password = ctx.opt.has_password ? ctx.opt.password : nullptr;
  switch (expand_member(ctx.in, out, ctx.work, h.method, h.compressed_size, password)) {
    // Statuses for damaged data join done on purpose: whatever was produced goes on to the CRC
    // check below, which reports a mismatch.
    case DecodeStatus::done:
    case DecodeStatus::unknown_method:  // refused before the target was made
    case DecodeStatus::bad_width:       // the family codecs' endings: the method byte never names one
    case DecodeStatus::bad_data:
    case DecodeStatus::cut_short:
    case DecodeStatus::too_long:
      break;
    case DecodeStatus::bad_tree:
      report(m, h.name, " has an invalid decode tree.");
      // The cursor must still move past this member's data, and the target file already created is
      // discarded, before the run goes on to the next member.
      skip_member(ctx);
      if (out.sink.kind == SinkKind::file) discard_target(out);
      member_error(ctx);
      return false;
    case DecodeStatus::cannot_seek:  // expand_member never gives it
      fatal(m, EXIT_CANT_OPEN, "Can't open archive: ", ctx.arc.path);
    case DecodeStatus::cut_tree:
      fatal(m, EXIT_BAD_ARCHIVE, ctx.arc.path, " - error in archive.");
    case DecodeStatus::table_overflow:
      fatal(m, EXIT_TABLE_OVERFLOW, "Internal table overflow", "");
    case DecodeStatus::sink_stopped:
      // The sink refusing data means something different per mode: no printer to write to, or
      // otherwise a full disk.
      if (ctx.opt.output_mode == OutputMode::printer) fatal(m, EXIT_MEMBER_ERROR, NO_PRINTER, "");
      fatal(m, EXIT_DISK_FULL, "Disk full file: ", out.sink.target_path);
  }
  // A mismatch warns and counts an error but keeps the output, so an extracted file stays on disk
  // with its date set.
  if (out.member_crc != h.crc) {
    put_text(m, WARNING_PREFIX);
    put_name(m, h.name);
    put_line(m, " fails CRC check.");
    member_error(ctx);
  } else if (ctx.opt.test_only) {
    put_line(m, "Ok");
  }
  report_disk_calls(m, out, h.name);
  return true;
}

void process_entry(RunContext& ctx) {
  RunOptions& opt = ctx.opt;
  ArcEntryHeader& h = ctx.header;
  Messages& m = ctx.msg;
  OutputBuffer& out = ctx.out;
  Sink& sink = out.sink;
  // Set before any check, so a member that is later skipped or refused still counts as selected.
  ctx.state.selected_any = true;

  // Drops any handle value left from the previous member, since the sink is shared between calls.
  sink.handle = -1;
  switch (opt.output_mode) {
    case OutputMode::console:
      // Paging starts afresh for each member, so a skip chosen in one does not carry over to the
      // next.
      ctx.terminal.pager = PagerState{};
      ctx.terminal.pager.line = 2;  // the progress line and the blank line after it
      ctx.terminal.paged = opt.page_console;
      use_console_sink(sink, ctx.terminal);
      sink.target_path = std::string("<to console> ") + h.name;
      break;
    case OutputMode::printer:
      use_printer_sink(sink, ctx.terminal);
      sink.target_path = std::string("<to printer> ") + h.name;
      break;
    case OutputMode::listing:
      list_entry(ctx);
      skip_member(ctx);
      return;
    case OutputMode::file:
      sink.kind = opt.test_only ? SinkKind::null : SinkKind::file;
      if (opt.test_only) {
        sink.target_path = h.name;
      } else {
        // Sized for a name that fills the whole header field; strnlen keeps the read inside that
        // field even without a terminating zero.
        char disk_name[disk_name_room(NAME_FIELD_SIZE)];
        member_disk_name(h.name, strnlen(h.name, NAME_FIELD_SIZE), disk_name);
        sink.target_path = opt.target_dir + disk_name;
      }
      break;
  }

  // Has to come before the target is looked up or created and before ACTION_WORDS is indexed, so
  // an unknown method touches no file.
  if (!method_expandable(h.method)) {
    report(m, "Unknown compression method for: ", sink.target_path);
    member_error(ctx);
    skip_member(ctx);
    return;
  }

  const bool to_file = sink.kind == SinkKind::file;
  // A name from the archive must not reach outside the target directory:
  // such a target is never looked at, and fails like a create that fails.
  // (The disk name holds no separator, and is empty, "." or ".." exactly
  // when the stored name is.)
  const bool refused = to_file && unsafe_member_name(h.name);

  std::uint16_t file_date, file_time;
  if (to_file && !refused && sys_target_exists(sink.target_path, file_date, file_time)) {
    // Takes precedence over replace_existing and the question: an older file is replaced without
    // asking, and one of the same age or newer is kept silently.
    if (opt.newer_only) {
      // The packed date has the year in its top bits, then month and day, so plain integers sort
      // by time: 2 January 1990 is 5154 and 31 December 1989 is 5023. The time decides only when
      // the dates are equal.
      const bool member_newer = h.date != file_date ? h.date > file_date : h.time > file_time;
      if (!member_newer) {
        skip_member(ctx);
        return;
      }
    } else if (!opt.replace_existing && !ask_overwrite(ctx, sink.target_path)) {
      skip_member(ctx);
      return;
    }
  }

  if (opt.test_only) {
    put_text(m, "Testing: ");
    put_name(m, sink.target_path);
    // Pads the name to a fixed column so the "Ok" verdicts line up: 8 characters get 6 spaces.
    put_spaces(m, TEST_NAME_COLUMNS - static_cast<int>(sink.target_path.size()));
    // Changed only after the real name was printed; later messages that use the target path show
    // this one.
    sink.target_path = "NUL";
  } else {
    put_text(m, ACTION_WORDS[h.method]);
    put_name(m, sink.target_path);
    put_newline(m);
  }
  if (opt.output_mode == OutputMode::console) put_newline(m);

  if (to_file) {
    // A refused name short-circuits the test, so sys_create is never called with it.
    if (refused || sys_create(sink.target_path, sink.handle) != 0) {
      sink.handle = -1;
      report(m, "Can't create: ", sink.target_path);
      // Sets the exit code without raising the archive's error count, unlike member_error.
      ctx.state.exit_code = 1;
      skip_member(ctx);
      return;
    }
  }
  if (h.compressed_size >= FLUSH_BEFORE_DECODE) flush_messages(m);

  // On false the member's data is already skipped and its target discarded, so the finishing steps
  // below must not run.
  if (!expand_entry(ctx)) return;

  switch (opt.output_mode) {
    case OutputMode::printer:
      if (!opt.raw_printer) {
        static constexpr std::uint8_t EJECT[2] = {FORM_FEED, '\r'};
        if (!print_bytes(ctx.sys, &EJECT[0], 1) || !print_bytes(ctx.sys, &EJECT[1], 1))
          fatal(m, EXIT_MEMBER_ERROR, NO_PRINTER, "");
      }
      break;
    case OutputMode::file:
      if (sink.kind == SinkKind::file) {
        // Goes through the open handle, so it has to come before the close, and after the last
        // write so that writing does not change the date again.
        sys_set_file_time(sink.handle, h.date, h.time);
        sys_close(sink.handle);
        sink.handle = -1;
      }
      break;
    case OutputMode::console: {
      const PagerState& pager = ctx.terminal.pager;
      put_newline(m);
      if (opt.page_console && !pager.skipping && (pager.column != 0 || pager.line != 0))
        wait_any_key_after_member(ctx);
      break;
    }
    case OutputMode::listing:
      break;
  }
}

}  // namespace quillex
