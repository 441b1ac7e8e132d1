// PAK's distilled members: an LZ77 stage over an 8 KiB window that starts
// full of spaces, its symbols (bytes, the end, match lengths 3 to 60)
// coded by a static Huffman tree sent at the start of the data; a match's
// distance is a 6-bit high part in a fixed prefix code and a number of
// low bits that grows with the bytes decoded so far. Bits are read least
// significant first. No run-length stage follows.
#include <array>
#include <bit>
#include <cstring>

#include "decode/family.h"

namespace quillex {

namespace {

constexpr unsigned END_SYMBOL_DISTILLED = 256;
constexpr unsigned LAST_SYMBOL = 314;
constexpr unsigned MATCH_LENGTH_BIAS = 254;  // length = symbol - 254: 3 .. 60
constexpr unsigned MAX_VALUE_BITS = 16;
constexpr std::uint8_t WINDOW_FILL = 0x20;

// The high part of a distance by the next 8 bits (the first bit read at
// bit 0): its value and code length. Built from the codes as read, bit by
// bit; every 8-bit pattern begins with exactly one code.
struct HighCode {
  std::uint8_t value;
  std::uint8_t bits;
};
constexpr std::array<HighCode, 256> make_high_codes() {
  std::array<HighCode, 256> table{};
  for (unsigned h = 0; h < 64; ++h) {
    unsigned code = 0;  // bits in reading order, the first at bit 0
    unsigned length = 0;
    auto add = [&](unsigned value, unsigned n) {  // n bits of value, lowest first
      code |= (value & ((1u << n) - 1)) << length;
      length += n;
    };
    if (h < 4) {
      constexpr unsigned first_four[4][2] = {{0b000, 3}, {0b0010, 4}, {0b0100, 4}, {0b1100, 4}};
      add(first_four[h][0], first_four[h][1]);
    } else if (h < 12) {
      // Four bits chosen by a, then b; written here lowest (first read) first.
      constexpr unsigned by_a[4] = {0b0001, 0b0110, 0b1010, 0b1110};
      add(by_a[(h - 4) % 4], 4);
      add((h - 4) / 4, 1);
    } else if (h < 24) {
      add(0b01, 2);
      add((h - 12) % 3 + 1, 2);
      add((h - 12) / 3, 2);
    } else if (h < 48) {
      add(0b11, 2);
      add((h - 24) % 3, 2);
      add((h - 24) / 3, 3);
    } else {
      add(0b1111, 4);
      add(h - 48, 4);
    }
    for (unsigned k = 0; k < (1u << (8 - length)); ++k)
      table[code | (k << length)] = {static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(length)};
  }
  return table;
}
constexpr std::array<HighCode, 256> HIGH_CODES = make_high_codes();
constexpr bool every_pattern_has_a_code() {
  for (const HighCode& c : HIGH_CODES)
    if (c.bits == 0) return false;
  return true;
}
static_assert(every_pattern_has_a_code());
// Codes as read first to last: 5 is 01100, 8 is 10001, 13 is 100100, 49 is 11111000.
static_assert(HIGH_CODES[0b00110].value == 5 && HIGH_CODES[0b10001].value == 8 && HIGH_CODES[0b001001].value == 13 &&
              HIGH_CODES[0b00011111].value == 49 && HIGH_CODES[0b000].bits == 3);

// The low bits of a distance after `decoded` bytes: the bit length of
// decoded + 60, less 6, kept within 0 .. 7.
unsigned low_bits(std::uint32_t decoded) {
  const unsigned length = static_cast<unsigned>(std::bit_width(std::uint64_t{decoded} + 60));
  return std::min(length > 6 ? length - 6 : 0u, 7u);
}

enum DistilledLookupKind : std::uint8_t {
  LOOKUP_SYMBOL,    // a whole code: `value` is its symbol, `bits` its length
  LOOKUP_GO_ON,     // a longer code: go on bit by bit from node `value`, after `bits` bits
  LOOKUP_LOOPS,     // the walk meets a loop of the table (as many steps as values) within the bits
};

// Every pattern of DISTILLED_LOOKUP_BITS bits walked from the root as the
// bit-by-bit walk goes, with the same test for a loop.
void build_lookup(DistilledTables& t, unsigned count) {
  const unsigned root = count - 2;
  for (unsigned p = 0; p < (1u << DISTILLED_LOOKUP_BITS); ++p) {
    DistilledLookup e{static_cast<std::uint16_t>(root), DISTILLED_LOOKUP_BITS, LOOKUP_GO_ON};
    unsigned at = root;
    for (unsigned steps = 0; steps < DISTILLED_LOOKUP_BITS; ++steps) {
      if (steps == count) {
        e = {0, 0, LOOKUP_LOOPS};
        break;
      }
      const unsigned v = t.values[at + ((p >> steps) & 1)];
      if (v >= count) {
        e = {static_cast<std::uint16_t>(v - count), static_cast<std::uint8_t>(steps + 1), LOOKUP_SYMBOL};
        break;
      }
      at = v;
      e.value = static_cast<std::uint16_t>(at);
    }
    t.lookup[p] = e;
  }
}

// Tops the bits up to at least 56 from member bytes already in the input
// buffer (none when fewer than 8 are left in it or in the member: the bit
// by bit reads take those). Reads 8 bytes at in.pos, all within the
// buffer's filled bytes, and takes only whole bytes that fit in 64 bits;
// the bits above `count` stay 0. The member's bytes are taken sooner than
// the bit-by-bit walk would take them, never past the member: a family
// member is found by its offset, not by where the previous one left the
// input.
inline void refill_from_buffer(LsbBits& bits, InputBuffer& in) {
  if (bits.count > 56 || in.avail < 8 || in.member_left < 8) return;
  std::uint64_t w;
  std::memcpy(&w, in.data + in.pos, 8);
  const unsigned n = (63 - bits.count) >> 3;
  w &= (std::uint64_t{1} << (8 * n)) - 1;
  bits.bits |= w << bits.count;
  bits.count += 8 * n;
  in.pos += n;
  in.avail -= static_cast<std::int32_t>(n);
  in.member_left -= n;
}

// The symbols after the code table. FAST: codes by look-up while the bits
// are held, matches copied straight to the block while they fit before the
// threshold and within the original size. Both give the same bytes,
// flushes and ending.
template <bool FAST>
DecodeStatus decode_symbols(InputBuffer& in, BoundedOutput& o, DistilledTables& t, LsbBits& bits, unsigned count) {
  const unsigned root = count - 2;
  if constexpr (FAST) build_lookup(t, count);
  std::uint32_t decoded = 0;  // bytes this member has output (the window's next place is its low bits)
  for (;;) {
    // A symbol: from the root pair, a bit a step. A walk of more than
    // count steps has met a loop of the table.
    unsigned at = root;
    unsigned steps = 0;
    unsigned v = count;  // set by the walk
    bool walk = true;
    if constexpr (FAST) {
      refill_from_buffer(bits, in);
      if (bits.count >= DISTILLED_LOOKUP_BITS) [[likely]] {
        const DistilledLookup e = t.lookup[bits.peek(DISTILLED_LOOKUP_BITS)];
        if (e.kind == LOOKUP_LOOPS) return DecodeStatus::bad_data;
        bits.drop(e.bits);
        if (e.kind == LOOKUP_SYMBOL) {
          v = e.value + count;
          walk = false;
        } else {
          at = e.value;
          steps = DISTILLED_LOOKUP_BITS;
        }
      }
    }
    if (walk) {
      for (;; ++steps) {
        if (steps == count) return DecodeStatus::bad_data;
        if (!bits.need(in, 1)) return DecodeStatus::cut_short;
        v = t.values[at + bits.take(1)];
        if (v >= count) break;
        at = v;
      }
    }
    const unsigned s = v - count;
    if (s < END_SYMBOL_DISTILLED) {
      t.window[decoded % DISTILLED_WINDOW] = static_cast<std::uint8_t>(s);
      ++decoded;
      if (!put_byte(o, static_cast<std::uint8_t>(s))) return stop_status(o);
      continue;
    }
    if (s == END_SYMBOL_DISTILLED) return DecodeStatus::done;
    if (s > LAST_SYMBOL) return DecodeStatus::bad_data;
    const unsigned extra = low_bits(decoded);
    // Near the data's end fewer bits may be held (the bits above them read
    // as 0): the high part's code may be shorter than 8.
    (void)bits.need(in, 8 + extra);
    const HighCode high = HIGH_CODES[bits.peek(8)];
    if (high.bits > bits.count) return DecodeStatus::cut_short;
    bits.drop(high.bits);
    if (!bits.need(in, extra)) return DecodeStatus::cut_short;
    const unsigned distance = (high.value << extra) + bits.take(extra) + 1;
    std::uint32_t from = decoded - distance;
    const unsigned length = s - MATCH_LENGTH_BIAS;
    if (FAST && length <= o.left && o.out.write + length < o.out.threshold) {
      // No flush and no limit among these bytes: put_byte would store
      // them and do nothing else.
      std::uint8_t* block = o.out.block + o.out.write;
      const unsigned at_from = from % DISTILLED_WINDOW;
      const unsigned at_to = decoded % DISTILLED_WINDOW;
      if (distance >= length && at_from + length <= DISTILLED_WINDOW && at_to + length <= DISTILLED_WINDOW) {
        // The string does not run into itself or round the window's end:
        // two copies of it (the same place when the distance is the
        // window's size).
        std::memcpy(block, t.window + at_from, length);
        std::memmove(t.window + at_to, t.window + at_from, length);
        decoded += length;
      } else {
        for (unsigned k = 0; k < length; ++k, ++from) {
          const std::uint8_t b = t.window[from % DISTILLED_WINDOW];
          t.window[decoded % DISTILLED_WINDOW] = b;
          ++decoded;
          block[k] = b;
        }
      }
      o.out.write += length;
      o.left -= length;
      continue;
    }
    for (unsigned k = length; k > 0; --k, ++from) {
      const std::uint8_t b = t.window[from % DISTILLED_WINDOW];
      t.window[decoded % DISTILLED_WINDOW] = b;
      ++decoded;
      if (!put_byte(o, b)) return stop_status(o);
    }
  }
}

}  // namespace

DecodeStatus undistill(InputBuffer& in, BoundedOutput& o, DistilledTables& t, DecodePath path) {
  LsbBits bits;
  if (!bits.need(in, 24)) return DecodeStatus::cut_short;
  const unsigned count = bits.take(16);
  const unsigned width = bits.take(8);
  if (count < 2 || count > DISTILLED_MAX_VALUES || count % 2 != 0 || width < 1 || width > MAX_VALUE_BITS)
    return DecodeStatus::bad_data;
  const unsigned root = count - 2;
  for (unsigned i = 0; i < count; ++i) {
    if (!bits.need(in, width)) return DecodeStatus::cut_short;
    const unsigned v = bits.take(width);
    // A value below count names a pair, which must lie within the table.
    if (v < count && v > root) return DecodeStatus::bad_data;
    t.values[i] = static_cast<std::uint16_t>(v);
  }
  std::memset(t.window, WINDOW_FILL, sizeof t.window);
  if (path == DecodePath::reference) return decode_symbols<false>(in, o, t, bits, count);
  return decode_symbols<true>(in, o, t, bits, count);
}

}  // namespace quillex
