#include <algorithm>
#include <cstring>

#include "decode/decoders.h"

namespace {

constexpr int MIN_WIDTH = 9;
constexpr int END = -1;

struct LzwState {
  int max_bits;
  int code_width;
  unsigned width_limit;        // largest next_code for which code_width still holds
  unsigned next_code;
  unsigned table_end;          // 4096 or 8192: next_code stops here
  unsigned prev_code;
  std::uint8_t first_char;
  std::uint8_t code_block[16];
  unsigned block_bytes;
  unsigned bit_pos;
};

inline void set_width(LzwState& s, int width) {
  s.code_width = width;
  s.width_limit = width == s.max_bits ? (1u << s.max_bits) : (1u << width) - 1;
}

// Codes are packed least significant bit first in blocks of code_width
// bytes (eight codes a block). A width change or a clear drops the rest of
// the block, so the next code starts a new one.
int read_code(InputBuffer& in, LzwState& s) {
  if (s.next_code > s.width_limit) {
    set_width(s, s.code_width + 1);
    s.block_bytes = 0;
  }
  const unsigned width = static_cast<unsigned>(s.code_width);
  if (s.block_bytes == 0 || s.bit_pos + width > 8 * s.block_bytes) {
    unsigned got = 0;
    if (take_member_bytes(in, width)) {
      std::memcpy(s.code_block, in.data + in.pos - width, width);
      got = width;
    } else {
      while (got < width) {
        int b = read_member_byte(in);
        if (b == INPUT_END) break;
        s.code_block[got++] = static_cast<std::uint8_t>(b);
      }
    }
    s.block_bytes = got;
    s.bit_pos = 0;
    if (got == 0 || 8 * got < width) {
      s.block_bytes = 0;
      return END;
    }
    std::memset(s.code_block + got, 0, sizeof s.code_block - got);
  }
  // A code spans at most three bytes (13 bits starting at bit 7).
  const unsigned byte = s.bit_pos >> 3;
  std::uint32_t window = s.code_block[byte] | (s.code_block[byte + 1] << 8) | (s.code_block[byte + 2] << 16);
  int code = static_cast<int>((window >> (s.bit_pos & 7)) & ((1u << width) - 1));
  s.bit_pos += width;
  return code;
}

// Walks code c's string into the scratch area, last byte first, starting at
// `depth` bytes already collected; at most `limit` table steps. Returns the
// new depth; the string's first byte is the last one collected.
inline unsigned walk_string(const LzwTables& t, std::uint8_t* scratch, unsigned depth, unsigned c, unsigned limit) {
  unsigned steps = 0;
  while (c >= 256 && steps < limit) {
    scratch[depth++] = t.suffix[c];
    c = t.prefix[c] & (LZW_TABLE_SIZE - 1);
    ++steps;
  }
  scratch[depth++] = static_cast<std::uint8_t>(c);
  return depth;
}

}  // namespace

void expand_dynamic_lzw(InputBuffer& in, OutputBuffer& out, LzwTables& t, int max_bits) {
  const bool crunched = max_bits == 12;
  const unsigned walk_limit = crunched ? 4094 : 8190;
  LzwState s{};
  s.max_bits = max_bits;
  s.table_end = 1u << max_bits;
  if (crunched) (void)read_member_byte(in);  // the max-bits byte; its value is not used
  set_width(s, MIN_WIDTH);
  s.next_code = 257;
  s.block_bytes = 0;

  int code = read_code(in, s);
  if (code == END) return;
  s.prev_code = static_cast<unsigned>(code);
  s.first_char = static_cast<std::uint8_t>(code);
  if (crunched)
    rle_put(out, s.first_char);
  else
    put_output_byte(out, s.first_char);

  std::uint8_t* scratch = t.scratch;
  for (;;) {
    code = read_code(in, s);
    if (code == END) return;
    unsigned c = static_cast<unsigned>(code);
    if (c == LZW_CLEAR) {
      s.next_code = 256;
      set_width(s, MIN_WIDTH);
      s.block_bytes = 0;
      continue;
    }
    unsigned depth;
    if (c < 256) {
      scratch[0] = static_cast<std::uint8_t>(c);
      depth = 1;
    } else if (c < s.next_code) {
      depth = walk_string(t, scratch, 0, c, walk_limit);
    } else {
      // The code being defined by this very step: the previous string
      // followed by its own first byte.
      scratch[0] = s.first_char;
      if (s.prev_code < 256) {
        scratch[1] = static_cast<std::uint8_t>(s.prev_code);
        depth = 2;
      } else if (s.prev_code < s.next_code) {
        depth = walk_string(t, scratch, 1, s.prev_code, walk_limit);
      } else {
        // Undecodable (damaged data): skipped.
        if (!crunched) s.prev_code = c;
        continue;
      }
    }
    const std::uint8_t first = scratch[depth - 1];

    if (crunched) {
      // Run-length stage inline; the threshold is tested after each run and
      // at the string's end (the caller lowered it to leave room for a whole
      // string and a run past it).
      std::uint8_t* block = out.block;
      std::uint32_t write = out.write;
      std::uint8_t escape = out.rle_escape;
      for (unsigned i = depth; i-- > 0;) {
        std::uint8_t b = scratch[i];
        if (escape) {
          escape = 0;
          if (b == 0) {
            block[write++] = RLE_ESCAPE;
          } else if (b > 1) {
            std::memset(block + write, block[write - 1], b - 1u);
            write += b - 1u;
            if (write >= out.threshold) {
              out.write = write;
              flush_output(out);
              write = out.write;
            }
          }
        } else if (b == RLE_ESCAPE) {
          escape = 1;
        } else {
          block[write++] = b;
        }
      }
      out.rle_escape = escape;
      out.write = write;
      if (write >= out.threshold) flush_output(out);
    } else {
      // Stored as if byte by byte: the first byte alone, then the rest in
      // pieces that end exactly at the threshold.
      out.block[out.write++] = first;
      if (out.write >= out.threshold) flush_output(out);
      unsigned left = depth - 1;
      while (left) {
        unsigned room = out.threshold - out.write;
        unsigned n = std::min(left, room);
        std::uint8_t* to = out.block + out.write;
        for (unsigned k = 0; k < n; ++k) to[k] = scratch[left - 1 - k];
        out.write += n;
        left -= n;
        if (out.write >= out.threshold) flush_output(out);
      }
    }

    s.first_char = first;
    if (s.next_code < s.table_end) {
      t.prefix[s.next_code] = static_cast<std::uint16_t>(s.prev_code);
      t.suffix[s.next_code] = first;
      ++s.next_code;
    }
    s.prev_code = c;
  }
}
