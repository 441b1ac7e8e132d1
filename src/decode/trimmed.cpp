// ARC 7's trimmed members: an LZ77 stage over a 4 KiB window, its symbols
// (314: bytes, the end, match lengths 3 to 59) coded by an adaptive
// Huffman tree that every symbol updates and that halves its counts when
// the root's reaches 32768; a match's distance is a 12-bit position, its
// high 6 bits in a fixed prefix code. Bits are read most significant
// first. The decoded bytes then go through the run-length stage.
#include <array>
#include <cstring>

#include "decode/family.h"

namespace quillex {

namespace {

constexpr unsigned N = TRIMMED_SYMBOLS;
constexpr unsigned T = TRIMMED_NODES;  // positions 0 .. T-1, the root at T-1
constexpr unsigned ROOT = T - 1;
constexpr unsigned END_SYMBOL_TRIMMED = 256;
constexpr unsigned MATCH_LENGTH_BIAS = 254;  // length = symbol - 254: 3 .. 59
constexpr std::uint16_t HALVE_AT = 32768;
constexpr std::uint16_t SENTINEL = 0xFFFF;

// The high 6 bits of a position: value and code length by the next 8 bits.
// The code is canonical with lengths 3 (0), 4 (1-3), 5 (4-11), 6 (12-23),
// 7 (24-47) and 8 (48-63).
struct HighCode {
  std::uint8_t value;
  std::uint8_t bits;
};
constexpr std::array<HighCode, 256> make_high_codes() {
  std::array<HighCode, 256> table{};
  unsigned code = 0;
  unsigned length = 3;
  for (unsigned v = 0; v < 64; ++v) {
    const unsigned want = v < 1 ? 3 : v < 4 ? 4 : v < 12 ? 5 : v < 24 ? 6 : v < 48 ? 7 : 8;
    code <<= want - length;
    length = want;
    const unsigned span = 1u << (8 - length);
    for (unsigned k = 0; k < span; ++k)
      table[(code << (8 - length)) + k] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(length)};
    ++code;
  }
  return table;
}
constexpr std::array<HighCode, 256> HIGH_CODES = make_high_codes();
static_assert(HIGH_CODES[0].value == 0 && HIGH_CODES[0b00100000].value == 1 && HIGH_CODES[0b10001000].value == 11 &&
              HIGH_CODES[0b11111111].value == 63 && HIGH_CODES[0b11110000].bits == 8);

// Fields read most significant bit first. Past the member's data the
// reader gives zero bits and notes it: a member whose symbols need them is
// cut.
struct MsbBits {
  std::uint32_t bits = 0;  // the unused bits, the next one at bit count-1
  unsigned count = 0;      // how many
  unsigned padding = 0;    // the lowest `padding` of them are zeros past the data
  bool cut = false;        // a bit past the data was taken

