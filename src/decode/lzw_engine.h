// The one dynamic LZW engine: crunched (method 8) and squashed (method 9)
// members, the family's LZW of up to 16 bits (Spark's and ArcFS's
// compressed members, ArcFS's crunched ones) and Crunch v2 (CP/M's crunched
// files). One code reader per bit order, one loop that copies strings from
// a history of decoded bytes, one loop of table walks; what differs between
// them is a variant (see LzwVariant below): the table's size and whether the
// widest code comes from the data, the bit order, the reserved codes, what a
// full table does, the run-length stage after the LZW, and what the output
// and a bad code are.
//
// Included by lzw.cpp (crunched, squashed and the family's LZW) and by
// crunch2.cpp (Crunch v2) only, each getting its own copy (an unnamed
// namespace): compiled beside the classic variants, Crunch v2's loops
// changed how the compiler laid out theirs (6 % more instructions in
// crunched members' loop).
#pragma once

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <iterator>
#include <type_traits>

#include "archive/codecs.h"
#include "decode/decoders.h"
#include "decode/family.h"
#include "decode/history.h"
#include "decode/rle.h"

namespace quillex {

namespace {

constexpr unsigned MIN_WIDTH = 9;
// What expand_from_history returns when a flush stopped the sink (the
// other returns are a code or INPUT_END), and, for the family's members,
// when the output reached the original size.
constexpr int SINK_STOPPED = -2;
constexpr int BOUND_REACHED = -3;
constexpr int END_CODE = -4;  // Crunch v2's end code came
static_assert(SINK_STOPPED != INPUT_END && BOUND_REACHED != INPUT_END && END_CODE != INPUT_END);

// What sets one use of the engine apart. The classic methods expand into the
// OutputBuffer with no bound, and a code past the table sends the member on
// by table walks over whatever the table holds (their damaged data decode as
// they always have); the family's members expand through a BoundedOutput,
// and a code past the table ends them as bad_data.
//
//   TABLE_BITS      the widest code, unless WIDTH_FROM_DATA
//   WIDTH_FROM_DATA the widest code (9..TABLE_BITS) is given for each member
//   RUN_LENGTH      the decoded bytes go through the run-length stage
//   FAMILY          bounded output, bad codes are bad_data, clears may lead
//   HISTORY, KEEP, LONGEST  the history's size, what a slide keeps, the room
//                   a string needs at its end (the longest string and the
//                   16-byte steps past it)
//   WALK_LIMIT      the most table steps a walk takes
// and, with the values the classic methods and the family take, changed by
// Crunch2Variant alone:
//   MSB_STREAM      codes most significant bit first in one continuous
//                   stream, the width growing one entry early (when the next
//                   free code reaches 2^width - 1); otherwise least
//                   significant bit first in blocks of eight codes, the
//                   width growing when the next free code reaches 2^width
//   CRUNCH2_CODES   the reserved codes are 0x100 (end), 0x101 (reset) and
//                   0x102, 0x103 (skipped), the first free code 0x104, and
//                   resets may lead; otherwise 256 clears the table
//   REUSE_WHEN_FULL a full table takes each new string in place of an entry
//                   found through the encoder's hash (TableRules below);
//                   otherwise a full table stays as it is
//   BAD_CODE_ENDS   a code past the table ends the member as bad_data
//                   (the family's members and Crunch v2)
//   WIDTH_BYTE      a byte before the codes (method 8's widest code, not used)
template <typename TablesT, unsigned TABLE, bool WIDTH_FROM, bool RUNS, bool IS_FAMILY, std::uint32_t HISTORY_BYTES,
          std::uint32_t KEEP_BYTES, std::uint32_t LONGEST_BYTES>
struct LzwVariant {
  using Tables = TablesT;
  static constexpr unsigned TABLE_BITS = TABLE;
  static constexpr unsigned TABLE_SIZE = sizeof(TablesT::prefix) / sizeof(TablesT::prefix[0]);  // entries stored
  static constexpr bool WIDTH_FROM_DATA = WIDTH_FROM;
  static constexpr bool RUN_LENGTH = RUNS;
  static constexpr bool FAMILY = IS_FAMILY;
  static constexpr std::uint32_t HISTORY = HISTORY_BYTES;
  static constexpr std::uint32_t KEEP = KEEP_BYTES;
  static constexpr std::uint32_t LONGEST = LONGEST_BYTES;
  static constexpr unsigned WALK_LIMIT = (1u << TABLE) - 2;
  static constexpr bool MSB_STREAM = false;
  static constexpr bool CRUNCH2_CODES = false;
  static constexpr bool REUSE_WHEN_FULL = false;
  static constexpr bool BAD_CODE_ENDS = IS_FAMILY;
  static constexpr bool WIDTH_BYTE = RUNS && !IS_FAMILY;
  static_assert(LONGEST <= HISTORY - KEEP, "a slide leaves room for any string");
};
using CrunchedVariant = LzwVariant<LzwTables, CRUNCHED_MAX_BITS, false, true, false, HISTORY_SIZE, HISTORY_KEEP,
                                   LZW_LONGEST_STRING>;
using SquashedVariant = LzwVariant<LzwTables, SQUASHED_MAX_BITS, false, false, false, HISTORY_SIZE, HISTORY_KEEP,
                                   LZW_LONGEST_STRING>;
template <bool RUNS>
using FamilyVariant = LzwVariant<CompressTables, FAMILY_LZW_MAX_BITS, true, RUNS, true, COMPRESS_HISTORY_SIZE,
                                 COMPRESS_HISTORY_KEEP, COMPRESS_LONGEST_STRING + 16>;
// Crunch v2: crunched members' table size, history and run-length stage.
struct Crunch2Variant
    : LzwVariant<Crunch2Tables, CRUNCHED_MAX_BITS, false, true, false, HISTORY_SIZE, HISTORY_KEEP, LZW_LONGEST_STRING> {
  static constexpr bool MSB_STREAM = true;
  static constexpr bool CRUNCH2_CODES = true;
  static constexpr bool REUSE_WHEN_FULL = true;
  static constexpr bool BAD_CODE_ENDS = true;
  static constexpr bool WIDTH_BYTE = false;
  static_assert(TABLE_SIZE == CRUNCH2_TABLE_SIZE);
};

// Crunch v2's reserved codes.
constexpr unsigned CRUNCH2_END = 0x100;
constexpr unsigned CRUNCH2_RESET = 0x101;
constexpr unsigned CRUNCH2_FIRST_FREE = 0x104;
// After a reset the next code is a byte and defines no entry; the engine
// lets it define this one (a reserved code, never read as a string) so that
// the entries go on from CRUNCH2_FIRST_FREE, as a clear's next code defines
// entry 256 for the classic methods.
constexpr unsigned CRUNCH2_UNUSED_ENTRY = CRUNCH2_FIRST_FREE - 1;

// Walks code c's string into the scratch area, last byte first, starting at
// `depth` bytes already collected; at most `limit` table steps. Returns the
// new depth; the string's first byte is the last one collected.
// Prefixes are masked to the table's size (damaged data can leave anything
// in an entry that no code of the member defined).
template <unsigned TABLE_SIZE>
inline unsigned walk_string(const std::uint16_t* prefix, const std::uint8_t* suffix, std::uint8_t* scratch,
                            unsigned depth, unsigned c, unsigned limit) {
  unsigned steps = 0;
  while (c >= 256 && steps < limit) {
    scratch[depth++] = suffix[c];
    c = prefix[c] & (TABLE_SIZE - 1);
    ++steps;
  }
  scratch[depth++] = static_cast<std::uint8_t>(c);
  return depth;
}

// The last block of the member or of the input buffer, kept out of the
// reader's loop.
[[gnu::noinline]] inline BlockBits load_block_slowly(InputBuffer& in, unsigned width) { return load_code_block(in, width); }

// Codes are packed least significant bit first in blocks of `width` bytes
// (eight codes a block). A width change or a clear drops the rest of the
// block, so the next code starts a new one. A short last block holds the
// codes that lie wholly within it. The reader holds only scalars, so that a
// local copy of it lives in registers. The widest code is TABLE_BITS, or,
// with WIDTH_FROM_DATA, the member's own (set_widest).
template <unsigned TABLE_BITS, bool WIDTH_FROM_DATA>
struct CodeReader {
  unsigned width = MIN_WIDTH;
  unsigned width_limit = (1u << MIN_WIDTH) - 1;  // largest next_code for which width still holds
  unsigned mask = (1u << MIN_WIDTH) - 1;         // a code's bits at this width
  unsigned next_code = 257;
  unsigned codes_left = 0;  // codes still to be read from the block
  std::uint64_t lo = 0;     // the block's unread bits, the next code's at bit 0
  std::uint64_t hi = 0;
  unsigned widest = TABLE_BITS;  // read only with WIDTH_FROM_DATA

