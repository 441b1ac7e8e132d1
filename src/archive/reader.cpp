#include "archive/reader.h"

#include <cstring>

#include "entry/listing.h"
#include "run/context.h"

namespace {

void report_error_in_archive(RunContext& ctx) {
  report(ctx.msg, ctx.arc.path, " - error in archive.");
  ++ctx.arc.error_count;
  ctx.state.exit_code = 1;
}

// Skips to the next marker byte inside the buffer in one search; returns
// false at the end of the file.
bool scan_to_marker(RunContext& ctx) {
  InputBuffer& in = ctx.in;
  for (;;) {
    if (in.avail <= 0 && refill_input(in) < 0) return false;
    const void* hit = std::memchr(in.data + in.pos, ARC_MARKER, static_cast<std::size_t>(in.avail));
    if (hit) {
      std::uint32_t skip = static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(hit) - (in.data + in.pos)) + 1;
      in.pos += skip;
      in.avail -= static_cast<std::int32_t>(skip);
      ctx.arc.next_header_pos += skip;
      return true;
    }
    ctx.arc.next_header_pos += static_cast<std::uint32_t>(in.avail);
    in.pos += static_cast<std::uint32_t>(in.avail);
    in.avail = 0;
  }
}

}  // namespace

void read_header_bytes(RunContext& ctx, std::uint8_t* to, int count, bool member_bytes) {
  for (int i = 0; i < count; ++i) {
    int b = read_raw_byte(ctx.in);
    if (b == INPUT_END) fatal(ctx.msg, EXIT_BAD_ARCHIVE, ctx.arc.path, " - error in archive.");
    to[i] = static_cast<std::uint8_t>(b);
    if (member_bytes && ctx.in.member_left > 0) --ctx.in.member_left;
  }
}

bool read_next_header(RunContext& ctx) {
  int method;
  if (!scan_to_marker(ctx)) {
    report_error_in_archive(ctx);
    return false;
  }
  for (;;) {
    method = read_raw_byte(ctx.in);
    if (method == INPUT_END) {
      report_error_in_archive(ctx);
      return false;
    }
    ++ctx.arc.next_header_pos;
    if (method <= METHOD_HIGHEST) break;
    if (method == ARC_MARKER) continue;  // a new marker: its method byte follows
    if (!scan_to_marker(ctx)) {
      report_error_in_archive(ctx);
      return false;
    }
  }
  if (method == METHOD_END) {
    list_totals(ctx);
    return false;
  }
  std::uint8_t body[HEADER_BODY];
  ArcEntryHeader& h = ctx.header;
  const int body_size = method == METHOD_STORED_OLD ? SHORT_HEADER_BODY : HEADER_BODY;
  read_header_bytes(ctx, body, body_size);
  ctx.arc.next_header_pos += static_cast<std::uint32_t>(body_size);
  std::memcpy(h.name, body, NAME_FIELD_SIZE);
  h.compressed_size = load_le32(body + 13);
  h.date = load_le16(body + 17);
  h.time = load_le16(body + 19);
  h.crc = load_le16(body + 21);
  if (method == METHOD_STORED_OLD) {
    h.expanded_size = h.compressed_size;
    h.method = METHOD_STORED;
  } else {
    h.expanded_size = load_le32(body + 23);
    h.method = static_cast<std::uint8_t>(method);
  }
  if (std::memchr(h.name, 0, NAME_FIELD_SIZE) == nullptr) h.name[NAME_FIELD_SIZE - 1] = 0;
  return true;
}

void skip_entry_data(RunContext& ctx) {
  InputBuffer& in = ctx.in;
  const std::uint32_t size = ctx.header.compressed_size;
  if (in.avail >= 0 && static_cast<std::uint32_t>(in.avail) >= size) {
    in.pos += size;
    in.avail -= static_cast<std::int32_t>(size);
  } else {
    input_seek(in, static_cast<std::int64_t>(ctx.arc.next_header_pos), 0);
    empty_input(in);
  }
}

void show_archive_comment(RunContext& ctx, std::uint64_t archive_size) {
  InputBuffer& in = ctx.in;
  const std::uint32_t n = archive_size < COMMENT_SEARCH_SIZE ? static_cast<std::uint32_t>(archive_size) : COMMENT_SEARCH_SIZE;
  if (n >= COMMENT_MIN_ARCHIVE) {
    input_seek(in, -static_cast<std::int64_t>(n), 2);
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
          input_seek(in, p - COMMENT_TEXT_SIZE, 0);
          if (input_read_direct(in, text, sizeof text) == sizeof text && text[COMMENT_TEXT_SIZE + 3] == 0) {
            std::size_t len = 0;
            while (len < COMMENT_TEXT_SIZE && text[len] != 0) ++len;
            put_text(ctx.msg, " - ");
            put_text(ctx.msg, std::string_view(reinterpret_cast<const char*>(text), len));
          }
        }
      }
    }
    input_seek(in, 0, 0);
  }
  ctx.arc.next_header_pos = 0;
  put_newline(ctx.msg);
}
