#include "entry/process.h"

#include <cstring>

#include "archive/reader.h"
#include "entry/disk_name.h"
#include "entry/listing.h"
#include "run/context.h"

namespace {

constexpr const char* ACTION_WORDS[] = {
    nullptr,         nullptr,         " Extracting: ", " un-Packing: ", "unSqueezing: ",
    "uncrunching: ", "uncrunching: ", "uncrunching: ", "unCrunching: ", "unSquashing: ",
};

// Messages written before a long decode reach the screen before it starts;
// smaller members share one write with the lines around them.
constexpr std::uint32_t FLUSH_BEFORE_DECODE = 256 * 1024;

constexpr int TEST_NAME_COLUMNS = 14;
constexpr std::uint8_t FORM_FEED = 0x0C;

void member_error(RunContext& ctx) {
  ++ctx.arc.error_count;
  ctx.state.exit_code = 1;
}

bool ask_overwrite(RunContext& ctx, const std::string& target) {
  Messages& m = ctx.msg;
  put_text(m, "Warning!  file ");
  put_text(m, target);
  put_text(m, " already exists!  overwrite (y/n)? ");
  flush_messages(m);
  int answer;
  for (;;) {
    int key = sys_read_key(ctx.sys);
    if (key == KEY_END) key = 'n';  // nobody left to answer: keep the file
    answer = key | 0x20;
    if (answer == 'y' || answer == 'n') break;
  }
  put_char(m, static_cast<char>(answer));
  put_newline(m);
  if (answer == 'n') {
    put_pair_line(m, target, " not extracted.");
    return false;
  }
  return true;
}

void wait_any_key_after_member(RunContext& ctx) {
  Messages& m = ctx.msg;
  put_text(m, "End Of File: Press any key to continue");
  flush_messages(m);
  (void)sys_read_key(ctx.sys);
  put_char(m, '\r');
  put_spaces(m, 38);
  put_char(m, '\r');
}

}  // namespace