  unsigned widest_code() const {
    if constexpr (WIDTH_FROM_DATA)
      return widest;
    else
      return TABLE_BITS;
  }
  // One past the last entry of the table.
  unsigned table_end() const { return 1u << widest_code(); }
  void set_widest(unsigned w) {
    widest = w;
    set_width(MIN_WIDTH);
  }
  void set_width(unsigned w) {
    width = w;
    mask = (1u << w) - 1;
    width_limit = w == widest_code() ? table_end() : (1u << w) - 1;
    codes_left = 0;
  }
  void clear() {
    next_code = 256;
    set_width(MIN_WIDTH);
  }
  // A clear before the first code: the table as at the start.
  void restart() {
    clear();
    next_code = 257;
  }
  // Loads the next block; false when not even one code remains.
  bool load_block(InputBuffer& in) {
    if (in.avail >= 16 && in.member_left >= width) [[likely]] {
      std::memcpy(&lo, in.data + in.pos, 8);
      std::memcpy(&hi, in.data + in.pos + 8, 8);
      in.pos += width;
      in.avail -= static_cast<std::int32_t>(width);
      in.member_left -= width;
      codes_left = 8;
      return true;
    }
    const BlockBits block = load_block_slowly(in, width);
    lo = block.lo;
    hi = block.hi;
    codes_left = 8 * block.got / width;
    return codes_left > 0;
  }
  // The next code, or INPUT_END at the end of the data.
  int read_code(InputBuffer& in) {
    if (next_code > width_limit) [[unlikely]]
      set_width(width + 1);
    if (codes_left == 0 && !load_block(in)) [[unlikely]]
      return INPUT_END;
    --codes_left;
    const unsigned code = static_cast<unsigned>(lo) & mask;
    lo = (lo >> width) | (hi << (64 - width));
    hi >>= width;
    return static_cast<int>(code);
  }
};

// Codes packed most significant bit first, one after another with no
// blocks (Crunch v2). The width grows one entry early: while next_code is
// below 2^width - 1. Bytes are taken only as a code needs them, so fewer
// than eight bits are ever held after a code: after the end code the input
// stands at the next byte boundary.
struct StreamReader {
  unsigned width = MIN_WIDTH;
  unsigned width_limit = (1u << MIN_WIDTH) - 2;  // largest next_code for which width still holds
  unsigned next_code = CRUNCH2_FIRST_FREE;
  std::uint32_t bits = 0;  // the last bytes taken; the unread ones are the low `held`
  unsigned held = 0;

