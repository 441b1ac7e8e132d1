#include <algorithm>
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
    while (count < SQUEEZE_MULTI_SYMBOLS) {
      // The bits past the window read as zeros; a code counts only when it
      // ends within the window.
      const Single s = single[x >> used];
      if (s.bits == 0 || used + s.bits > window_nbits) break;
      entry |= static_cast<std::uint64_t>(s.symbol) << (8 * (count + 1));
      used += s.bits;
      ++count;
    }
    t.multi[x] = entry | used | static_cast<std::uint64_t>(count) << SQUEEZE_MULTI_COUNT_SHIFT;
  }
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
DecodeStatus unsqueeze(InputBuffer& in, OutputBuffer& out, SqueezeTables& t, DecodePath path) {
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

  auto claim_block = [&]() {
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
  const bool use_multi = in.member_left >= SQUEEZE_MULTI_MIN_MEMBER && path == DecodePath::fast;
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
      // On entry to each refill: 8 <= have <= 63 (top_up holds at most 63
      // bits); the 8 bytes from `p` are member bytes in the input block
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
      while (p <= load_end && sym <= batch_fast_end) {
        std::uint64_t ahead;
        std::memcpy(&ahead, p, 8);
        bits |= ahead << held;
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