bool unsafe_member_name(const char* name) {
  return name[0] == 0 || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

bool expand_entry(RunContext& ctx) {
  InputBuffer& in = ctx.in;
  OutputBuffer& out = ctx.out;
  const ArcEntryHeader& h = ctx.header;
  out.member_crc = 0;
  out.disk_call_flags = 0;
  in.member_left = h.compressed_size;
  if (h.compressed_size != 0) {
    out.rle_escape = 0;
    reset_output(out, DATA_START);
    if (ctx.opt.has_password) start_garble(in, ctx.opt.password);
    switch (h.method) {
      case METHOD_STORED:
        copy_stored(in, out);
        break;
      case METHOD_PACKED:
        unpack(in, out);
        break;
      case METHOD_SQUEEZED: {
        std::uint8_t count_bytes[2];
        read_header_bytes(ctx, count_bytes, 2, true);
        const unsigned node_count = load_le16(count_bytes);
        if (node_count > SQUEEZE_MAX_NODES) {
          report(ctx.msg, h.name, " has an invalid decode tree.");
          ctx.header.compressed_size -= 2;
          skip_entry_data(ctx);
          if (out.sink.kind == SinkKind::file) discard_target(out);
          member_error(ctx);
          stop_garble(in);
          return false;
        }
        SqueezeTables& t = ctx.work.squeeze;
        t.nodes[0].child[0] = t.nodes[0].child[1] = static_cast<std::int16_t>(SQUEEZE_END_CHILD);
        for (unsigned i = 0; i < node_count; ++i) {
          std::uint8_t node_bytes[4];
          read_header_bytes(ctx, node_bytes, 4, true);
          t.nodes[i].child[0] = static_cast<std::int16_t>(load_le16(node_bytes));
          t.nodes[i].child[1] = static_cast<std::int16_t>(load_le16(node_bytes + 2));
        }
        build_squeeze_lookup(t);
        unsqueeze(in, out, t);
        // The decoder holds one byte of look-ahead that may lie past the
        // member; give it back to the header scan.
        if (in.pos != 0) {
          --in.pos;
          ++in.avail;
          --ctx.arc.next_header_pos;
        }
        break;
      }
      case METHOD_OLD_CRUNCHED:
      case METHOD_OLD_CRUNCHED_RLE:
        if (uncrunch_old(in, out, ctx.work.old_crunch, h.method == METHOD_OLD_CRUNCHED_RLE) ==
            DecodeResult::table_overflow)
          fatal(ctx.msg, EXIT_TABLE_OVERFLOW, "Internal table overflow", "");
        break;
      case METHOD_CRUNCHED:
        reset_output(out, LZW_DATA_START);
        out.threshold -= LZW_THRESHOLD_DROP;
        try {
          expand_dynamic_lzw(in, out, ctx.work.lzw, 12);
        } catch (...) {
          out.threshold += LZW_THRESHOLD_DROP;
          throw;
        }
        out.threshold += LZW_THRESHOLD_DROP;
        break;
      case METHOD_SQUASHED:
        reset_output(out, LZW_DATA_START);
        expand_dynamic_lzw(in, out, ctx.work.lzw, 13);
        break;
      default:
        break;
    }
    flush_output(out);
    stop_garble(in);
  }
  Messages& m = ctx.msg;
  if (out.member_crc != h.crc) {
    put_text(m, WARNING_PREFIX);
    put_pair_line(m, h.name, " fails CRC check.");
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
  ctx.state.selected_any = true;

  sink.paged = false;
  sink.handle = -1;
  switch (opt.output_mode) {
    case OutputMode::console:
      out.pager = PagerState{};
      out.pager.line = 2;  // the progress line and the blank line after it
      sink.kind = SinkKind::console;
      sink.paged = opt.page_console;
      sink.target_path = std::string("<to console> ") + h.name;
      break;
    case OutputMode::printer:
      sink.kind = SinkKind::printer;
      sink.target_path = std::string("<to printer> ") + h.name;
      break;
    case OutputMode::listing:
      list_entry(ctx);
      skip_entry_data(ctx);
      return;
    case OutputMode::file:
      sink.kind = opt.test_only ? SinkKind::null : SinkKind::file;
      if (opt.test_only) {
        sink.target_path = h.name;
      } else {
        char disk_name[disk_name_room(NAME_FIELD_SIZE)];
        member_disk_name(h.name, strnlen(h.name, NAME_FIELD_SIZE), disk_name);
        sink.target_path = opt.target_dir + disk_name;
      }
      break;
  }

  if (h.method > METHOD_SQUASHED || h.method == METHOD_OLD_CRUNCHED_7) {
    report(m, "Unknown compression method for: ", sink.target_path);
    member_error(ctx);
    skip_entry_data(ctx);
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
    if (opt.newer_only) {
      const bool member_newer = h.date != file_date ? h.date > file_date : h.time > file_time;
      if (!member_newer) {
        skip_entry_data(ctx);
        return;
      }
    } else if (!opt.replace_existing && !ask_overwrite(ctx, sink.target_path)) {
      skip_entry_data(ctx);
      return;
    }
  }

  if (opt.test_only) {
    put_text(m, "Testing: ");
    put_text(m, sink.target_path);
    put_spaces(m, TEST_NAME_COLUMNS - static_cast<int>(sink.target_path.size()));
    sink.target_path = "NUL";
  } else {
    put_pair_line(m, ACTION_WORDS[h.method], sink.target_path);
  }
  if (sink.kind == SinkKind::console) put_newline(m);

  if (to_file) {
    if (refused || sys_create(sink.target_path, sink.handle) != 0) {
      sink.handle = -1;
      report(m, "Can't create: ", sink.target_path);
      ctx.state.exit_code = 1;
      skip_entry_data(ctx);
      return;
    }
  }
  if (h.compressed_size >= FLUSH_BEFORE_DECODE) flush_messages(m);

  if (!expand_entry(ctx)) return;

  switch (sink.kind) {
    case SinkKind::printer:
      if (!opt.raw_printer) {
        static constexpr std::uint8_t EJECT[2] = {FORM_FEED, '\r'};
        print_bytes(out, &EJECT[0], 1);
        print_bytes(out, &EJECT[1], 1);
      }
      break;
    case SinkKind::file:
      sys_set_file_time(sink.handle, h.date, h.time);
      sys_close(sink.handle);
      sink.handle = -1;
      break;
    case SinkKind::console:
      put_newline(m);
      if (opt.page_console && !out.pager.skipping && (out.pager.column != 0 || out.pager.line != 0))
        wait_any_key_after_member(ctx);
      break;
    default:
      break;
  }
}
