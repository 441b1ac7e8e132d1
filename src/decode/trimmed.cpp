// The adaptive-Huffman LZ77 coders: ARC 7's trimmed members and CP/M's
// CrLZH files, one decoder with their differences as parameters. An LZ77
// stage over a window, its symbols (the bytes, the end, then match lengths
// from 3 up) coded by an adaptive Huffman tree that every symbol updates
// and that halves its counts when the root's reaches 32768; a match's
// distance is a position whose high 6 bits come in a fixed prefix code and
// its low bits raw. Bits are read most significant first.
//
//                    symbols  lengths  window  fill    low bits  then
//   trimmed          314      3..59    4 KiB   zeros   6         the run-length stage
//   CrLZH v1         315      3..60    2 KiB   spaces  6         -
//   CrLZH v2         315      3..60    2 KiB   spaces  5         -
#include <array>
#include <cstring>

#include "decode/family.h"

namespace quillex {

namespace {

// The differences between the dialects (see the table above).
struct Dialect {
  unsigned symbols;
  unsigned window;    // a power of two
  unsigned low_bits;  // the raw low bits of a position
  std::uint8_t fill;  // what the window holds before the first byte
  bool run_length;
};
constexpr Dialect TRIMMED_DIALECT{314, 4096, 6, 0x00, true};
constexpr Dialect CRLZH1_DIALECT{315, 2048, 6, 0x20, false};
constexpr Dialect CRLZH2_DIALECT{315, 2048, 5, 0x20, false};

constexpr unsigned END_SYMBOL = 256;
constexpr unsigned MATCH_LENGTH_BIAS = 254;  // length = symbol - 254: from 3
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

// The tree of a dialect: N symbols, T = 2N - 1 positions, the root at T - 1.
template <Dialect D>
struct Tree {
  static constexpr unsigned N = D.symbols;
  static constexpr unsigned T = 2 * N - 1;
  static constexpr unsigned ROOT = T - 1;
  static_assert(N <= ADAPTIVE_LZH_MAX_SYMBOLS && D.window <= ADAPTIVE_LZH_MAX_WINDOW);
  static_assert((D.window & (D.window - 1)) == 0 && (64u << D.low_bits) >= D.window, "positions reach the window");
  static_assert(N - 1 - MATCH_LENGTH_BIAS < D.window, "a match is shorter than the window");
};

template <Dialect D>
void start_tree(TrimmedTables& t) {
  using K = Tree<D>;
  for (unsigned s = 0; s < K::N; ++s) {
    t.freq[s] = 1;
    t.kid[s] = static_cast<std::uint16_t>(s + K::T);
    t.up[s + K::T] = static_cast<std::uint16_t>(s);
  }
  for (unsigned k = 0, j = K::N; j < K::T; k += 2, ++j) {
    t.freq[j] = static_cast<std::uint16_t>(t.freq[k] + t.freq[k + 1]);
    t.kid[j] = static_cast<std::uint16_t>(k);
    t.up[k] = t.up[k + 1] = static_cast<std::uint16_t>(j);
  }
  t.freq[K::T] = SENTINEL;
  t.up[K::ROOT] = 0;
}

// Halves every leaf's count (rounding up), keeping the leaves' order, and
// builds the inner nodes again, each placed after the last node whose
// count is at most its own, so that counts stay in order.
template <Dialect D>
void halve_tree(TrimmedTables& t) {
  using K = Tree<D>;
  unsigned j = 0;
  for (unsigned i = 0; i < K::T; ++i) {
    if (t.kid[i] >= K::T) {
      t.freq[j] = static_cast<std::uint16_t>((t.freq[i] + 1) / 2);
      t.kid[j] = t.kid[i];
      ++j;
    }
  }
  for (unsigned i = 0, node = K::N; node < K::T; i += 2, ++node) {
    const std::uint16_t f = static_cast<std::uint16_t>(t.freq[i] + t.freq[i + 1]);
    unsigned at = node;
    while (at > 0 && f < t.freq[at - 1]) --at;
    std::memmove(t.freq + at + 1, t.freq + at, (node - at) * sizeof t.freq[0]);
    std::memmove(t.kid + at + 1, t.kid + at, (node - at) * sizeof t.kid[0]);
    t.freq[at] = f;
    t.kid[at] = static_cast<std::uint16_t>(i);
  }
  for (unsigned i = 0; i < K::T; ++i) {
    const unsigned k = t.kid[i];
    t.up[k] = static_cast<std::uint16_t>(i);
    if (k < K::T) t.up[k + 1] = static_cast<std::uint16_t>(i);
  }
}

// Counts one more of symbol s: from its leaf up to the root, each node's
// count grows by one, and a node whose count passes the next position's
// changes places with the last node of a lower count, so that counts stay
// in order.
template <Dialect D>
void count_symbol(TrimmedTables& t, unsigned s) {
  using K = Tree<D>;
  if (t.freq[K::ROOT] == HALVE_AT) halve_tree<D>(t);
  unsigned c = t.up[s + K::T];
  do {
    const std::uint16_t k = ++t.freq[c];
    if (k > t.freq[c + 1]) {
      unsigned l = c + 1;
      while (k > t.freq[l + 1]) ++l;
      t.freq[c] = t.freq[l];
      t.freq[l] = k;
      const unsigned i = t.kid[c];
      t.up[i] = static_cast<std::uint16_t>(l);
      if (i < K::T) t.up[i + 1] = static_cast<std::uint16_t>(l);
      const unsigned j = t.kid[l];
      t.kid[l] = static_cast<std::uint16_t>(i);
      t.up[j] = static_cast<std::uint16_t>(c);
      if (j < K::T) t.up[j + 1] = static_cast<std::uint16_t>(c);
      t.kid[c] = static_cast<std::uint16_t>(j);
      c = l;
    }
    c = t.up[c];
  } while (c != 0);
}

template <Dialect D>
inline bool put_decoded(BoundedOutput& o, std::uint8_t b) {
  if constexpr (D.run_length) return put_rle(o, b);
  return put_byte(o, b);
}

// The decoder. It ends at the end symbol (done) with the input at the
// byte after the one that holds the symbol's last bit: every read takes
// bytes only as its bits are needed, and no read leaves 8 bits or more
// unused (a symbol takes its bits one at a time; a position's peek of 8
// bits is followed by at least 3 + low_bits of them taken).
template <Dialect D>
DecodeStatus expand_lzh(InputBuffer& in, BoundedOutput& o, TrimmedTables& t) {
  using K = Tree<D>;
  constexpr unsigned MASK = D.window - 1;
  start_tree<D>(t);
  std::memset(t.window, D.fill, D.window);
  unsigned here = 0;  // where the next byte goes in the window
  MsbBits bits;
  for (;;) {
    // A symbol: from the root, one bit a step, down to a leaf. A path is
    // at most T - 1 steps long (each step passes a node).
    unsigned node = K::ROOT;
    do node = t.kid[node] + bits.take(in, 1);
    while (t.kid[node] < K::T);
    if (bits.cut) return DecodeStatus::cut_short;
    const unsigned s = t.kid[node] - K::T;
    count_symbol<D>(t, s);
    if (s < END_SYMBOL) {
      const std::uint8_t b = static_cast<std::uint8_t>(s);
      t.window[here] = b;
      here = (here + 1) & MASK;
      if (!put_decoded<D>(o, b)) return stop_status(o);
      continue;
    }
    if (s == END_SYMBOL) return DecodeStatus::done;
    const HighCode high = HIGH_CODES[bits.peek8(in)];
    (void)bits.take(in, high.bits);
    const unsigned position = (high.value << D.low_bits) + bits.take(in, D.low_bits);
    if (bits.cut) return DecodeStatus::cut_short;
    unsigned from = (here - position - 1) & MASK;
    for (unsigned k = s - MATCH_LENGTH_BIAS; k > 0; --k) {
      const std::uint8_t b = t.window[from];
      from = (from + 1) & MASK;
      t.window[here] = b;
      here = (here + 1) & MASK;
      if (!put_decoded<D>(o, b)) return stop_status(o);
    }
  }
}

}  // namespace

DecodeStatus expand_adaptive_lzh(InputBuffer& in, BoundedOutput& o, TrimmedTables& t, AdaptiveLzh dialect) {
  switch (dialect) {
    case AdaptiveLzh::trimmed:
      return expand_lzh<TRIMMED_DIALECT>(in, o, t);
    case AdaptiveLzh::crlzh1:
      return expand_lzh<CRLZH1_DIALECT>(in, o, t);
    case AdaptiveLzh::crlzh2:
      return expand_lzh<CRLZH2_DIALECT>(in, o, t);
  }
  return DecodeStatus::bad_data;
}

}  // namespace quillex