  static constexpr unsigned WIDEST = CRUNCHED_MAX_BITS;
  unsigned table_end() const { return 1u << WIDEST; }
  void set_width(unsigned w) {
    width = w;
    width_limit = w == WIDEST ? table_end() : (1u << w) - 2;
  }
  void clear() {
    next_code = CRUNCH2_UNUSED_ENTRY;
    set_width(MIN_WIDTH);
  }
  void restart() {
    clear();
    next_code = CRUNCH2_FIRST_FREE;
  }
  int read_code(InputBuffer& in) {
    if (next_code > width_limit) [[unlikely]]
      set_width(width + 1);
    while (held < width) {
      const int b = read_member_byte(in);
      if (b == INPUT_END) return INPUT_END;
      bits = (bits << 8) | static_cast<std::uint32_t>(b);
      held += 8;
    }
    held -= width;
    return static_cast<int>((bits >> held) & ((1u << width) - 1));
  }
};

template <typename V>
using ReaderOf = std::conditional_t<V::MSB_STREAM, StreamReader, CodeReader<V::TABLE_BITS, V::WIDTH_FROM_DATA>>;

// What crunch2_reused gives when a string goes into no entry.
constexpr unsigned NO_ENTRY = 0xFFFF;
static_assert(NO_ENTRY == CRUNCH2_NO_CODE && NO_ENTRY >= CRUNCH2_TABLE_SIZE);

// ---- Crunch v2's hash, by which a full table is reused ----
// The encoder finds a string (a prefix code and a byte) by this hash, and
// places each new one in the first free slot of its chain. From the start
// (and after each reset) it holds the bytes, with a prefix of 0xFFFF (which
// puts each in a slot of its own), then the four reserved codes, each as
// the string of prefix 0xFFFF and byte 0 (so on byte 0's chain, after it).
// Once the table is full, a new string replaces the first entry on its
// chain that was never referenced (sent as a code; the bytes and reserved
// codes count as referenced), or none when a free slot comes first. The
// code a step reads counts as referenced before its step's string is placed,
// so it is never the entry that string replaces.
constexpr std::uint32_t BYTE_PREFIX = 0xFFFF;
inline unsigned crunch2_key(std::uint32_t prefix, unsigned byte) {
  return ((((prefix >> 4) & 0xFF) ^ byte) | ((prefix & 0x0F) << 8)) + 1;
}
// The next slot of a chain that starts at `key`: back by 5003 - key, around.
inline unsigned crunch2_probe(unsigned slot, unsigned key) {
  return slot >= CRUNCH2_HASH_SLOTS - key ? slot - (CRUNCH2_HASH_SLOTS - key) : slot + key;
}
inline void crunch2_place(Crunch2Tables& t, unsigned code, unsigned prefix, unsigned byte) {
  const unsigned key = crunch2_key(prefix, byte);
  unsigned slot = key;
  for (unsigned k = 0; k < CRUNCH2_HASH_SLOTS; ++k, slot = crunch2_probe(slot, key)) {
    if (t.slots[slot] == CRUNCH2_NO_CODE) {
      t.slots[slot] = static_cast<std::uint16_t>(code);
      return;
    }
  }
}
inline void crunch2_reset(Crunch2Tables& t) {
  std::fill(std::begin(t.slots), std::end(t.slots), CRUNCH2_NO_CODE);
  std::fill(std::begin(t.referenced), std::end(t.referenced), std::uint8_t{0});
  for (unsigned b = 0; b < 256; ++b) {
    t.slots[crunch2_key(BYTE_PREFIX, b)] = static_cast<std::uint16_t>(b);  // a slot of its own
    t.referenced[b] = 1;
  }
  for (unsigned c = CRUNCH2_END; c < CRUNCH2_FIRST_FREE; ++c) {
    crunch2_place(t, c, BYTE_PREFIX, 0);
    t.referenced[c] = 1;
  }
}
// The entry a new string takes once the table is full, or NO_ENTRY.
inline unsigned crunch2_reused(const Crunch2Tables& t, unsigned prefix, unsigned byte) {
  const unsigned key = crunch2_key(prefix, byte);
  unsigned slot = key;
  for (unsigned k = 0; k < CRUNCH2_HASH_SLOTS; ++k, slot = crunch2_probe(slot, key)) {
    const unsigned code = t.slots[slot];
    if (code == CRUNCH2_NO_CODE) break;
    if (!t.referenced[code]) return code;
  }
  return NO_ENTRY;
}

// The variants' table changes, one string after another (nothing for the
// variants without reuse).
template <typename V, typename Reader>
struct TableRules {
  static void reset(typename V::Tables&) {}
  // Whether the string of prefix and byte goes into an entry, and which
  // (next_code, as the caller counts it, while the table fills).
  static bool entry_for(typename V::Tables&, Reader& r, unsigned, std::uint8_t, unsigned& e) {
    if (r.next_code >= r.table_end()) return false;
    e = r.next_code++;
    return true;
  }
  static void used(typename V::Tables&, unsigned) {}
};
template <typename Reader>
struct TableRules<Crunch2Variant, Reader> {
  static void reset(Crunch2Tables& t) { crunch2_reset(t); }
  static bool entry_for(Crunch2Tables& t, Reader& r, unsigned prefix, std::uint8_t byte, unsigned& e) {
    if (r.next_code == r.table_end()) {
      e = crunch2_reused(t, prefix, byte);
      if (e == NO_ENTRY) return false;
      t.referenced[e] = 0;
      return true;
    }
    e = r.next_code++;
    if (e != CRUNCH2_UNUSED_ENTRY) crunch2_place(t, e, prefix, byte);
    return true;
  }
  // Code c is read (before its step places its string).
  static void used(Crunch2Tables& t, unsigned c) { t.referenced[c] = 1; }
};

// What a reserved code asks for.
enum class Reserved { no, clear, skip, end };
template <typename V>
inline Reserved reserved_code(unsigned c) {
  if constexpr (V::CRUNCH2_CODES) {
    if (c - CRUNCH2_END >= 4) [[likely]]
      return Reserved::no;
    return c == CRUNCH2_END ? Reserved::end : c == CRUNCH2_RESET ? Reserved::clear : Reserved::skip;
  } else {
    return c == LZW_CLEAR ? Reserved::clear : Reserved::no;
  }
}

// What the two ways of decoding hand on: the previous code and the first
// byte of its string.
struct LzwLink {
  unsigned prev_code;
  std::uint8_t first_char;
};

// Crunched members: the run-length stage runs over the decoded bytes a
// few kilobytes at a time (see expand_from_history), with the flushes
// falling where expanding string by string puts them: after a run that
// reaches the threshold, and after a string that ends at or past it.

// The stage over whole 64-byte windows while no flush can fall among the
// bytes it stores (expand_wide_windows). Returns where it stopped.
// On entry: no escape is pending; [p, end) are decoded bytes in the history.
// On return: no escape is pending; every load lay wholly below `end` (it
// stops when fewer than WIDE_WINDOW_READ bytes are left) and every store
// below the threshold (it stops once write + WIDE_WINDOW_REACH reaches it).
inline const std::uint8_t* rle_far_from_threshold(std::uint8_t* obuf, std::uint32_t& write, std::uint32_t threshold,
                                                  const std::uint8_t* p, const std::uint8_t* end) {
  std::uint8_t last = obuf[write - 1];
  return expand_wide_windows(obuf, write, threshold, p, end, last, ~0u);
}

// put_rle_bytes, with the bytes that are neither an escape nor after one
// stored straight while no flush and no limit can fall at them (there
// put_rle would store them and do nothing else).
inline bool put_rle_bytes_fast(BoundedOutput& o, const std::uint8_t* from, unsigned n) {
  OutputBuffer& out = o.out;
  for (unsigned k = 0; k < n; ++k) {
    const std::uint8_t b = from[k];
    if (b != RLE_ESCAPE && !out.rle_escape && o.left > 0 && out.write + 1 < out.threshold) [[likely]] {
      out.block[out.write++] = b;
      --o.left;
    } else if (!put_rle(o, b)) {
      return false;
    }
  }
  return true;
}

// Where a bounded member's next string must stop to go to the block whole:
// the threshold, or the original size when that comes first.
inline std::uint32_t bounded_stop(const BoundedOutput& o, std::uint32_t write, std::uint32_t threshold) {
  return o.left < threshold - write ? write + o.left : threshold;
}

// While the codes are well formed (the first code is a byte, and every
// code is a byte, a defined entry or the entry being defined), each entry's
// string is exactly the bytes decoded where it was made, so strings are
// copied from the history of decoded bytes when they are still there.
// Returns INPUT_END at the end of the data, or the first code that is not
// well formed (or that comes once positions no longer fit), for the table
// walks to go on with (the family's members end at a code that is not well
// formed). Everything the loop keeps is a local, and as little as will do,
// so that it stays in registers: the byte stores into the history and the
// block may alias anything in memory.
//
// Bounds, for each string of n bytes:
// On entry: `to` lies at least V::LONGEST bytes before the history's end
// (else the history slides first), and the history has HISTORY_OVERRUN
// bytes past its end; squashed members: write < stop, the threshold; the
// family's members: write <= stop, the lesser of the threshold and the
// write position at which the original size is reached.
// On return: the string was copied into the history in 16-byte steps
// (up to 15 bytes past it stored, all below the history's end plus
// HISTORY_OVERRUN, overwritten by the next string); a string without runs
// of at most 16 bytes that ends below `stop` went to the block as one
// 16-byte store (at most 16 bytes past `write`, below threshold + 16), a
// longer one in pieces ending at the threshold (and, for the family's
// members, no byte past the original size).
template <typename V>
[[gnu::noinline]] int expand_from_history(InputBuffer& in, OutputBuffer& out, BoundedOutput& o, typename V::Tables& t,
                                          ReaderOf<V>& reader, LzwLink& link) {
  constexpr bool CRUNCHED = V::RUN_LENGTH && !V::FAMILY;  // batches through the 64-byte windows
  using Rules = TableRules<V, ReaderOf<V>>;
  ReaderOf<V> r = reader;
  std::uint8_t* const history = t.history;
  std::uint8_t* const obuf = out.block;
  const std::uint32_t threshold = out.threshold;
  std::uint32_t write = out.write;
  // The family's members: the write position at which `o.left` was last
  // brought up to date, and where the next whole store must end.
  std::uint32_t synced = write;
  std::uint32_t stop = threshold;
  if constexpr (V::FAMILY) stop = bounded_stop(o, write, threshold);
  // Positions count decoded bytes; the history begins at position
  // history_base. It starts with every byte value, each the string of its
  // own code, so that bytes are copied like any other string.
  std::uint32_t history_base = 0;
  for (unsigned b = 0; b < 256; ++b) {
    history[b] = static_cast<std::uint8_t>(b);
    t.at[b] = b;
    t.length[b] = 1;
  }
  std::uint32_t now = 256;  // the next string's position
  std::uint8_t* to = history + now;
  unsigned prev_code = link.prev_code;
  std::uint8_t first = link.first_char;
  unsigned prev_length = 1;  // the previous string lies just before `now`
  *to++ = first;
  ++now;

  // Crunched members: the decoded bytes from `pending` to `to` still await
  // the run-length stage, in strings of the lengths in `lengths`.
  std::uint8_t* pending = to;
  std::uint16_t lengths[CRUNCHED ? RLE_BATCH + 1 : 1];
  unsigned strings = 0;
  std::uint8_t rle_escape = out.rle_escape;
  auto run_length_stage = [&]() -> FlushStatus {
    const std::uint8_t* p = pending;
    const std::uint8_t* string_end = pending;
    unsigned k = 0;
    while (p < to) {
      if (!rle_escape) p = rle_far_from_threshold(obuf, write, threshold, p, to);
      if (p >= to) break;
      // Near the threshold (or the end): the rest of the string holding p
      // as expand-by-string does it.
      while (string_end <= p) string_end += lengths[k++];
      if (rle_string(out, p, static_cast<unsigned>(string_end - p), write, rle_escape) == FlushStatus::stopped)
        return FlushStatus::stopped;
      if (write >= threshold && flush_at(out, write) == FlushStatus::stopped) return FlushStatus::stopped;
      p = string_end;
    }
    pending = to;
    strings = 0;
    return FlushStatus::more;
  };

  int result;
  for (;;) {
    const int code = r.read_code(in);
    if (code == INPUT_END) {
      result = INPUT_END;
      break;
    }
    const unsigned c = static_cast<unsigned>(code);
    if constexpr (V::CRUNCH2_CODES) {
      if (const Reserved reserved = reserved_code<V>(c); reserved != Reserved::no) [[unlikely]] {
        if (reserved == Reserved::end) {
          result = END_CODE;
          break;
        }
        if (reserved == Reserved::clear) {
          r.clear();
          Rules::reset(t);
        }
        continue;
      }
    } else if (c == LZW_CLEAR) {  // (the classic loops as they were, without the reserved codes' cases)
      r.clear();
      continue;
    }
    if (c > r.next_code) [[unlikely]] {
      result = code;
      break;
    }
    if (to > history + (V::HISTORY - V::LONGEST)) [[unlikely]] {
      if constexpr (CRUNCHED) {
        if (run_length_stage() == FlushStatus::stopped) return SINK_STOPPED;
      }
      history_base += slide_history(history, to, V::KEEP);
      pending = to;
      // Positions are 32-bit: past HISTORY_POSITION_LIMIT decoded bytes
      // the member goes on by table walks.
      if (history_base > HISTORY_POSITION_LIMIT) {
        result = code;
        break;
      }
    }

    assert(to <= history + (V::HISTORY - V::LONGEST));
    assert(CRUNCHED || (V::FAMILY ? write <= stop : write < stop));  // (a bounded member may stand at its bound)
    // The string's bytes are at `src` (for the code being defined, the
    // previous string, to which its own first byte is added).
    const std::uint8_t* src;
    unsigned n;
    bool defining = false;
    if (c < r.next_code) [[likely]] {
      n = t.length[c];
      const std::uint32_t at = t.at[c];
      // The string's latest place, which keeps it in the history.
      t.at[c] = now;
      if (at >= history_base) [[likely]] {
        src = history + (at - history_base);
      } else {
        // The history has moved past the string: a table walk.
        walk_string_into(to, n, c, t.prefix, t.suffix);
        src = to;
      }
    } else {
      n = prev_length + 1;
      src = to - prev_length;
      defining = true;
    }
    first = src[0];

    if constexpr (CRUNCHED) {
      copy_string(to, src, n, defining, first);
      lengths[strings++] = static_cast<std::uint16_t>(n);
    } else if (!V::RUN_LENGTH && n <= 16 && write + n < stop) [[likely]] {
      // Into the history and the block from one load, the block's bytes
      // never reloaded from the history (a reload right after the defining
      // byte's store waits for both stores).
      copy_short_string_twice(to, obuf + write, src, n, defining, first);
      write += n;
    } else if constexpr (V::FAMILY) {
      copy_string(to, src, n, defining, first);
      o.left -= write - synced;
      out.write = write;
      const bool stored = V::RUN_LENGTH ? put_rle_bytes_fast(o, to, n) : put_bytes(o, to, n);
      write = out.write;
      synced = write;
      if (!stored) return BOUND_REACHED;
      stop = bounded_stop(o, write, threshold);
    } else {
      copy_string(to, src, n, defining, first);
      if (store_in_pieces(out, write, to, n) == FlushStatus::stopped) return SINK_STOPPED;
    }

    Rules::used(t, c);
    if (unsigned e; Rules::entry_for(t, r, prev_code, first, e)) {
      t.prefix[e] = static_cast<std::uint16_t>(prev_code);
      t.suffix[e] = first;
      t.at[e] = now - prev_length;
      t.length[e] = static_cast<std::uint16_t>(prev_length + 1);
    }
    prev_length = n;
    now += n;
    to += n;
    prev_code = c;
    if constexpr (CRUNCHED) {
      if (to - pending >= RLE_BATCH || strings == RLE_BATCH) {
        if (run_length_stage() == FlushStatus::stopped) return SINK_STOPPED;
      }
    }
  }
  if constexpr (CRUNCHED) {
    if (run_length_stage() == FlushStatus::stopped) return SINK_STOPPED;
  }
  out.write = write;
  if constexpr (V::FAMILY) o.left -= write - synced;
  if constexpr (CRUNCHED) out.rle_escape = rle_escape;  // (the family's stage keeps its own in out)
  reader = r;
  link = {prev_code, first};
  return result;
}

// Stores a string decoded by the table walks (or the first code's byte).
// Returns `done` when the member goes on. A family member that reached its
// original size ends there, even where stop_status calls that `done` (ArcFS
// cuts its members at their size): the walks never read past the bound, as
// expand_from_history does not.
template <typename V>
DecodeStatus store_walked(OutputBuffer& out, BoundedOutput& o, const std::uint8_t* bytes, unsigned depth,
                          bool reference, bool& ended) {
  if constexpr (V::FAMILY) {
    const bool stored = V::RUN_LENGTH ? put_rle_bytes(o, bytes, depth) : put_bytes(o, bytes, depth);
    ended = !stored;
    return stored ? DecodeStatus::done : stop_status(o);
  } else if constexpr (V::RUN_LENGTH) {
    if (reference) [[unlikely]] {
      for (unsigned k = 0; k < depth; ++k) RETURN_IF_SINK_STOPPED(rle_put_in_string_simple(out, bytes[k]));
      if (out.write >= out.threshold) RETURN_IF_SINK_STOPPED(flush_output(out));
    } else {
      // Run-length stage inline; the threshold is tested after each run and
      // at the string's end (the caller lowered it to leave room for a whole
      // string and a run past it).
      std::uint32_t write = out.write;
      FlushStatus stored = rle_string(out, bytes, depth, write, out.rle_escape);
      if (stored == FlushStatus::more && write >= out.threshold) stored = flush_at(out, write);
      out.write = write;
      RETURN_IF_SINK_STOPPED(stored);
    }
    return DecodeStatus::done;
  } else {
    if (reference) [[unlikely]] {
      for (unsigned k = 0; k < depth; ++k) RETURN_IF_SINK_STOPPED(put_output_byte(out, bytes[k]));
      return DecodeStatus::done;
    }
    std::uint32_t write = out.write;
    const FlushStatus stored = store_in_pieces(out, write, bytes, depth);
    out.write = write;
    RETURN_IF_SINK_STOPPED(stored);
    return DecodeStatus::done;
  }
}

// After a code that is not well formed the member goes on by table walks
// alone, which give the same bytes for well-formed codes and define what
// damaged ones mean (with BAD_CODE_ENDS the member ends there as bad_data).
// Crunch v2's members end at their end code (done), or as cut_short when
// their data end first.
template <typename V>
DecodeStatus expand_lzw(InputBuffer& in, OutputBuffer& out, BoundedOutput& o, typename V::Tables& t, unsigned widest,
                        DecodePath path) {
  constexpr bool CRUNCHED = V::RUN_LENGTH && !V::FAMILY;
  constexpr unsigned WALK_LIMIT = V::WALK_LIMIT;
  constexpr DecodeStatus DATA_END = V::CRUNCH2_CODES ? DecodeStatus::cut_short : DecodeStatus::done;
  using Rules = TableRules<V, ReaderOf<V>>;
  // A walk collects at most WALK_LIMIT + 1 bytes, and one more for the entry
  // being defined, into the scratch area. A crunched string goes through the
  // run-length stage with the threshold tested after each run and after the
  // string: its literal bytes and a run past them fit in the room the
  // lowered threshold leaves below the highest write a flush may see.
  constexpr unsigned WALK_LONGEST_STRING = WALK_LIMIT + 2;
  static_assert(WALK_LONGEST_STRING <= sizeof(t.scratch));
  static_assert(!CRUNCHED || WALK_LONGEST_STRING + RUN_MAX <= LZW_THRESHOLD_DROP + MAX_OVERSHOOT,
                "a walked crunched string and a run past it stay within the lowered threshold's room");
  ReaderOf<V> r;
  if constexpr (V::WIDTH_FROM_DATA) r.set_widest(widest);
  if constexpr (V::WIDTH_BYTE) (void)read_member_byte(in);  // the max-bits byte; its value is not used
  Rules::reset(t);

  const bool reference = path == DecodePath::reference;
  int code = r.read_code(in);
  if constexpr (V::FAMILY || V::CRUNCH2_CODES) {
    // Clears (or resets and fillers) may come first; the first string is a
    // byte.
    for (Reserved reserved;
         code != INPUT_END && (reserved = reserved_code<V>(static_cast<unsigned>(code))) != Reserved::no;
         code = r.read_code(in)) {
      if (reserved == Reserved::end) return DecodeStatus::done;
      if (reserved == Reserved::clear) r.restart();
    }
    if (code > 255) return DecodeStatus::bad_data;
  }
  if (code == INPUT_END) return DATA_END;
  LzwLink link{static_cast<unsigned>(code), static_cast<std::uint8_t>(code)};
  if constexpr (CRUNCHED) {
    if (reference)
      RETURN_IF_SINK_STOPPED(rle_put_simple(out, link.first_char));
    else
      RETURN_IF_SINK_STOPPED(rle_put(out, link.first_char));
  } else if constexpr (V::FAMILY) {
    bool ended = false;
    const DecodeStatus stored = store_walked<V>(out, o, &link.first_char, 1, reference, ended);
    if (ended) return stored;
  } else {
    RETURN_IF_SINK_STOPPED(put_output_byte(out, link.first_char));
  }

  if (code < 256 && !reference) {
    code = expand_from_history<V>(in, out, o, t, r, link);
    if (code == INPUT_END) return DATA_END;
    if (code == END_CODE) return DecodeStatus::done;
    if (code == SINK_STOPPED) return DecodeStatus::sink_stopped;
    if (code == BOUND_REACHED) return stop_status(o);
  } else {
    code = r.read_code(in);
  }

  unsigned prev_code = link.prev_code;
  std::uint8_t first_char = link.first_char;
  std::uint8_t* scratch = t.scratch;
  for (;; code = r.read_code(in)) {
    if (code == INPUT_END) return DATA_END;
    const unsigned c = static_cast<unsigned>(code);
    if (const Reserved reserved = reserved_code<V>(c); reserved != Reserved::no) {
      if (reserved == Reserved::end) return DecodeStatus::done;
      if (reserved == Reserved::clear) {
        r.clear();
        Rules::reset(t);
      }
      continue;
    }
    if (V::BAD_CODE_ENDS && c > r.next_code) return DecodeStatus::bad_data;
    // Table walks into the scratch area.
    unsigned depth;
    if (c < 256) {
      scratch[0] = static_cast<std::uint8_t>(c);
      depth = 1;
    } else if (c < r.next_code) {
      depth = walk_string<V::TABLE_SIZE>(t.prefix, t.suffix, scratch, 0, c, WALK_LIMIT);
    } else {
      // The code being defined by this very step: the previous string
      // followed by its own first byte.
      scratch[0] = first_char;
      if (prev_code < 256) {
        scratch[1] = static_cast<std::uint8_t>(prev_code);
        depth = 2;
      } else if (prev_code < r.next_code) {
        depth = walk_string<V::TABLE_SIZE>(t.prefix, t.suffix, scratch, 1, prev_code, WALK_LIMIT);
      } else {
        // Undecodable (damaged data): skipped.
        if (!V::WIDTH_BYTE) prev_code = c;
        continue;
      }
    }
    const std::uint8_t first = scratch[depth - 1];

    std::reverse(scratch, scratch + depth);
    bool ended = false;
    const DecodeStatus stored = store_walked<V>(out, o, scratch, depth, reference, ended);
    if (ended || stored != DecodeStatus::done) return stored;

    first_char = first;
    Rules::used(t, c);
    if (unsigned e; Rules::entry_for(t, r, prev_code, first, e)) {
      t.prefix[e] = static_cast<std::uint16_t>(prev_code);
      t.suffix[e] = first;
    }
    prev_code = c;
  }
}

}  // namespace

}  // namespace quillex
