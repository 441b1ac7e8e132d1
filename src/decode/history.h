// Copies of strings within a history of decoded bytes, for the dictionary
// decoders (dynamic LZW and old crunched), and the dynamic LZW's reading of
// its code blocks.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "archive/input.h"
#include "decode/work_area.h"

namespace quillex {

// A block's bytes as two little-endian words, bit 0 of the first byte at
// bit 0 of `lo`.
struct BlockBits {
  std::uint64_t lo;
  std::uint64_t hi;
  unsigned got;  // bytes in the block
};
static_assert(std::endian::native == std::endian::little, "blocks are loaded as little-endian words");

// A block of `width` (at most 16) bytes of LZW codes, whole or, at the end
// of the member or of the input buffer, possibly short (or empty at the end
// of the data).
inline BlockBits load_code_block(InputBuffer& in, unsigned width) {
  std::uint8_t bytes[16] = {};
  unsigned got = 0;
  if (take_member_bytes(in, width)) {
    std::memcpy(bytes, in.data + in.pos - width, width);
    got = width;
  } else {
    while (got < width) {
      int b = read_member_byte(in);
      if (b == INPUT_END) break;
      bytes[got++] = static_cast<std::uint8_t>(b);
    }
  }
  BlockBits block{0, 0, got};
  std::memcpy(&block.lo, bytes, 8);
  std::memcpy(&block.hi, bytes + 8, 8);
  return block;
}

// Copies n bytes in 16-byte steps; up to 15 bytes past the end of both
// ranges are read and written. The ranges may overlap only where `from`
// ends at or before `to`; one step may still overlap itself (a string
// shorter than 16 bytes repeated right after itself), hence memmove, which
// compiles to the same load and store.
inline void copy_in_steps(std::uint8_t* to, const std::uint8_t* from, unsigned n) {
  for (unsigned i = 0; i < n; i += 16) std::memmove(to + i, from + i, 16);
}

// Stores a string of n bytes at `to` from `from` (earlier in the history,
// or where a walk put it). For the entry being defined (`defining`), whose
// string is the previous one followed by its own first byte, `from` holds
// n - 1 bytes and the last byte is `first`. A string of up to 16 bytes is
// one 16-byte load and store; longer ones go in 16-byte steps. Either way up
// to 15 bytes past the string are read and stored (HISTORY_OVERRUN).
inline void copy_string(std::uint8_t* to, const std::uint8_t* from, unsigned n, bool defining, std::uint8_t first) {
  if (n <= 16) [[likely]] {
    std::uint8_t v[16];
    std::memcpy(v, from, 16);
    std::memcpy(to, v, 16);
  } else {
    copy_in_steps(to, from, defining ? n - 1 : n);
  }
  if (defining) to[n - 1] = first;
}

// The same for a string of at most 16 bytes that also goes to the output
// block at `block_at`: one 16-byte load and two 16-byte stores (so up to
// 16 - n bytes past the string are stored in both places).
inline void copy_short_string_twice(std::uint8_t* to, std::uint8_t* block_at, const std::uint8_t* from, unsigned n,
                                    bool defining, std::uint8_t first) {
  std::uint8_t v[16];
  std::memcpy(v, from, 16);
  std::memcpy(to, v, 16);
  std::memcpy(block_at, v, 16);
  if (defining) {
    to[n - 1] = first;
    block_at[n - 1] = first;
  }
}

// Writes the n-byte string of LZW entry c to [to, to + n), last byte
// first, by walking its prefix chain (for a string the history has moved
// past). Entries below 256 are bytes.
inline void walk_string_into(std::uint8_t* to, unsigned n, unsigned c, const std::uint16_t* prefix,
                             const std::uint8_t* suffix) {
  std::uint8_t* p = to + n - 1;
  for (unsigned k = n - 1; k > 0; --k) {
    *p-- = suffix[c];
    c = prefix[c];
  }
  *p = static_cast<std::uint8_t>(c);
}

// Once the history is nearly full: its last HISTORY_KEEP bytes before `to`
// move to its start, `to` with them. Returns how far they moved (what the
// caller adds to the position of the history's first byte).
// (A history of another size passes what it keeps.)
inline std::uint32_t slide_history(std::uint8_t* history, std::uint8_t*& to, std::uint32_t keep = HISTORY_KEEP) {
  const std::uint32_t drop = static_cast<std::uint32_t>(to - history) - keep;
  std::memmove(history, history + drop, keep);
  to -= drop;
  return drop;
}

}  // namespace quillex
