/*
 * Gathers message text and paged console text in two buffers and writes them out in the order they
 * were made. The put functions build lines in the text buffer, console_char fills the other, and
 * flush_messages empties both. Text for a UTF-8 terminal is converted only as it is written.
 */
#include "terminal/messages.h"

#include <algorithm>
#include <cstring>

#include "output/cp437.h"
#include "sys/sys.h"

namespace quillex {

namespace {

void write_out(WriteBuffer& w) {
  if (w.length && !w.discard) write_console(w.handle, w.cp437_as_utf8, w.bytes, w.length);
  w.length = 0;
}

// Order across the two buffers: whichever is written to, the other one is
// emptied first, so bytes reach descriptor 1 in the order they were made.
void append(WriteBuffer& to, WriteBuffer& other, const void* data, std::size_t n) {
  if (to.discard) return;
  if (other.length) write_out(other);
  const auto* at = static_cast<const std::uint8_t*>(data);
  while (n) {
    // A full buffer is written only when more bytes arrive: 5000 bytes into an empty one write
    // 4096 and leave 904 waiting.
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
void put_name(Messages& m, std::string_view name) {
  if (!m.text.terminal) {
    put_text(m, name);
    return;
  }
  for (const char c : name) {
    const auto byte = static_cast<std::uint8_t>(c);
    put_char(m, byte < 0x20 || byte == 0x7F ? '?' : c);
  }
}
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
void put_spaces(Messages& m, int n) {
  static constexpr char SPACES[] = "                                                                ";
  while (n > 0) {
    // The array's terminating zero is not counted, so it is never printed as a space.
    int k = std::min<int>(n, sizeof SPACES - 1);
    put_text(m, std::string_view(SPACES, static_cast<std::size_t>(k)));
    n -= k;
  }
}
void console_char(Messages& m, std::uint8_t c) { append(m.console, m.text, &c, 1); }

void flush_messages(Messages& m) {
  write_out(m.text);
  write_out(m.console);
}

void report(Messages& m, std::string_view first, std::string_view second) {
  put_text(m, MESSAGE_PREFIX);
  put_name(m, first);
  put_name(m, second);
  put_newline(m);
}

void fatal(Messages& m, int code, std::string_view first, std::string_view second) {
  // Ends any line still open, so the message starts on its own line.
  put_newline(m);
  report(m, first, second);
  // Nothing here flushes during unwinding, so the message must go out before the throw.
  flush_messages(m);
  throw FatalExit{code};
}

void use_null_channel(Messages& m) {
  // Must come before discard is set, since write_out drops whatever a discarding buffer still
  // holds.
  flush_messages(m);
  m.text.discard = true;
}

void write_console(int handle, bool cp437_as_utf8, const std::uint8_t* bytes, std::size_t count) {
  if (!cp437_as_utf8) {
    sys_write(handle, bytes, count);
    return;
  }
  constexpr std::size_t PIECE = 1024;
  // Sized for the worst case, a full piece whose every byte grows to CP437_UTF8_MAX bytes.
  std::uint8_t utf8[CP437_UTF8_MAX * PIECE];
  while (count) {
    const std::size_t n = count < PIECE ? count : PIECE;
    sys_write(handle, utf8, cp437_to_utf8(bytes, n, utf8));
    bytes += n;
    count -= n;
  }
}

}  // namespace quillex
