#include "output/output.h"

#include <cstring>

#include "output/cp437.h"
#include "output/crc16.h"
#include "run/messages.h"
#include "sys/sys.h"

void reset_output(OutputBuffer& out, std::uint32_t offset) {
  out.start = offset;
  out.write = offset;
  out.block[offset - 1] = 0;
}

void discard_target(OutputBuffer& out) {
  if (out.sink.handle >= 0) sys_close(out.sink.handle);
  out.sink.handle = -1;
  sys_delete(out.sink.target_path);
}

void flush_output(OutputBuffer& out) {
  const std::uint32_t count = out.write - out.start;
  out.member_crc = crc16_update(out.member_crc, {out.block + out.start, count});
  if (out.scan_disk_calls) out.disk_call_flags |= scan_for_disk_calls(out.block + out.start - 1, count + 1);
  if (count == 0) return;
  out.block[out.start - 1] = out.block[out.write - 1];
  out.write = out.start;
  const std::uint8_t* bytes = out.block + out.start;
  switch (out.sink.kind) {
    case SinkKind::null:
      return;
    case SinkKind::memory:
      out.sink.captured->insert(out.sink.captured->end(), bytes, bytes + count);
      return;
    case SinkKind::console:
      if (out.sink.paged) {
        page_block(out, bytes, count);
      } else {
        flush_messages(*out.messages);
        write_console(out.sys ? out.sys->stdout_fd : 1, out.sys && out.sys->stdout_cp437_as_utf8, bytes, count);
      }
      return;
    case SinkKind::printer:
      flush_messages(*out.messages);
      print_bytes(out, bytes, count);
      return;
    case SinkKind::file:
      if (sys_write(out.sink.handle, bytes, count) < count) {
        discard_target(out);
        fatal(*out.messages, EXIT_DISK_FULL, "Disk full file: ", out.sink.target_path);
      }
      return;
  }
}

void print_bytes(OutputBuffer& out, const std::uint8_t* bytes, std::size_t count) {
  if (sys_printer_write(*out.sys, bytes, count) != 0)
    fatal(*out.messages, EXIT_MEMBER_ERROR, "No printer: descriptor 4 is closed and lp cannot be run", "");
}

void write_console(int handle, bool cp437_as_utf8, const std::uint8_t* bytes, std::size_t count) {
  if (!cp437_as_utf8) {
    sys_write(handle, bytes, count);
    return;
  }
  constexpr std::size_t PIECE = 1024;
  std::uint8_t utf8[CP437_UTF8_MAX * PIECE];
  while (count) {
    const std::size_t n = count < PIECE ? count : PIECE;
    sys_write(handle, utf8, cp437_to_utf8(bytes, n, utf8));
    bytes += n;
    count -= n;
  }
}

unsigned scan_for_disk_calls(const std::uint8_t* b, std::uint32_t length) {
  unsigned flags = 0;
  std::uint32_t i = 0;
  while (length - i >= 2) {
    const void* hit = std::memchr(b + i, 0xCD, length - i);
    if (!hit) break;
    std::uint32_t at = static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(hit) - b);
    if (at == length - 1) break;  // seen again as the next block's carried byte
    std::uint32_t j = at + 1;
    std::uint32_t r = length - j;
    unsigned candidate = 0;
    if (b[j] == 0x13) {
      if (!(r >= 3 && b[j + 1] == 0x80 && b[j + 2] == 0x6A)) candidate = DISK_CALL_BIOS;
    } else if (b[j] == 0x26) {
      candidate = DISK_CALL_DOS;
    }
    if (candidate && !(r >= 2 && b[j + 1] >= 0x60 && b[j + 1] <= 0x6F)) flags |= candidate;
    i = j;
  }
  return flags;
}

void report_disk_calls(Messages& m, OutputBuffer& out, const char* name) {
  static constexpr struct {
    unsigned flag;
    const char* word;
  } KINDS[] = {{DISK_CALL_BIOS, "BIOS"}, {DISK_CALL_DOS, "DOS"}};
  for (const auto& kind : KINDS) {
    if (!(out.disk_call_flags & kind.flag)) continue;
    put_text(m, WARNING_PREFIX);
    put_text(m, name);
    put_text(m, " appears to use ");
    put_pair_line(m, kind.word, " direct disk calls!!");
    out.disk_call_flags &= ~kind.flag;
  }
}

namespace {

constexpr int SCREEN_LINES = 24;
constexpr int SCREEN_COLUMNS = 80;
constexpr int PROMPT_VISIBLE = 64;

// Returns false when the user chose Esc.
bool pager_prompt(OutputBuffer& out) {
  Messages& m = *out.messages;
  put_text(m, std::string_view(MORE_PROMPT, sizeof MORE_PROMPT - 1));
  flush_messages(m);
  int key;
  for (;;) {
    key = sys_read_key(*out.sys);
    if (key == KEY_END) key = 0x1B;  // input has ended: nobody can page on
    if (key == '\r' || key == 0x1B || key == ' ') break;
  }
  put_char(m, '\r');
  put_spaces(m, PROMPT_VISIBLE);
  put_char(m, '\r');
  if (key == 0x1B) {
    out.pager.skipping = true;
    return false;
  }
  out.pager.column = 0;
  out.pager.line = key == ' ' ? 0 : SCREEN_LINES - 1;
  return true;
}

}  // namespace

void page_block(OutputBuffer& out, const std::uint8_t* bytes, std::uint32_t count) {
  PagerState& p = out.pager;
  if (p.skipping) return;
  Messages& m = *out.messages;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint8_t c = bytes[i];
    if (c == 0x1A) continue;
    console_char(m, c);
    if (c == '\r') {
      p.column = 0;
    } else if (c == '\n') {
      if (++p.line == SCREEN_LINES && !pager_prompt(out)) return;
    } else if (++p.column == SCREEN_COLUMNS) {
      p.column = 0;
      if (++p.line == SCREEN_LINES && !pager_prompt(out)) return;
    }
  }
}
