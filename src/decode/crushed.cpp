// PAK's crushed members: an LZW of 8192 slots whose codes are 1 to 13
// bits wide, sent with a flag bit before each while strings are rare
// ("flagged" mode) and without one once they are common ("plain" mode,
// where a value below 256 is a literal byte, inverted). There is no clear
// code: once every slot is taken, each new string takes the slot of one
// little used of late, found by a scan that ages the slots it passes.
// Code 256 ends the member. The decoded bytes then go through the
// run-length stage.
#include <cstring>

#include "decode/family.h"

namespace quillex {

namespace {

constexpr unsigned END_CODE = 256;
constexpr unsigned FIRST_LEARNED = 257;
constexpr unsigned MAX_WIDTH = 13;
// Of the last CRUSHED_HISTORY symbols, this many strings or more make the
// mode plain.
constexpr unsigned PLAIN_AT = 375;
constexpr std::uint8_t COUNTER_USED = 4;     // a slot just used, and every byte slot
constexpr std::uint8_t COUNTER_LEARNED = 2;  // a slot just (re)filled
// A chain without a repeated slot passes every learned slot at most once;
// a longer walk has met a loop, which reused slots of damaged data can make.
constexpr unsigned LONGEST_CHAIN = CRUSHED_SLOTS - FIRST_LEARNED;
static_assert(LONGEST_CHAIN + 2 <= sizeof(CrushedTables::scratch), "a string and the special case's byte fit");

// The count of learned slots at which the width grows: 2^width, less 256
// in plain mode (whose values below 256 are literals), never below 0.
unsigned growth_mark(unsigned width, bool plain) {
  const unsigned all = 1u << width;
  return plain ? (all > 256 ? all - 256 : 0) : all;
}

// The slot a new string takes once all are filled: the first with the
// lowest counter among those the scan passes, starting after the cursor
// and wrapping past the byte slots. Each passed slot's counter falls by
// one; the scan stops at a slot whose counter reaches 0, or after a whole
// round, and the cursor stays there.
unsigned choose_victim(CrushedTables& t, unsigned& cursor) {
  unsigned victim = 0;
  unsigned lowest = COUNTER_USED + 1;
  unsigned s = cursor;
  for (;;) {
    s = s + 1 < CRUSHED_SLOTS ? s + 1 : FIRST_LEARNED;
    if (t.counter[s] < lowest) {
      lowest = t.counter[s];
      victim = s;
    }
    if (t.counter[s] > 0) --t.counter[s];
    if (t.counter[s] == 0 || s == cursor) break;
  }
  cursor = s;
  return victim;
}

}  // namespace

DecodeStatus uncrush(InputBuffer& in, BoundedOutput& o, CrushedTables& t) {
  for (unsigned b = 0; b < 256; ++b) {
    t.parent[b] = 0;
    t.byte[b] = static_cast<std::uint8_t>(b);
  }
  std::memset(t.counter, COUNTER_USED, FIRST_LEARNED);
  std::memset(t.kinds, 0, sizeof t.kinds);
  unsigned strings = 0;   // string symbols among the kinds
  unsigned oldest = 0;    // the kind to be replaced next
  bool plain = false;
  unsigned width = 1;
  unsigned mark = growth_mark(width, plain);
  unsigned next = FIRST_LEARNED;
  unsigned cursor = FIRST_LEARNED;
  bool has_prev = false;
  unsigned prev = 0;
  LsbBits bits;

  for (;;) {
    unsigned c;
    if (!plain) {
      if (!bits.need(in, 1)) return DecodeStatus::cut_short;
      const bool flag = bits.take(1);
      const unsigned field = flag ? width : 8;
      if (!bits.need(in, field)) return DecodeStatus::cut_short;
      c = flag ? END_CODE + bits.take(field) : bits.take(field);
    } else {
      if (!bits.need(in, width)) return DecodeStatus::cut_short;
      const unsigned v = bits.take(width);
      c = v < 256 ? v ^ 0xFF : v;
    }
    if (c == END_CODE) return DecodeStatus::done;
    // The code being defined by this very step: the previous string and
    // its own first byte.
    const bool special = c >= next;
    if (special && (c != next || !has_prev || next >= CRUSHED_SLOTS)) return DecodeStatus::bad_data;
    const unsigned from = special ? prev : c;

    // The string, collected from the top of the scratch area down, last
    // byte first; its walk also marks its slots as just used.
    std::uint8_t* const top = t.scratch + sizeof t.scratch;
    std::uint8_t* p = top;
    if (special) --p;  // its last byte, the first one's copy, comes below
    unsigned x = from;
    for (unsigned steps = 0; x >= FIRST_LEARNED; ++steps) {
      if (steps == LONGEST_CHAIN) return DecodeStatus::bad_data;
      t.counter[x] = COUNTER_USED;
      *--p = t.byte[x];
      x = t.parent[x];
    }
    *--p = t.byte[x];
    const std::uint8_t first = *p;
    if (special) top[-1] = first;

    const unsigned kind = c >= END_CODE ? 1 : 0;
    strings = strings + kind - t.kinds[oldest];
    t.kinds[oldest] = static_cast<std::uint8_t>(kind);
    oldest = oldest + 1 < CRUSHED_HISTORY ? oldest + 1 : 0;
    if ((strings >= PLAIN_AT) != plain) {
      plain = !plain;
      mark = growth_mark(width, plain);
    }

    if (!put_rle_bytes(o, p, static_cast<std::uint32_t>(top - p))) return stop_status(o);

    if (has_prev) {
      const unsigned slot = next < CRUSHED_SLOTS ? next++ : choose_victim(t, cursor);
      t.parent[slot] = static_cast<std::uint16_t>(prev);
      t.byte[slot] = first;
      t.counter[slot] = COUNTER_LEARNED;
    }
    prev = c;
    has_prev = true;
    if (next - FIRST_LEARNED >= mark && width < MAX_WIDTH) mark = growth_mark(++width, plain);
  }
}

}  // namespace quillex