  void fill(InputBuffer& in, unsigned n) {
    while (count < n) {
      int b = read_member_byte(in);
      if (b == INPUT_END) {
        b = 0;
        padding += 8;
      }
      bits = (bits << 8) | static_cast<std::uint32_t>(b);
      count += 8;
    }
  }
  // The next 8 bits, left in place.
  unsigned peek8(InputBuffer& in) {
    fill(in, 8);
    return (bits >> (count - 8)) & 0xFF;
  }
  // The next n bits (1 to 16).
  unsigned take(InputBuffer& in, unsigned n) {
    fill(in, n);
    count -= n;
    if (count < padding) {
      cut = true;
      padding = count;
    }
    return (bits >> count) & ((1u << n) - 1);
  }
};
static_assert(16 + 7 <= 32, "a fill for 16 bits holds at most 23");

void start_tree(TrimmedTables& t) {
  for (unsigned s = 0; s < N; ++s) {
    t.freq[s] = 1;
    t.kid[s] = static_cast<std::uint16_t>(s + T);
    t.up[s + T] = static_cast<std::uint16_t>(s);
  }
  for (unsigned k = 0, j = N; j < T; k += 2, ++j) {
    t.freq[j] = static_cast<std::uint16_t>(t.freq[k] + t.freq[k + 1]);
    t.kid[j] = static_cast<std::uint16_t>(k);
    t.up[k] = t.up[k + 1] = static_cast<std::uint16_t>(j);
  }
  t.freq[T] = SENTINEL;
  t.up[ROOT] = 0;
}

// Halves every leaf's count (rounding up), keeping the leaves' order, and
// builds the inner nodes again, each placed after the last node whose
// count is at most its own, so that counts stay in order.
void halve_tree(TrimmedTables& t) {
  unsigned j = 0;
  for (unsigned i = 0; i < T; ++i) {
    if (t.kid[i] >= T) {
      t.freq[j] = static_cast<std::uint16_t>((t.freq[i] + 1) / 2);
      t.kid[j] = t.kid[i];
      ++j;
    }
  }
  for (unsigned i = 0, node = N; node < T; i += 2, ++node) {
    const std::uint16_t f = static_cast<std::uint16_t>(t.freq[i] + t.freq[i + 1]);
    unsigned at = node;
    while (at > 0 && f < t.freq[at - 1]) --at;
    std::memmove(t.freq + at + 1, t.freq + at, (node - at) * sizeof t.freq[0]);
    std::memmove(t.kid + at + 1, t.kid + at, (node - at) * sizeof t.kid[0]);
    t.freq[at] = f;
    t.kid[at] = static_cast<std::uint16_t>(i);
  }
  for (unsigned i = 0; i < T; ++i) {
    const unsigned k = t.kid[i];
    t.up[k] = static_cast<std::uint16_t>(i);
    if (k < T) t.up[k + 1] = static_cast<std::uint16_t>(i);
  }
}

// Counts one more of symbol s: from its leaf up to the root, each node's
// count grows by one, and a node whose count passes the next position's
// changes places with the last node of a lower count, so that counts stay
// in order.
void count_symbol(TrimmedTables& t, unsigned s) {
  if (t.freq[ROOT] == HALVE_AT) halve_tree(t);
  unsigned c = t.up[s + T];
  do {
    const std::uint16_t k = ++t.freq[c];
    if (k > t.freq[c + 1]) {
      unsigned l = c + 1;
      while (k > t.freq[l + 1]) ++l;
      t.freq[c] = t.freq[l];
      t.freq[l] = k;
      const unsigned i = t.kid[c];
      t.up[i] = static_cast<std::uint16_t>(l);
      if (i < T) t.up[i + 1] = static_cast<std::uint16_t>(l);
      const unsigned j = t.kid[l];
      t.kid[l] = static_cast<std::uint16_t>(i);
      t.up[j] = static_cast<std::uint16_t>(c);
      if (j < T) t.up[j + 1] = static_cast<std::uint16_t>(c);
      t.kid[c] = static_cast<std::uint16_t>(j);
      c = l;
    }
    c = t.up[c];
  } while (c != 0);
}

}  // namespace

DecodeStatus untrim(InputBuffer& in, BoundedOutput& o, TrimmedTables& t) {
  start_tree(t);
  std::memset(t.window, 0, sizeof t.window);
  unsigned here = 0;  // where the next byte goes in the window
  MsbBits bits;
  for (;;) {
    // A symbol: from the root, one bit a step, down to a leaf. A path is
    // at most T - 1 steps long (each step passes a node).
    unsigned node = ROOT;
    do node = t.kid[node] + bits.take(in, 1);
    while (t.kid[node] < T);
    if (bits.cut) return DecodeStatus::cut_short;
    const unsigned s = t.kid[node] - T;
    count_symbol(t, s);
    if (s < END_SYMBOL_TRIMMED) {
      const std::uint8_t b = static_cast<std::uint8_t>(s);
      t.window[here] = b;
      here = (here + 1) & (TRIMMED_WINDOW - 1);
      if (!put_rle(o, b)) return stop_status(o);
      continue;
    }
    if (s == END_SYMBOL_TRIMMED) return DecodeStatus::done;
    const HighCode high = HIGH_CODES[bits.peek8(in)];
    (void)bits.take(in, high.bits);
    const unsigned position = high.value * 64u + bits.take(in, 6);
    if (bits.cut) return DecodeStatus::cut_short;
    unsigned from = (here - position - 1) & (TRIMMED_WINDOW - 1);
    for (unsigned k = s - MATCH_LENGTH_BIAS; k > 0; --k) {
      const std::uint8_t b = t.window[from];
      from = (from + 1) & (TRIMMED_WINDOW - 1);
      t.window[here] = b;
      here = (here + 1) & (TRIMMED_WINDOW - 1);
      if (!put_rle(o, b)) return stop_status(o);
    }
  }
}

}  // namespace quillex
