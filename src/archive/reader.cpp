#include "archive/reader.h"

#include <algorithm>
#include <cstring>

namespace quillex {

namespace {

// Skips to the next marker byte before `stop` (a file position), one
// search a buffer; returns false at the end of the file or at `stop`.
bool scan_to_marker(InputBuffer& in, std::uint64_t stop) {
  for (;;) {
    if (in.avail <= 0 && refill_input(in) < 0) return false;
    const std::uint64_t at = input_position(in);
    if (at >= stop) return false;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(in.avail), stop - at));
    const void* hit = std::memchr(in.data + in.pos, ARC_MARKER, n);
    if (hit) {
      std::uint32_t skip = static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(hit) - (in.data + in.pos)) + 1;
      in.pos += skip;
      in.avail -= static_cast<std::int32_t>(skip);
      return true;
    }
    in.pos += static_cast<std::uint32_t>(n);
    in.avail -= static_cast<std::int32_t>(n);
  }
}

}  // namespace

int next_header_method(InputBuffer& in, std::uint64_t& marker_at, std::uint64_t stop) {
  for (;;) {
    if (!scan_to_marker(in, stop)) return INPUT_END;
    int method;
    do {
      marker_at = input_position(in) - 1;
      method = read_raw_byte(in);
    } while (method == ARC_MARKER);  // a new marker: its method byte follows
    if (method == INPUT_END || method <= METHOD_HIGHEST) return method;
  }
}

bool read_raw_bytes(InputBuffer& in, std::uint8_t* to, int count, bool member_bytes) {
  for (int i = 0; i < count; ++i) {
    int b = read_raw_byte(in);
    if (b == INPUT_END) return false;
    to[i] = static_cast<std::uint8_t>(b);
    if (member_bytes && in.member_left > 0) --in.member_left;
  }
  return true;
}

HeaderStatus read_next_header(InputBuffer& in, ArchiveCursor& cursor, ArcEntryHeader& h) {
  // A header found past the place it was expected means bytes were passed
  // over (the rest of a squeezed member after its end code is not counted).
  auto passed_over = [&](std::uint64_t at) {
    if (at > cursor.next_header_pos) ++cursor.damaged_stretches;
  };
  std::uint64_t marker_at = 0;
  const int method = next_header_method(in, marker_at);
  if (method == INPUT_END) {
    passed_over(input_position(in));
    return HeaderStatus::no_end_marker;
  }
  passed_over(marker_at);
  if (method == METHOD_END) return HeaderStatus::end_marker;
  std::uint8_t body[HEADER_BODY];
  const int body_size = method == METHOD_STORED_OLD ? SHORT_HEADER_BODY : HEADER_BODY;
  if (!read_raw_bytes(in, body, body_size, false)) return HeaderStatus::cut_header;
  parse_header_body(body, static_cast<std::uint8_t>(method), h);
  if (method == METHOD_STORED_OLD) h.method = METHOD_STORED;
  if (std::memchr(h.name, 0, NAME_FIELD_SIZE) == nullptr) h.name[NAME_FIELD_SIZE - 1] = 0;
  cursor.next_header_pos = input_position(in) + h.compressed_size;
  return HeaderStatus::member;
}

bool skip_entry_data(InputBuffer& in, const ArchiveCursor& cursor) {
  const std::uint64_t at = input_position(in);
  if (at == cursor.next_header_pos) return true;
  const std::uint64_t size = cursor.next_header_pos - at;  // wraps when a tree was read past the member
  if (at < cursor.next_header_pos && in.avail >= 0 && static_cast<std::uint64_t>(in.avail) >= size) {
    in.pos += static_cast<std::uint32_t>(size);
    in.avail -= static_cast<std::int32_t>(size);
    return true;
  }
  if (input_seek(in, static_cast<std::int64_t>(cursor.next_header_pos), SeekOrigin::start) == 0) {
    empty_input(in);
    return true;
  }
  if (at > cursor.next_header_pos) return false;
  // A pipe or a FIFO: read forward to the place (or to the end of the data).
  std::uint64_t left = size;
  for (;;) {
    const std::uint64_t buffered = in.avail > 0 ? static_cast<std::uint64_t>(in.avail) : 0;
    const std::uint32_t n = static_cast<std::uint32_t>(std::min(buffered, left));
    in.pos += n;
    in.avail -= static_cast<std::int32_t>(n);
    left -= n;
    if (left == 0 || refill_input(in) < 0) return true;
  }
}

CommentStatus read_archive_comment(InputBuffer& in, ArchiveCursor& cursor, std::uint64_t archive_size,
                                   std::string& comment) {
  CommentStatus status = CommentStatus::none;
  const std::uint32_t n = archive_size < COMMENT_SEARCH_SIZE ? static_cast<std::uint32_t>(archive_size) : COMMENT_SEARCH_SIZE;
  if (n >= COMMENT_MIN_ARCHIVE) {
    if (input_seek(in, -static_cast<std::int64_t>(n), SeekOrigin::end) != 0) return CommentStatus::cannot_seek;
    std::uint8_t* area = in.data;
    std::size_t got = input_read_direct(in, area, n);
    if (got == n) {
      // The last magic wholly within the first n - 4 bytes counts, so that
      // the 4 bytes of its position always follow it.
      const std::uint8_t* last = nullptr;
      const std::uint32_t limit = n - 4;
      for (std::uint32_t s = 0; s + 4 <= limit; ++s)
        if (std::memcmp(area + s, COMMENT_MAGIC, 4) == 0) last = area + s;
      if (last) {
        const std::int64_t p = static_cast<std::int32_t>(load_le32(last + 4));
        if (p - COMMENT_TEXT_SIZE >= 0) {
          std::uint8_t text[COMMENT_TEXT_SIZE + 4];
          if (input_seek(in, p - COMMENT_TEXT_SIZE, SeekOrigin::start) != 0) return CommentStatus::cannot_seek;
          if (input_read_direct(in, text, sizeof text) == sizeof text && text[COMMENT_TEXT_SIZE + 3] == 0) {
            std::size_t len = 0;
            while (len < COMMENT_TEXT_SIZE && text[len] != 0) ++len;
            comment.assign(reinterpret_cast<const char*>(text), len);
            status = CommentStatus::found;
          }
        }
      }
    }
    if (input_seek(in, 0, SeekOrigin::start) != 0) return CommentStatus::cannot_seek;
  }
  // The search read into the buffer's storage behind its back.
  empty_input(in);
  cursor.next_header_pos = 0;
  return status;
}

}  // namespace quillex
