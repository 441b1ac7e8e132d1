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

constexpr unsigned MULTI_MASK = (1u << SQUEEZE_MULTI_BITS) - 1;
// Bits a multi-symbol look-up needs held: its window and the 8-bit window
// that must remain after the symbols.
constexpr int MULTI_BITS_NEEDED = SQUEEZE_MULTI_BITS + 8;
// Bytes one multi-symbol look-up stores: the entry's low word whole.
constexpr std::uint32_t MULTI_STORE = 4;
static_assert(MULTI_STORE - 1 < OUTPUT_SLACK, "the spare byte lands in the block");

// The multi-symbol table, from the 8-bit look-up and the tree: first the
// plain symbol (and its code length) whose code starts at bit 0 of each
// 12-bit window, then as many of those in a row as fit the window, up to
// three.
void build_multi_lookup(SqueezeTables& t) {
  struct Single {
    std::uint8_t symbol;
    std::uint8_t bits;  // 0: no plain symbol within the window
  };
  Single single[1u << SQUEEZE_MULTI_BITS];
  for (unsigned y = 0; y <= MULTI_MASK; ++y) {
    const SqueezeLookupEntry e = t.lookup[y & 0xFF];
    Single s{0, 0};
    std::uint16_t symbol = e.symbol;
    unsigned bits = e.bits;
    if (symbol == LOOKUP_CONTINUE) {
      symbol = LOOKUP_BAD_NODE;
      unsigned node = e.node;
      for (unsigned k = 8; k < SQUEEZE_MULTI_BITS; ++k) {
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
    if (symbol < END_SYMBOL && symbol != RLE_ESCAPE) s = {static_cast<std::uint8_t>(symbol), static_cast<std::uint8_t>(bits)};
    single[y] = s;
  }
  for (unsigned x = 0; x <= MULTI_MASK; ++x) {
    std::uint32_t entry = 0;
    unsigned used = 0;
    unsigned count = 0;
    while (count < 3) {
      // The bits past the window read as zeros; a code counts only when it
      // ends within the window.
      const Single s = single[x >> used];
      if (s.bits == 0 || used + s.bits > SQUEEZE_MULTI_BITS) break;
      entry |= static_cast<std::uint32_t>(s.symbol) << (8 * count);
      used += s.bits;
      ++count;
    }
    t.multi[x] = entry | used << SQUEEZE_MULTI_BITS_SHIFT | count << SQUEEZE_MULTI_COUNT_SHIFT;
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
  // Loads whole bytes of the current input block while they fit.
  auto top_up = [&]() {
    while (have <= 56 && count > 0) {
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

  claim_block();
  const bool use_multi = in.member_left >= SQUEEZE_MULTI_MIN_MEMBER && path == DecodePath::fast;
  if (use_multi) build_multi_lookup(t);
  if (!fill()) goto stopped;
  for (;;) {
    if (use_multi && !escape) {
      // Plain symbols from the multi-symbol table while the window holds at
      // least MULTI_BITS_NEEDED bits (12 for the entry and the 8 that must
      // remain after every symbol) and the stores stay below the threshold.
      // Every bit used lies within the bits loaded, so these symbols are the
      // ones the one-symbol way would give.
      // On entry to each look-up: write + MULTI_STORE - 1 < threshold.
      // On return: each look-up stored MULTI_STORE bytes at `write` (the
      // entry's three symbol bytes and its spare fourth byte, which the
      // next store or the next flush's carried byte overwrites) and moved
      // `write` by its symbol count; nothing reached the threshold. The
      // eight-byte input load reads only member bytes (count >= 8).
      for (;;) {
        if (count >= 8 && have <= 56) {
          // Eight member bytes at once; those that do not fit whole land
          // above `have` and are loaded again, to the same places, next time.
          std::uint64_t ahead;
          std::memcpy(&ahead, data + pos, 8);
          bits |= ahead << have;
          const unsigned take = static_cast<unsigned>(64 - have) >> 3;
          pos += take;
          count -= take;
          have += static_cast<int>(8 * take);
        } else {
          top_up();
        }
        // Three entries take at most 36 of the 57 or more bits held after
        // a full load.
        bool go_on = true;
        for (int k = 0; k < 3 && go_on; ++k) {
          const std::uint32_t e = t.multi[bits & MULTI_MASK];
          const unsigned n = e >> SQUEEZE_MULTI_COUNT_SHIFT;
          const unsigned used = (e >> SQUEEZE_MULTI_BITS_SHIFT) & 15;
          go_on = n != 0 && have >= MULTI_BITS_NEEDED && write + MULTI_STORE - 1 < threshold;
          if (!go_on) break;
          std::memcpy(block + write, &e, MULTI_STORE);  // three symbol bytes and a spare one
          write += n;
          bits >>= used;
          have -= static_cast<int>(used);
        }
        if (!go_on) break;
      }
    }
    const SqueezeLookupEntry e = t.lookup[bits & 0xFF];
    if (e.bits > have) break;  // the code runs past the member's last bit
    if (e.symbol < END_SYMBOL) [[likely]] {
      bits >>= e.bits;
      have -= e.bits;
      if (have < 8 && !fill()) break;
      RETURN_IF_SINK_STOPPED(store(static_cast<std::uint8_t>(e.symbol)));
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
    RETURN_IF_SINK_STOPPED(store(static_cast<std::uint8_t>(symbol)));
  }
stopped:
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
