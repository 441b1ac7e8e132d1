#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

#include "decode/decoders.h"
#include "decode/history.h"
#include "decode/rle.h"

namespace quillex {

namespace {

constexpr std::uint16_t NO_PENDING = 0xFFFF;
constexpr std::uint16_t WHOLE_CODE = 0x8000;  // pending_nibble holds the next code itself
constexpr std::uint16_t CHAIN_STEP = 101;

// The mid-square hash: bits 6 to 17 of the square of (pred + ch) | 0x800.
inline unsigned old_hash_home(std::uint16_t pred, std::uint8_t ch) {
  std::uint32_t d = static_cast<std::uint16_t>(pred + ch) | 0x0800u;
  return ((d * d) >> 6) & 0x0FFF;
}

// The slot a new string gets: its home slot when free, otherwise the first
// free slot from the end of the home slot's collision chain plus 101, which
// is then linked to the chain. The compressor placed its strings the same
// way, so a code is simply that slot's index. `first_free_from(t)` is the
// first free slot from t on, cyclically (there is one: a slot is added only
// while fewer than OLD_TABLE_SIZE are in use).
template <typename FirstFree>
inline unsigned place_string(OldCrunchEntry* slots, std::uint16_t pred, std::uint8_t ch, FirstFree first_free_from) {
  unsigned h = old_hash_home(pred, ch);
  if (!slots[h].used) return h;
  while (slots[h].next != 0) h = slots[h].next;
  const unsigned t = first_free_from((h + CHAIN_STEP) & 0x0FFF);
  slots[h].next = static_cast<std::uint16_t>(t);
  return t;
}

// The free slot searched for a slot at a time.
inline unsigned old_hash_slot(OldCrunchEntry* slots, std::uint16_t pred, std::uint8_t ch) {
  return place_string(slots, pred, ch, [slots](unsigned t) {
    while (slots[t].used) t = (t + 1) & 0x0FFF;
    return t;
  });
}

// Slots in use, a bit each (bit i % 64 of word i / 64), for finding free
// slots a word at a time.
struct UsedSlots {
  std::uint64_t word[OLD_TABLE_SIZE / 64];
};

// The same slot, the free slot searched for a word of `used` at a time.
inline unsigned old_hash_slot_by_words(OldCrunchEntry* slots, const UsedSlots& used, std::uint16_t pred,
                                       std::uint8_t ch) {
  return place_string(slots, pred, ch, [&used](unsigned t) {
    unsigned w = t / 64;
    std::uint64_t free = ~used.word[w] & (~std::uint64_t{0} << (t % 64));
    while (free == 0) {
      w = (w + 1) % (OLD_TABLE_SIZE / 64);
      free = ~used.word[w];
    }
    return w * 64 + static_cast<unsigned>(std::countr_zero(free));
  });
}

// Code k of a block of eight (12 bytes, the first eight big-endian in
// `hi`, the last four in `lo`), and the place of its slot's line in
// first16 (the code times 16); k is a constant where the loops unroll.
inline unsigned block_code(std::uint64_t hi, std::uint32_t lo, unsigned k) {
  if (k < 5) return static_cast<unsigned>(hi >> (52 - 12 * k)) & 0xFFF;
  if (k == 5) return static_cast<unsigned>(((hi & 0xF) << 8) | (lo >> 24));
  return (lo >> (12 * (7 - k))) & 0xFFF;
}
inline unsigned block_line(std::uint64_t hi, std::uint32_t lo, unsigned k) {
  if (k < 5) return static_cast<unsigned>(hi >> (48 - 12 * k)) & 0xFFF0;
  if (k == 5) return static_cast<unsigned>(((hi & 0xF) << 12) | ((lo >> 20) & 0xFF0));
  return k == 6 ? (lo >> 8) & 0xFFF0 : (lo << 4) & 0xFFF0;
}

struct OldState {
  std::uint16_t prev_code;
  std::uint8_t first_char;
  std::uint16_t entries_left;
  std::uint16_t pending_nibble;
  bool end_code;  // Crunch v1: code 0 ends the data, and data that end without it are cut short
};

// Crunch v1's end code: the slot kept out of the table before the bytes'
// slots are placed.
constexpr unsigned CRUNCH1_END_CODE = 0;

// Where the codes end: code 0 in Crunch v1 (the input is then handed back
// to the byte after the code's last bit, a whole second code of its three
// bytes being returned), the data's end in the old crunched methods.
inline bool at_end_code(InputBuffer& in, OldState& s, int code) {
  if (!s.end_code || code != static_cast<int>(CRUNCH1_END_CODE)) return false;
  if (s.pending_nibble & WHOLE_CODE && s.pending_nibble != NO_PENDING) {
    // The three bytes were taken together from the buffer (no refill since):
    // the third belongs to what follows the codes.
    --in.pos;
    ++in.avail;
    ++in.member_left;
  }
  s.pending_nibble = NO_PENDING;
  return true;
}

// The run-length stage over the decoded bytes [pending, to), which it
// then marks as done; the block's write position is kept in `write`.
inline FlushStatus runs_since(OutputBuffer& out, std::uint32_t& write, const std::uint8_t*& pending,
                              const std::uint8_t* to) {
  FlushStatus status = FlushStatus::more;
  if (to > pending) {
    out.write = write;
    status = expand_runs(out, pending, static_cast<std::uint32_t>(to - pending));
    write = out.write;
  }
  pending = to;
  return status;
}

// Codes come two to every three bytes, high bits first.
inline int read_code12(InputBuffer& in, OldState& s) {
  if (s.pending_nibble == NO_PENDING) {
    if (take_member_bytes(in, 3)) {
      // Both codes of the three bytes at once; the second waits in
      // pending_nibble's place as a whole code (with a marker bit).
      const std::uint8_t* p = in.data + in.pos - 3;
      s.pending_nibble = static_cast<std::uint16_t>(WHOLE_CODE | ((p[1] & 0x0F) << 8) | p[2]);
      return (p[0] << 4) | (p[1] >> 4);
    }
    int b1 = read_member_byte(in);
    if (b1 == INPUT_END) return INPUT_END;
    int b2 = read_member_byte(in);
    if (b2 == INPUT_END) return INPUT_END;
    s.pending_nibble = static_cast<std::uint16_t>(b2 & 0x0F);
    return (b1 << 4) | (b2 >> 4);
  }
  if (s.pending_nibble & WHOLE_CODE) {
    const int code = s.pending_nibble & 0x0FFF;
    s.pending_nibble = NO_PENDING;
    return code;
  }
  int b3 = read_member_byte(in);
  if (b3 == INPUT_END) return INPUT_END;
  int code = (s.pending_nibble << 8) | b3;
  s.pending_nibble = NO_PENDING;
  return code;
}

// Table walks: each string pushed last byte first, then turned around and
// stored, starting with `code`.
template <bool REFERENCE>
DecodeStatus decode_walked(InputBuffer& in, OutputBuffer& out, OldCrunchTables& t, OldState& s, bool run_length,
                           int code) {
  OldCrunchEntry* slots = t.slots;
  std::uint8_t* stack = t.string_stack;
  for (;; code = read_code12(in, s)) {
    if (code == INPUT_END) return s.end_code ? DecodeStatus::cut_short : DecodeStatus::done;
    if (at_end_code(in, s, code)) return DecodeStatus::done;
    unsigned depth = 0;
    unsigned e = static_cast<unsigned>(code);
    if (!slots[e].used) {
      // The compressor is defining this very slot: the previous string
      // followed by its own first byte.
      stack[depth++] = s.first_char;
      e = s.prev_code;
    }
    while (slots[e].pred != NO_PRED) {
      stack[depth++] = slots[e].ch;
      if (depth >= OLD_TABLE_SIZE) return DecodeStatus::table_overflow;
      e = slots[e].pred;
    }
    stack[depth++] = slots[e].ch;
    if (depth >= OLD_TABLE_SIZE) return DecodeStatus::table_overflow;
    s.first_char = slots[e].ch;
    if (s.entries_left > 0) {
      unsigned slot = old_hash_slot(slots, s.prev_code, s.first_char);
      --s.entries_left;
      slots[slot] = {1, s.first_char, 0, s.prev_code};
    }
    s.prev_code = static_cast<std::uint16_t>(code);
    std::reverse(stack, stack + depth);
    if constexpr (REFERENCE) {
      for (unsigned k = 0; k < depth; ++k)
        RETURN_IF_SINK_STOPPED(run_length ? rle_put_simple(out, stack[k]) : put_output_byte(out, stack[k]));
    } else if (run_length) {
      RETURN_IF_SINK_STOPPED(expand_runs(out, stack, depth));
    } else {
      std::uint32_t write = out.write;
      const FlushStatus stored = store_in_pieces(out, write, stack, depth);
      out.write = write;
      RETURN_IF_SINK_STOPPED(stored);
    }
  }
}


// The member bytes that must be left when the table fills for the
// full-table loop to pay for filling first16.
constexpr std::uint32_t FULL_TABLE_MIN_INPUT = 4096;

// The full-table loop's blocks of eight codes: the most bytes a block
// stores whole (eight strings of at most 15 bytes); what stands for the
// length of a longer string in its slot's line (one such string and seven
// of one byte already make more than BLOCK_MOST); how far past its start
// a block's 16-byte stores may reach.
constexpr std::uint32_t BLOCK_MOST = 8 * 15;
constexpr std::uint8_t LONG_STRING_MARK = 128;
static_assert(LONG_STRING_MARK + 7 > BLOCK_MOST);
constexpr std::uint32_t BLOCK_REACH = 8 * LONG_STRING_MARK + 16;
static_assert(BLOCK_REACH <= OLD_CRUNCH_LONGEST_STRING, "a block's stores stay within the room kept for a string");

// Fills first16 for every slot (all in use, made by well-formed codes):
// from the history where the slot's string still lies there, else from its
// predecessor's (a slot's predecessor was made before it, so the chains
// end at the bytes' slots).
void fill_first16(OldCrunchTables& t, const std::uint8_t* history, std::uint32_t history_base) {
  const OldCrunchEntry* const slots = t.slots;
  std::uint8_t done[OLD_TABLE_SIZE];
  std::uint16_t chain[OLD_TABLE_SIZE];
  for (unsigned e = 0; e < OLD_TABLE_SIZE; ++e) {
    const std::uint32_t at = t.at[e];
    done[e] = 1;
    if (at >= history_base) {
      std::memcpy(t.first16[e], history + (at - history_base), 16);
    } else if (slots[e].pred == NO_PRED) {
      std::memset(t.first16[e], 0, 16);
      t.first16[e][0] = slots[e].ch;
    } else {
      done[e] = 0;
    }
  }
  for (unsigned e = 0; e < OLD_TABLE_SIZE; ++e) {
    unsigned depth = 0;
    for (unsigned x = e; !done[x]; x = slots[x].pred) {
      assert(depth < OLD_TABLE_SIZE);
      chain[depth++] = static_cast<std::uint16_t>(x);
    }
    while (depth > 0) {
      const unsigned y = chain[--depth];
      const unsigned p = slots[y].pred;
      std::memcpy(t.first16[y], t.first16[p], 16);
      if (t.length[p] < 16) t.first16[y][t.length[p]] = slots[y].ch;
      done[y] = 1;
    }
  }
  // Byte 15 lies past a string of up to 15 bytes: it holds the length, or
  // LONG_STRING_MARK for a longer string (which is copied from the
  // history, or walked).
  for (unsigned e = 0; e < OLD_TABLE_SIZE; ++e)
    t.first16[e][15] = t.length[e] < 16 ? static_cast<std::uint8_t>(t.length[e]) : LONG_STRING_MARK;
}

// The table is full: no slot changes again, and every code names a slot in
// use (no defining case, nothing to hash, nothing to check). A string of up
// to 15 bytes is one 16-byte load from its slot's first16; longer ones are
// copied from the history (or walked) as in uncrunch_from_history, which
// hands over its history (`to`, `pending`, `history_base`) and write
// position. Codes are read eight at a time, 12 bytes with two loads,
// whenever no half pair is pending and the 12 bytes are in the buffer;
// otherwise one at a time. The flushes, the run-length batches and the
// slides fall after the same codes as there.
//
// Bounds, for each code (as in uncrunch_from_history, and): the 12 bytes
// read lie in the buffer and in the member (take_member_bytes); a short
// string is stored as 16 bytes into the history at `to` (at most 15 past
// it, within the OLD_CRUNCH_LONGEST_STRING bytes of room) and, when it ends
// at or below the threshold, into the block below threshold + 16. Where a
// code stops the loop (a flush that stops the sink, or the position limit),
// the bytes of the codes after its pair are handed back and the half pair
// left pending, as read_code12 would have left them.
template <bool RUN_LENGTH>
DecodeStatus uncrunch_full_table(InputBuffer& in, OutputBuffer& out, OldCrunchTables& t, OldState& s, std::uint8_t* to,
                                 const std::uint8_t* pending, std::uint32_t history_base, std::uint32_t write) {
  std::uint8_t* const history = t.history;
  std::uint8_t* const obuf = out.block;
  const std::uint32_t threshold = out.threshold;
  const OldCrunchEntry* const slots = t.slots;
  const std::uint16_t* const length = t.length;
  const std::uint8_t(*const first16)[16] = t.first16;
  const std::uint8_t* slide_at = history + (HISTORY_SIZE - OLD_CRUNCH_LONGEST_STRING);
  fill_first16(t, history, history_base);
  auto run_length_stage = [&]() { return runs_since(out, write, pending, to); };
  enum class Step { more, stopped, walks };
  auto step = [&](unsigned e) -> Step {
    if (to > slide_at) [[unlikely]] {
      if (RUN_LENGTH && run_length_stage() == FlushStatus::stopped) return Step::stopped;
      history_base += slide_history(history, to);
      pending = to;
      if (history_base > HISTORY_POSITION_LIMIT) return Step::walks;
    }
    assert(RUN_LENGTH || write < threshold);
    const unsigned n = length[e];
    if (n < 16) [[likely]] {
      std::uint8_t v[16];
      std::memcpy(v, first16[e], 16);
      std::memcpy(to, v, 16);
      if constexpr (!RUN_LENGTH) {
        if (write + n <= threshold) [[likely]] {
          std::memcpy(obuf + write, v, 16);
          write += n;
          if (write == threshold && flush_at(out, write) == FlushStatus::stopped) return Step::stopped;
        } else if (store_in_pieces(out, write, to, n) == FlushStatus::stopped) {
          return Step::stopped;
        }
      }
    } else {
      // history[i] is decoded byte number history_base + i.
      const std::uint32_t at = t.at[e];
      t.at[e] = history_base + static_cast<std::uint32_t>(to - history);
      if (at >= history_base) {
        copy_in_steps(to, history + (at - history_base), n);
      } else {
        std::uint8_t* p = to + n - 1;
        unsigned x = e;
        while (slots[x].pred != NO_PRED) {
          *p-- = slots[x].ch;
          x = slots[x].pred;
        }
        *p = slots[x].ch;
      }
      if (!RUN_LENGTH && store_in_pieces(out, write, to, n) == FlushStatus::stopped) return Step::stopped;
    }
    to += n;
    if (RUN_LENGTH && to - pending >= RLE_BATCH && run_length_stage() == FlushStatus::stopped) return Step::stopped;
    return Step::more;
  };
  unsigned prev = s.prev_code;  // the code before the current group or single code
  auto leave = [&](Step r, unsigned code) -> DecodeStatus {
    s.prev_code = static_cast<std::uint16_t>(prev);
    s.first_char = first16[prev][0];
    if (r == Step::stopped) return DecodeStatus::sink_stopped;
    out.write = write;
    return decode_walked<false>(in, out, t, s, RUN_LENGTH, static_cast<int>(code));
  };
  for (;;) {
    if (s.pending_nibble == NO_PENDING && in.avail >= 12 && in.member_left >= 12) {
      // The whole blocks in the buffer and in the member are read from
      // `src` and taken from `in` together, when a block goes code by
      // code or none is left.
      const std::uint32_t whole = std::min(static_cast<std::uint32_t>(in.avail), in.member_left) / 12 * 12;
      const std::uint8_t* src = in.data + in.pos;
      const std::uint8_t* const src_end = src + whole;
      std::uint64_t hi;
      std::uint32_t lo;
      bool by_codes = false;
      do {
        std::memcpy(&hi, src, 8);
        std::memcpy(&lo, src + 8, 4);
        src += 12;
        hi = __builtin_bswap64(hi);
        lo = __builtin_bswap32(lo);
        // The whole block at once when its eight strings are short (at most
        // 15 bytes) and neither a slide, a run-length batch nor (without
        // runs) a flush falls among them. Each slot's line holds its
        // string's length in its last byte (LONG_STRING_MARK for a longer
        // string), so a string is one line: its 16 bytes are stored at `p`
        // and `p` moves on by that byte, without waiting for anything but
        // the line; a block with a longer string moves `p` past BLOCK_MOST.
        // The stores are made before the tests; when the block does not
        // pass them, its codes go one by one from `to` and store their
        // strings over the same bytes again (and the block's bytes past
        // `write` are stored again before any flush reads them).
        //
        // Bounds: `to` is at most slide_at and (without runs) `write` at
        // least BLOCK_REACH below the threshold, and the block's stores end
        // less than BLOCK_REACH past `to` (and past `write`): within the
        // room kept for a string at the history's end, and in the block
        // below the threshold. Each store covers the previous one's tail,
        // in order, as storing code by code does.
        if (to <= slide_at && (RUN_LENGTH || write + BLOCK_REACH <= threshold)) [[likely]] {
          const std::uint8_t* const lines = reinterpret_cast<const std::uint8_t*>(first16);
          std::uint8_t* p = to;
          std::uint8_t* b = obuf + write;
#pragma GCC unroll 8
          for (unsigned k = 0; k < 8; ++k) {
            const std::uint8_t* const line = lines + block_line(hi, lo, k);
            const unsigned n = line[15];
            std::uint8_t v[16];
            std::memcpy(v, line, 16);
            std::memcpy(p, v, 16);
            if constexpr (!RUN_LENGTH) {
              std::memcpy(b, v, 16);
              b += n;
            }
            p += n;
          }
          const bool whole_block = p - to <= BLOCK_MOST && p <= slide_at && (!RUN_LENGTH || p - pending < RLE_BATCH);
          if (whole_block) [[likely]] {
            if constexpr (!RUN_LENGTH) write += static_cast<std::uint32_t>(p - to);
            to = p;
            prev = block_code(hi, lo, 7);
            continue;
          }
        }
        by_codes = true;
        break;
      } while (src < src_end);
      const auto taken = static_cast<std::uint32_t>(src - (in.data + in.pos));
      in.pos += taken;
      in.avail -= static_cast<std::int32_t>(taken);
      in.member_left -= taken;
      if (!by_codes) continue;
      unsigned codes[8];
#pragma GCC unroll 8
      for (unsigned k = 0; k < 8; ++k) codes[k] = block_code(hi, lo, k);
      for (unsigned k = 0; k < 8; ++k) {
        const Step r = step(codes[k]);
        if (r != Step::more) [[unlikely]] {
          const unsigned back = 12 - 3 * (k / 2 + 1);
          in.pos -= back;
          in.avail += static_cast<std::int32_t>(back);
          in.member_left += back;
          s.pending_nibble = k % 2 == 0 ? static_cast<std::uint16_t>(WHOLE_CODE | codes[k + 1]) : NO_PENDING;
          if (k > 0) prev = codes[k - 1];
          return leave(r, codes[k]);
        }
      }
      prev = codes[7];
      continue;
    }
    const int code = read_code12(in, s);
    if (code == INPUT_END) {
      if (RUN_LENGTH) RETURN_IF_SINK_STOPPED(run_length_stage());
      out.write = write;
      s.prev_code = static_cast<std::uint16_t>(prev);
      s.first_char = first16[prev][0];
      return DecodeStatus::done;
    }
    const Step r = step(static_cast<unsigned>(code));
    if (r != Step::more) [[unlikely]] return leave(r, static_cast<unsigned>(code));
    prev = static_cast<unsigned>(code);
  }
}

// While the codes are well formed (the first is a byte's slot, and every
// code is a used slot or the slot this step defines), each slot's string is
// exactly the bytes decoded where it was made, so strings are copied from
// the history of decoded bytes when they are still there. After the first
// code that is not well formed the rest of the member goes by table walks,
// which define what such codes mean; the table and the state in `s` are
// kept exactly as the walks keep them. With the run-length stage, it runs
// over a few kilobytes of decoded bytes at a time, with the same flushes as
// byte by byte.
//
// Bounds, for each string of n bytes (n < OLD_TABLE_SIZE):
// On entry: `to` lies at least OLD_CRUNCH_LONGEST_STRING bytes before the history's
// end (else the history slides first), which has HISTORY_OVERRUN bytes of
// room past it; without the run-length stage, write < threshold.
// On return: the string was copied into the history in 16-byte steps (up
// to 15 bytes past it stored, overwritten by the next string); a string of
// at most 16 bytes that ends at or below the threshold went to the block as
// one 16-byte store (below threshold + 16), a longer one in pieces ending
// at the threshold.
DecodeStatus uncrunch_from_history(InputBuffer& in, OutputBuffer& out, OldCrunchTables& t, OldState& s,
                                   bool run_length) {
  OldCrunchEntry* const slots = t.slots;
  std::uint8_t* const history = t.history;
  std::uint8_t* const obuf = out.block;
  const std::uint32_t threshold = out.threshold;
  // history[i] is decoded byte number history_base + i; the next string
  // goes to `to`, at position `now`. Numbering starts at 1, so that the
  // slots of bytes, whose `at` is 0, lie before the history and are walked
  // (one byte) at their first use.
  std::uint32_t history_base = 1;
  std::uint8_t* to = history;
  std::uint32_t now = history_base;
  UsedSlots used{};
  for (unsigned slot = 0; slot < OLD_TABLE_SIZE; ++slot) {
    t.at[slot] = 0;
    t.length[slot] = slots[slot].used;  // 0: a slot not in use, so one load tells both
    used.word[slot / 64] |= std::uint64_t{slots[slot].used} << (slot % 64);
  }
  std::uint32_t prev_at = now;
  unsigned prev_length = 1;
  *to++ = s.first_char;
  ++now;
  std::uint32_t write = out.write;
  bool full_table = false;  // every slot in use, with enough of the member left to go on in the full-table loop
  const std::uint8_t* pending = to;  // [pending, to) awaits the run-length stage
  auto run_length_stage = [&]() { return runs_since(out, write, pending, to); };

  for (;;) {
    const int code = read_code12(in, s);
    if (code == INPUT_END) {
      if (run_length) RETURN_IF_SINK_STOPPED(run_length_stage());
      out.write = write;
      return DecodeStatus::done;
    }
    if (to > history + (HISTORY_SIZE - OLD_CRUNCH_LONGEST_STRING)) [[unlikely]] {
      if (run_length) RETURN_IF_SINK_STOPPED(run_length_stage());
      history_base += slide_history(history, to);
      pending = to;
      if (history_base > HISTORY_POSITION_LIMIT) {
        // Positions are 32-bit: the rest goes by table walks.
        out.write = write;
        return decode_walked<false>(in, out, t, s, run_length, code);
      }
    }
    assert(to <= history + (HISTORY_SIZE - OLD_CRUNCH_LONGEST_STRING));
    assert(run_length || write < threshold);
    const unsigned e = static_cast<unsigned>(code);
    const std::uint8_t* src;
    unsigned n = t.length[e];
    bool defining = false;
    if (n != 0) [[likely]] {
      const std::uint32_t at = t.at[e];
      t.at[e] = now;
      if (at >= history_base) [[likely]] {
        src = history + (at - history_base);
      } else {
        std::uint8_t* p = to + n - 1;
        unsigned x = e;
        while (slots[x].pred != NO_PRED) {
          *p-- = slots[x].ch;
          x = slots[x].pred;
        }
        *p = slots[x].ch;
        src = to;
      }
    } else {
      // The slot this step defines: the previous string followed by its
      // own first byte.
      n = prev_length + 1;
      src = to - prev_length;
      defining = true;
    }
    if (n >= OLD_TABLE_SIZE) {
      // As the walk would find; what came before is stored first.
      if (run_length) RETURN_IF_SINK_STOPPED(run_length_stage());
      out.write = write;
      return DecodeStatus::table_overflow;
    }
    const std::uint8_t first = src[0];
    bool well_formed = !defining;
    if (s.entries_left > 0) {
      const unsigned slot = old_hash_slot_by_words(slots, used, s.prev_code, first);
      --s.entries_left;
      slots[slot] = {1, first, 0, s.prev_code};
      used.word[slot / 64] |= std::uint64_t{1} << (slot % 64);
      t.at[slot] = prev_at;
      t.length[slot] = static_cast<std::uint16_t>(prev_length + 1);
      if (defining) well_formed = slot == e;
      if (s.entries_left == 0) full_table = in.member_left >= FULL_TABLE_MIN_INPUT;
    }
    s.first_char = first;
    s.prev_code = static_cast<std::uint16_t>(code);

    // The string into the history, then (without the run-length stage)
    // into the block, flushed exactly where storing byte by byte would
    // flush it.
    copy_string(to, src, n, defining, first);
    if (n <= 16 && !run_length && write + n <= threshold) [[likely]] {
      std::memcpy(obuf + write, to, 16);
      write += n;
      if (write == threshold) RETURN_IF_SINK_STOPPED(flush_at(out, write));
      goto stored;
    }
    if (!run_length) RETURN_IF_SINK_STOPPED(store_in_pieces(out, write, to, n));

  stored:
    prev_at = now;
    prev_length = n;
    now += n;
    to += n;
    if (run_length && to - pending >= RLE_BATCH) RETURN_IF_SINK_STOPPED(run_length_stage());
    if (!well_formed) {
      if (run_length) RETURN_IF_SINK_STOPPED(run_length_stage());
      out.write = write;
      return decode_walked<false>(in, out, t, s, run_length, read_code12(in, s));
    }
    if (full_table) {
      return run_length ? uncrunch_full_table<true>(in, out, t, s, to, pending, history_base, write)
                        : uncrunch_full_table<false>(in, out, t, s, to, pending, history_base, write);
    }
  }
}

// The reference path: table walks alone, every byte through the simple
// run-length stage. Kept out of line, so that the fast path's code is the
// same whether or not it exists.
[[gnu::noinline]] DecodeStatus uncrunch_by_walks(InputBuffer& in, OutputBuffer& out, OldCrunchTables& t, OldState& s,
                                                 bool run_length) {
  RETURN_IF_SINK_STOPPED(run_length ? rle_put_simple(out, s.first_char) : put_output_byte(out, s.first_char));
  return decode_walked<true>(in, out, t, s, run_length, read_code12(in, s));
}

// The table at the start: for Crunch v1 its end code's slot is kept out
// first; then the 256 bytes' slots are placed as strings of no predecessor.
void start_old_table(OldCrunchTables& t, bool end_code) {
  OldCrunchEntry* slots = t.slots;
  std::memset(slots, 0, sizeof t.slots);
  if (end_code) slots[CRUNCH1_END_CODE] = {1, 0, 0, NO_PRED};
  for (unsigned b = 0; b < 256; ++b) {
    unsigned slot = old_hash_slot(slots, NO_PRED, static_cast<std::uint8_t>(b));
    slots[slot] = {1, static_cast<std::uint8_t>(b), 0, NO_PRED};
  }
}

}  // namespace

DecodeStatus uncrunch_old(InputBuffer& in, OutputBuffer& out, OldCrunchTables& t, bool run_length, DecodePath path) {
  OldCrunchEntry* slots = t.slots;
  start_old_table(t, false);
  OldState s{0, 0, OLD_ENTRIES_ADDED, NO_PENDING, false};
  int code = read_code12(in, s);
  if (code == INPUT_END) return DecodeStatus::done;
  s.prev_code = static_cast<std::uint16_t>(code);
  s.first_char = slots[code].ch;
  if (path == DecodePath::reference) [[unlikely]]
    return uncrunch_by_walks(in, out, t, s, run_length);
  RETURN_IF_SINK_STOPPED(run_length ? rle_put(out, s.first_char) : put_output_byte(out, s.first_char));

  // Only a byte's slot starts a well-formed member.
  if (slots[code].used) return uncrunch_from_history(in, out, t, s, run_length);
  return decode_walked<false>(in, out, t, s, run_length, read_code12(in, s));
}

// Crunch v1 goes by table walks on both paths (the history and full-table
// loops of the old crunched methods know no end code); the fast path sends
// each string through the run-length stage whole, the reference path byte
// by byte.
DecodeStatus uncrunch_v1(InputBuffer& in, OutputBuffer& out, OldCrunchTables& t, DecodePath path) {
  start_old_table(t, true);
  OldState s{0, 0, OLD_ENTRIES_ADDED - 1, NO_PENDING, true};
  const int code = read_code12(in, s);
  if (code == INPUT_END) return DecodeStatus::cut_short;
  if (at_end_code(in, s, code)) return DecodeStatus::done;
  s.prev_code = static_cast<std::uint16_t>(code);
  s.first_char = t.slots[code].ch;
  if (path == DecodePath::reference) return uncrunch_by_walks(in, out, t, s, true);
  RETURN_IF_SINK_STOPPED(rle_put(out, s.first_char));
  return decode_walked<false>(in, out, t, s, true, read_code12(in, s));
}

}  // namespace quillex
