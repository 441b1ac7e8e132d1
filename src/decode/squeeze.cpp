#include <algorithm>
#include <bit>
#include <cstring>

#include "decode/decoders.h"
#include "decode/rle.h"

namespace quillex {

namespace {

// A child value that is a leaf holds the complement of its symbol.
inline bool is_leaf(std::int16_t child) { return child < 0; }
inline std::uint16_t leaf_symbol(std::int16_t child) { return static_cast<std::uint16_t>(~child); }

}  // namespace

void build_squeeze_lookup(SqueezeTables& t) {
  for (unsigned x = 0; x < 256; ++x) {
    SqueezeLookupEntry e{LOOKUP_BAD_NODE, 0, 8};
    unsigned node = 0;
    for (unsigned k = 1; k <= 8; ++k) {
      std::int16_t child = t.nodes[node].child[(x >> (k - 1)) & 1];
      if (is_leaf(child)) {
        e = {leaf_symbol(child), 0, static_cast<std::uint8_t>(k)};
        break;
      }
      if (child >= SQUEEZE_MAX_NODES) {
        // An index outside the node store: the member's decoding ends here.
        e = {LOOKUP_BAD_NODE, 0, static_cast<std::uint8_t>(k)};
        break;
      }
      if (k == 8) {
        e = {LOOKUP_CONTINUE, static_cast<std::uint8_t>(child), 8};
        break;
      }
      node = static_cast<unsigned>(child);
    }
    t.lookup[x] = e;
  }
}

namespace {

// Bits a multi-symbol look-up needs held: its window and the 8-bit window
// that must remain after the symbols.
constexpr int MULTI_BITS_NEEDED = SQUEEZE_MULTI_BITS + 8;
// A refill of the fast loop leaves 56 to 63 bits held (whole bytes while
// they fit in 64 bits); that many look-ups follow each one.
constexpr int REFILLED_NBITS = 56;
constexpr int LOOKUPS_PER_REFILL = 4;
static_assert(REFILLED_NBITS - (LOOKUPS_PER_REFILL - 1) * SQUEEZE_MULTI_BITS >= MULTI_BITS_NEEDED,
              "every look-up after a refill has its window and the 8 bits that must remain");
// A look-up stores its entry's top 7 bytes whole (the symbols, the count
// and a zero), 8 bytes at a time; the next store overwrites what lies past
// the symbols.
constexpr std::uint32_t MULTI_STORE = 8;
// The fast loop goes on while the batch has room for every look-up of one
// refill; the one-symbol way then has room for one more symbol.
constexpr std::uint32_t BATCH_FAST_ROOM = LOOKUPS_PER_REFILL * SQUEEZE_MULTI_SYMBOLS + MULTI_STORE;
static_assert(SQUEEZE_BATCH > 2 * BATCH_FAST_ROOM);
// A second chain starts when the block holds this many member bytes from
// the first chain's place; the first gives up meeting it after this many
// look-ups past its start.
constexpr std::uint32_t AHEAD_MIN_BYTES = 256;
constexpr std::uint32_t AHEAD_MAX_TRIES = 64;
static_assert(SQUEEZE_AHEAD_SYMBOLS > 2 * BATCH_FAST_ROOM);
static_assert(LOOKUPS_PER_REFILL == 4, "SQUEEZE_AHEAD_SYMBOLS counts four look-ups a refill");

// The window of the member's multi-symbol table: its longest code, up to
// SQUEEZE_MULTI_BITS (a longer window would only add entries that are
// copies of each other).
unsigned multi_window_nbits(const SqueezeTables& t) {
  // Depth-first over the nodes reachable from the root; a node index
  // outside the store, or a walk longer than the window, ends a path.
  struct Visit {
    std::uint8_t node;
    std::uint8_t depth;
  };
  Visit stack[2 * SQUEEZE_MULTI_BITS + 2];
  unsigned top = 0;
  unsigned longest = 1;
  stack[top++] = {0, 0};
  while (top > 0) {
    const Visit v = stack[--top];
    for (int side = 0; side < 2; ++side) {
      const std::int16_t child = t.nodes[v.node].child[side];
      const unsigned depth = v.depth + 1u;
      longest = std::max(longest, depth);
      if (is_leaf(child) || child >= SQUEEZE_MAX_NODES || depth >= SQUEEZE_MULTI_BITS) continue;
      stack[top++] = {static_cast<std::uint8_t>(child), static_cast<std::uint8_t>(depth)};
    }
  }
  return std::min<unsigned>(longest, SQUEEZE_MULTI_BITS);
}

// The multi-symbol table, from the 8-bit look-up and the tree: first the
// symbol (and its code length) whose code starts at bit 0 of each window,
// then as many of those in a row as fit the window, up to
// SQUEEZE_MULTI_SYMBOLS.
void build_multi_lookup(SqueezeTables& t, unsigned window_nbits) {
  struct Single {
    std::uint8_t symbol;
    std::uint8_t bits;  // 0: no symbol (other than the end) within the window
  };
  Single single[1u << SQUEEZE_MULTI_BITS];
  const unsigned size = 1u << window_nbits;
  for (unsigned y = 0; y < size; ++y) {
    const SqueezeLookupEntry e = t.lookup[y & 0xFF];
    Single s{0, 0};
    std::uint16_t symbol = e.symbol;
    unsigned bits = e.bits;
    if (symbol == LOOKUP_CONTINUE) {
      symbol = LOOKUP_BAD_NODE;
      unsigned node = e.node;
      for (unsigned k = 8; k < window_nbits; ++k) {
        const std::int16_t child = t.nodes[node].child[(y >> k) & 1];
        if (is_leaf(child)) {
          symbol = leaf_symbol(child);
          bits = k + 1;
          break;
        }
        if (child >= SQUEEZE_MAX_NODES) break;
        node = static_cast<unsigned>(child);
      }
    }
    if (symbol < END_SYMBOL && bits <= window_nbits)
      s = {static_cast<std::uint8_t>(symbol), static_cast<std::uint8_t>(bits)};
    single[y] = s;
  }
  for (unsigned x = 0; x < size; ++x) {
    std::uint64_t entry = 0;
    unsigned used = 0;
    unsigned count = 0;
    unsigned starts = 0;
    while (count < SQUEEZE_MULTI_SYMBOLS) {
      // The bits past the window read as zeros; a code counts only when it
      // ends within the window.
      const Single s = single[x >> used];
      if (s.bits == 0 || used + s.bits > window_nbits) break;
      entry |= static_cast<std::uint64_t>(s.symbol) << (8 * (count + 1));
      starts |= 1u << used;
      used += s.bits;
      ++count;
    }
    t.multi[x] = entry | used | static_cast<std::uint64_t>(count) << SQUEEZE_MULTI_COUNT_SHIFT;
    t.multi_starts[x] = static_cast<std::uint16_t>(starts);
  }
}

// The symbol whose code starts at bit 0 of `bits`, by the tree, and the
// code's length, when the code leaves 8 of the `held` bits; length 0 for
// the end symbol, a bad node or a code longer than that.
struct TreeSymbol {
  std::uint8_t symbol;
  unsigned length;
};
TreeSymbol tree_symbol(const SqueezeTables& t, std::uint64_t bits, unsigned held) {
  unsigned node = 0;
  for (unsigned length = 1; length + 8 <= held; ++length) {
    const std::int16_t child = t.nodes[node].child[(bits >> (length - 1)) & 1];
    if (is_leaf(child)) {
      const std::uint16_t symbol = leaf_symbol(child);
      return {static_cast<std::uint8_t>(symbol), symbol < END_SYMBOL ? length : 0};
    }
    if (child >= SQUEEZE_MAX_NODES) break;
    node = static_cast<unsigned>(child);
  }
  return {0, 0};
}

}  // namespace

// Bit reader: `bits` holds `have` unconsumed stream bits, the next one in
// bit 0. Only the member's own bytes are ever loaded: `count` is how many of
// them are left in the current input block from `pos`, and the rest of the
// member comes by refills. While member bytes remain, at least 8 bits are
// held between symbols (the window of the 8-bit look-up). Bits above `have`
// may hold bytes an eight-byte load put there ahead of time, which are
// loaded again to the same places; a look-up never uses them (a code
// longer than `have` ends the decoding). Once every member byte is held (`member_end`), a symbol is
// decoded only when its whole code lies within the bits held; a code that
// would need bits past the member ends the decoding. A member cut short by
// the end of the file ends once fewer than 8 bits would remain after a
// symbol, and that symbol is not stored.
//
// Every byte loaded is within the current input block when the decoder
// stops: a refill happens only with less than a whole byte held.
DecodeStatus unsqueeze(InputBuffer& in, OutputBuffer& out, SqueezeTables& t, DecodePath path, std::uint32_t multi_min_member) {
  const std::uint8_t* data = in.data;
  std::uint32_t pos = in.pos;
  std::uint32_t count = 0;  // member bytes from pos in the current block
  std::uint64_t bits = 0;
  int have = 0;
  bool member_end = false;
  bool at_end_of_file = false;
  std::uint8_t* block = out.block;
  std::uint32_t write = out.write;
  const std::uint32_t threshold = out.threshold;
  std::uint8_t escape = out.rle_escape;

  // The second chain of the fast loop (see there), valid only within the
  // input block it started in.
  bool ahead = false;       // its records wait for this chain
  bool ahead_live = false;  // it goes on decoding
  const std::uint8_t* ahead_p = nullptr;
  const std::uint8_t* ahead_load_end = nullptr;
  std::uint64_t ahead_bits = 0;
  unsigned ahead_held = 0;
  std::uint8_t* ahead_sym = nullptr;
  std::uint32_t ahead_start = 0;  // bit (from `data`) where it started, and where its last look-up ended
  std::uint32_t ahead_end = 0;
  std::uint32_t ahead_count = 0;  // look-ups recorded
  std::uint32_t ahead_cursor = 0;
  std::uint32_t ahead_tries = 0;

  auto claim_block = [&]() {
    ahead = false;
    const std::uint32_t avail = in.avail > 0 ? static_cast<std::uint32_t>(in.avail) : 0;
    count = std::min(avail, in.member_left);
  };
  // Counts the bytes taken since the last call off the input and the member.
  auto settle = [&]() {
    const std::uint32_t taken = pos - in.pos;
    in.pos = pos;
    in.avail -= static_cast<std::int32_t>(taken);
    in.member_left -= taken;
  };
  // Loads whole bytes of the current input block while they fit, holding
  // at most 63 bits (the fast loop's refill shifts by `have`).
  auto top_up = [&]() {
    while (have < 56 && count > 0) {
      bits |= static_cast<std::uint64_t>(data[pos++]) << have;
      have += 8;
      --count;
    }
  };
  // Tops the bit buffer up to at least 8 bits, or to every bit the member
  // has left; false at the end of the file.
  auto fill = [&]() -> bool {
    top_up();
    while (have < 8 && !member_end) {
      settle();
      if (in.member_left == 0) {
        member_end = true;
        break;
      }
      if (refill_input(in) < 0) {
        at_end_of_file = true;
        return false;
      }
      pos = in.pos;
      claim_block();
      top_up();
    }
    return true;
  };
  // A stop of the sink returns from unsqueeze at once: the input keeps the
  // position of the last settle().
  auto store = [&](std::uint8_t b) -> FlushStatus {
    if (escape) {
      escape = 0;
      if (b == 0) {
        block[write++] = RLE_ESCAPE;
      } else if (b > 1) {
        fill_run(block + write, block[write - 1], b - 1u);
        write += b - 1u;
      } else {
        return FlushStatus::more;
      }
    } else if (b == RLE_ESCAPE) {
      escape = 1;
      return FlushStatus::more;
    } else {
      block[write++] = b;
    }
    if (write >= threshold) [[unlikely]]
      return flush_at(out, write);
    return FlushStatus::more;
  };

  // Long members: the symbols go to a batch, and the run-length stage runs
  // over each batch whole (expand_runs stores and flushes exactly as
  // `store` symbol by symbol does).
  std::uint8_t* const batch = t.batch;
  std::uint8_t* const batch_fast_end = batch + (SQUEEZE_BATCH - BATCH_FAST_ROOM);
  std::uint8_t* sym = batch;
  auto run_length_stage = [&]() -> FlushStatus {
    out.write = write;
    out.rle_escape = escape;
    const FlushStatus status = expand_runs(out, batch, static_cast<std::uint32_t>(sym - batch));
    write = out.write;
    escape = out.rle_escape;
    sym = batch;
    return status;
  };
  auto put = [&](bool batched, std::uint8_t b) -> FlushStatus {
    if (!batched) return store(b);
    *sym++ = b;
    if (sym > batch_fast_end) [[unlikely]] return run_length_stage();
    return FlushStatus::more;
  };

  claim_block();
  const bool use_multi = in.member_left >= multi_min_member && path == DecodePath::fast;
  std::uint64_t multi_mask = 0;
  if (use_multi) {
    const unsigned window_nbits = multi_window_nbits(t);
    build_multi_lookup(t, window_nbits);
    multi_mask = (1u << window_nbits) - 1;
  }
  if (!fill()) goto stopped;
  for (;;) {
    if (use_multi && count >= 8) {
      // Symbols from the multi-symbol table. Every bit used lies within the
      // bits loaded, so these symbols are the ones the one-symbol way would
      // give.
      // On entry to each refill: have <= 63 (top_up holds at most 63 bits;
      // a refill needs no more, as held | 56 is held plus the whole bytes
      // it adds); the 8 bytes from `p` are member bytes in the input block
      // (p <= load_end); the batch has BATCH_FAST_ROOM bytes from `sym`.
      // After it: 56 <= have <= 63, and the bits above `have` are those of
      // the byte at `p` (loaded again, to the same places, next time).
      // Each look-up: have >= MULTI_BITS_NEEDED (see LOOKUPS_PER_REFILL);
      // it stores MULTI_STORE bytes at `sym`, moves `sym` by its count (at
      // most SQUEEZE_MULTI_SYMBOLS) and takes at most SQUEEZE_MULTI_BITS
      // bits, leaving at least 8. A count of 0 (the end symbol, a bad
      // node, a code longer than the window) leaves the symbol to the
      // one-symbol way.
      const std::uint64_t* const multi = t.multi;
      const std::uint8_t* p = data + pos;
      const std::uint8_t* const load_end = data + pos + count - 8;
      unsigned held = static_cast<unsigned>(have);
      auto bit_of = [data](const std::uint8_t* at, unsigned h) {
        return static_cast<std::uint32_t>(8 * (at - data)) - h;
      };
      if (!ahead && count >= AHEAD_MIN_BYTES) {
        // A second chain from the byte half way along the block's rest (at
        // most SQUEEZE_AHEAD_BYTES on): its look-ups, recorded, wait for
        // this one to reach them.
        const std::uint8_t* const from = p + std::min(count / 2, SQUEEZE_AHEAD_BYTES);
        ahead = true;
        ahead_live = true;
        ahead_p = from;
        ahead_load_end = std::min(load_end, from + SQUEEZE_AHEAD_BYTES);
        ahead_bits = 0;
        ahead_held = 0;
        ahead_sym = t.ahead_symbols;
        ahead_start = bit_of(from, 0);
        ahead_end = ahead_start;
        ahead_count = 0;
        ahead_cursor = 0;
        ahead_tries = 0;
      }
      if (ahead) {
        // Two chains at once: this one (the true decoding) up to where the
        // second started, the second on from there, each waiting only for
        // its own bit counts; both keep to the loop below's rules. The
        // second records where each refill's look-ups start and their first
        // symbol's place; at a count of 0 it takes one symbol by the tree if
        // that leaves 8 bits held (ending the refill's look-ups), and stops
        // otherwise (its records still stand). Its loads stay within
        // [from, ahead_load_end + 8), member bytes of this input block; its
        // stores within ahead_groups and ahead_symbols (bounds checked
        // before each refill, for all of its look-ups).
        std::uint64_t* const groups = t.ahead_groups;
        std::uint8_t* const symbols_at = t.ahead_symbols;
        std::uint8_t* const ahead_sym_end = symbols_at + (SQUEEZE_AHEAD_SYMBOLS - BATCH_FAST_ROOM);
        std::uint64_t a_bits = bits;
        bool a_stalled = false;
        bool met = false;
        {
          const std::uint8_t* b_p = ahead_p;
          std::uint64_t b_bits = ahead_bits;
          unsigned b_held = ahead_held;
          std::uint8_t* b_sym = ahead_sym;
          std::uint32_t b_groups = ahead_count;
          std::uint32_t b_end = ahead_end;
          bool b_live = ahead_live;
          while (p <= load_end && sym <= batch_fast_end && bit_of(p, held) < ahead_start) {
            std::uint64_t a;
            std::memcpy(&a, p, 8);
            a_bits |= a << held;
            p += (63 - held) >> 3;
            held |= REFILLED_NBITS;
            for (int k = 0; k < LOOKUPS_PER_REFILL; ++k) {
              const std::uint64_t e = multi[a_bits & multi_mask];
              const std::uint64_t symbols = e >> 8;
              if ((e >> SQUEEZE_MULTI_COUNT_SHIFT) == 0) {
                a_stalled = true;
                goto a_stall;
              }
              std::memcpy(sym, &symbols, MULTI_STORE);
              sym += e >> SQUEEZE_MULTI_COUNT_SHIFT;
              a_bits >>= e & 63;
              held -= static_cast<unsigned>(e & 0xFF);
            }
            if (!b_live) continue;
            if (b_p > ahead_load_end || b_groups >= SQUEEZE_AHEAD_GROUPS || b_sym > ahead_sym_end) {
              b_live = false;
              continue;
            }
            std::memcpy(&a, b_p, 8);
            b_bits |= a << b_held;
            b_p += (63 - b_held) >> 3;
            b_held |= REFILLED_NBITS;
            groups[b_groups++] = bit_of(b_p, b_held) | static_cast<std::uint64_t>(b_sym - symbols_at) << 32;
            for (int k = 0; k < LOOKUPS_PER_REFILL; ++k) {
              const std::uint64_t e = multi[b_bits & multi_mask];
              const std::uint64_t symbols = e >> 8;
              if ((e >> SQUEEZE_MULTI_COUNT_SHIFT) == 0) [[unlikely]] {
                const TreeSymbol one = tree_symbol(t, b_bits, b_held);
                if (one.length == 0) {
                  b_live = false;
                } else {
                  *b_sym++ = one.symbol;
                  b_bits >>= one.length;
                  b_held -= one.length;
                }
                break;
              }
              std::memcpy(b_sym, &symbols, MULTI_STORE);
              b_sym += e >> SQUEEZE_MULTI_COUNT_SHIFT;
              b_bits >>= e & 63;
              b_held -= static_cast<unsigned>(e & 0xFF);
            }
            b_end = bit_of(b_p, b_held);
          }
        a_stall:
          ahead_p = b_p;
          ahead_bits = b_bits;
          ahead_held = b_held;
          ahead_sym = b_sym;
          ahead_count = b_groups;
          ahead_end = b_end;
          ahead_live = b_live;
        }
        if (!a_stalled && bit_of(p, held) >= ahead_start) {
          // Past the second chain's start: look-up by look-up until this
          // chain is at a bit where one of the second's symbols starts
          // (from there on both decode the same symbols), or is past them.
          for (;;) {
            const std::uint32_t q = bit_of(p, held);
            if (q >= ahead_end || ahead_tries >= AHEAD_MAX_TRIES) {
              ahead = false;
              break;
            }
            ++ahead_tries;
            while (ahead_cursor + 1 < ahead_count && static_cast<std::uint32_t>(groups[ahead_cursor + 1]) <= q)
              ++ahead_cursor;
            // The group's look-ups again, from the bytes the second chain
            // loaded (56 bits or more from the group's start, its look-ups
            // take at most 48), up to q.
            const std::uint64_t g = groups[ahead_cursor];
            std::uint32_t at = static_cast<std::uint32_t>(g);
            std::uint32_t first = static_cast<std::uint32_t>(g >> 32);
            std::uint64_t w;
            std::memcpy(&w, data + (at >> 3), 8);
            w >>= at & 7;
            bool meet = false;
            for (;;) {
              if (at == q) {
                meet = true;
                break;
              }
              const std::uint64_t e = multi[w & multi_mask];
              const std::uint32_t used = static_cast<std::uint32_t>(e & 0xFF);
              if ((e >> SQUEEZE_MULTI_COUNT_SHIFT) == 0 || at > q) break;  // q within a symbol taken by the tree
              if (q - at < used) {
                const unsigned starts = t.multi_starts[w & multi_mask];
                const unsigned into = q - at;
                meet = ((starts >> into) & 1) != 0;
                first += static_cast<std::uint32_t>(std::popcount(starts & ((1u << into) - 1)));
                break;
              }
              first += static_cast<std::uint32_t>(e >> SQUEEZE_MULTI_COUNT_SHIFT);
              at += used;
              w >>= used;
            }
            if (meet) {
              bits = a_bits;
              RETURN_IF_SINK_STOPPED(run_length_stage());
              out.write = write;
              out.rle_escape = escape;
              const FlushStatus status =
                  expand_runs(out, symbols_at + first, static_cast<std::uint32_t>(ahead_sym - symbols_at) - first);
              write = out.write;
              escape = out.rle_escape;
              RETURN_IF_SINK_STOPPED(status);
              // The second chain's reader, at the end of its last look-up, is
              // this one's from here (at least 8 bits held, p within the
              // block: see above).
              p = ahead_p;
              held = ahead_held;
              a_bits = ahead_bits;
              ahead = false;
              met = true;
              break;
            }
            if (held < static_cast<unsigned>(MULTI_BITS_NEEDED)) {
              if (p > load_end) break;
              std::uint64_t a;
              std::memcpy(&a, p, 8);
              a_bits |= a << held;
              p += (63 - held) >> 3;
              held |= REFILLED_NBITS;
            }
            if (sym > batch_fast_end) break;
            const std::uint64_t e = multi[a_bits & multi_mask];
            const std::uint64_t symbols = e >> 8;
            if ((e >> SQUEEZE_MULTI_COUNT_SHIFT) == 0) break;
            std::memcpy(sym, &symbols, MULTI_STORE);
            sym += e >> SQUEEZE_MULTI_COUNT_SHIFT;
            a_bits >>= e & 63;
            held -= static_cast<unsigned>(e & 0xFF);
          }
        }
        bits = a_bits;
        // A count of 0, a full batch, the block's end, or a new second chain
        // wanted after a meeting: by the one-symbol way.
        if (a_stalled || ahead || met) goto one_symbol;
      }
      while (p <= load_end && sym <= batch_fast_end) {
        std::uint64_t a;
        std::memcpy(&a, p, 8);
        bits |= a << held;
        p += (63 - held) >> 3;
        held |= REFILLED_NBITS;
        for (int k = 0; k < LOOKUPS_PER_REFILL; ++k) {
          const std::uint64_t e = multi[bits & multi_mask];
          const std::uint64_t symbols = e >> 8;  // the count lands past them
          if ((e >> SQUEEZE_MULTI_COUNT_SHIFT) == 0) goto one_symbol;
          std::memcpy(sym, &symbols, MULTI_STORE);
          sym += e >> SQUEEZE_MULTI_COUNT_SHIFT;
          bits >>= e & 63;
          held -= static_cast<unsigned>(e & 0xFF);
        }
      }
    one_symbol:
      count -= static_cast<std::uint32_t>(p - (data + pos));
      pos = static_cast<std::uint32_t>(p - data);
      have = static_cast<int>(held);
      bits &= (std::uint64_t{1} << have) - 1;  // the byte at pos goes in again whole
      if (sym > batch_fast_end) RETURN_IF_SINK_STOPPED(run_length_stage());
    }
    const SqueezeLookupEntry e = t.lookup[bits & 0xFF];
    if (e.bits > have) break;  // the code runs past the member's last bit
    if (e.symbol < END_SYMBOL) [[likely]] {
      bits >>= e.bits;
      have -= e.bits;
      if (have < 8 && !fill()) break;
      RETURN_IF_SINK_STOPPED(put(use_multi, static_cast<std::uint8_t>(e.symbol)));
      continue;
    }
    if (e.symbol != LOOKUP_CONTINUE) break;  // end symbol, stray leaf or bad node: bits not consumed
    bits >>= 8;
    have -= 8;
    if (have < 8 && !fill()) break;
    unsigned node = e.node;
    std::uint16_t symbol;
    for (;;) {
      if (have == 0) goto stopped;  // the code runs past the member's last bit
      std::int16_t child = t.nodes[node].child[bits & 1];
      bits >>= 1;
      --have;
      if (have < 8 && !fill()) goto stopped;
      if (is_leaf(child)) {
        symbol = leaf_symbol(child);
        break;
      }
      if (child >= SQUEEZE_MAX_NODES) {
        symbol = LOOKUP_BAD_NODE;
        break;
      }
      node = static_cast<unsigned>(child);
    }
    if (symbol >= END_SYMBOL) break;
    RETURN_IF_SINK_STOPPED(put(use_multi, static_cast<std::uint8_t>(symbol)));
  }
stopped:
  if (use_multi) RETURN_IF_SINK_STOPPED(run_length_stage());
  if (at_end_of_file) {
    in.pos = 0;
    in.avail = -1;
  } else {
    // Whole bytes held but not consumed go back to the input: the header
    // scan goes on from the byte holding the first unconsumed bit (after an
    // end code, that code's byte or the next), never past the member.
    settle();
    const std::uint32_t unused = static_cast<std::uint32_t>(have) / 8;
    in.pos -= unused;
    in.avail += static_cast<std::int32_t>(unused);
    in.member_left += unused;
  }
  out.write = write;
  out.rle_escape = escape;
  return DecodeStatus::done;
}

}  // namespace quillex
