#include <cstring>

#include "decode/decoders.h"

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

void build_pair_lookup(SqueezeTables& t) {
  for (unsigned x = 0; x < (1u << SQUEEZE_PAIR_BITS); ++x) {
    SqueezePairEntry p{0, 0, 0, 0};
    const SqueezeLookupEntry a = t.lookup[x & 0xFF];
    if (a.symbol < END_SYMBOL && a.symbol != RLE_ESCAPE) {
      const unsigned rest = x >> a.bits;
      const SqueezeLookupEntry b = t.lookup[rest & 0xFF];
      if (b.symbol < END_SYMBOL && b.symbol != RLE_ESCAPE && a.bits + b.bits <= SQUEEZE_PAIR_BITS)
        p = {static_cast<std::uint8_t>(a.symbol), static_cast<std::uint8_t>(b.symbol), 2,
             static_cast<std::uint8_t>(a.bits + b.bits)};
    }
    t.pairs[x] = p;
  }
}

}  // namespace

// Bit reader: `bits` holds `have` unconsumed stream bits, the next one in
// bit 0; at least 8 are held between symbols (the window of the format's
// 8-bit look-up). Bytes beyond what the window needs may be loaded from the
// current input block; when decoding stops, those are given back, so the
// bytes taken are exactly the ones needed to fill the window past the last
// consumed bit, which the caller's one-byte put-back relies on.
void unsqueeze(InputBuffer& in, OutputBuffer& out, SqueezeTables& t) {
  int first = read_member_byte(in);
  std::uint64_t bits = first == INPUT_END ? 0xFF : static_cast<std::uint64_t>(first);
  int have = 8;
  const std::uint8_t* data = in.data;
  std::uint32_t pos = in.pos;
  std::int32_t count = in.avail;       // bytes left in the current load
  std::int32_t loaded = in.avail;      // count at the last load, for refill_direct
  std::uint8_t* block = out.block;
  std::uint32_t write = out.write;
  const std::uint32_t threshold = out.threshold;
  std::uint8_t escape = out.rle_escape;
  bool at_end_of_file = false;

  // Tops the bit buffer up to at least 8 bits; false at the end of the file.
  auto fill = [&]() -> bool {
    while (have <= 56 && count > 0) {
      bits |= static_cast<std::uint64_t>(data[pos++]) << have;
      have += 8;
      --count;
    }
    if (have >= 8) return true;
    std::int32_t got = refill_direct(in, loaded);
    if (got < 0) {
      at_end_of_file = true;
      return false;
    }
    pos = in.pos;
    count = loaded = got;
    while (have <= 56 && count > 0) {
      bits |= static_cast<std::uint64_t>(data[pos++]) << have;
      have += 8;
      --count;
    }
    return true;
  };
  auto store = [&](std::uint8_t b) {
    if (escape) {
      escape = 0;
      if (b == 0) {
        block[write++] = RLE_ESCAPE;
      } else if (b > 1) {
        fill_run(block + write, block[write - 1], b - 1u);
        write += b - 1u;
      } else {
        return;
      }
    } else if (b == RLE_ESCAPE) {
      escape = 1;
      return;
    } else {
      block[write++] = b;
    }
    if (write >= threshold) [[unlikely]] {
      out.write = write;
      flush_output(out);
      write = out.write;
    }
  };

  if (count < 0) count = 0;
  const bool use_pairs = in.member_left >= SQUEEZE_PAIR_MIN_MEMBER;
  if (use_pairs) build_pair_lookup(t);
  if (!fill()) goto stopped;
  for (;;) {
    if (use_pairs) {
      // Two plain symbols at once when the window holds the 12 bits, the
      // table has them and they do not reach the threshold. (The one-symbol
      // way tops the window up only below 8 bits; how many bytes are loaded
      // ahead changes nothing, as the ones past the window are given back.)
      while (have <= 56 && count > 0) {
        bits |= static_cast<std::uint64_t>(data[pos++]) << have;
        have += 8;
        --count;
      }
      const SqueezePairEntry p = t.pairs[bits & ((1u << SQUEEZE_PAIR_BITS) - 1)];
      // At least 8 bits must remain after both, as after every symbol the
      // one-symbol way takes (it stops at the end of the file otherwise).
      if (p.count == 2 && have >= p.bits + 8 && !escape && write + 2 < threshold) {
        bits >>= p.bits;
        have -= p.bits;
        block[write] = p.first;
        block[write + 1] = p.second;
        write += 2;
        continue;
      }
    }
    const SqueezeLookupEntry e = t.lookup[bits & 0xFF];
    if (e.symbol < END_SYMBOL) [[likely]] {
      bits >>= e.bits;
      have -= e.bits;
      if (have < 8 && !fill()) break;
      store(static_cast<std::uint8_t>(e.symbol));
      continue;
    }
    if (e.symbol != LOOKUP_CONTINUE) break;  // end symbol, stray leaf or bad node: bits not consumed
    bits >>= 8;
    have -= 8;
    if (have < 8 && !fill()) break;
    unsigned node = e.node;
    std::uint16_t symbol;
    for (;;) {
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
    store(static_cast<std::uint8_t>(symbol));
  }
stopped:
  if (at_end_of_file) {
    in.pos = 0;
    in.avail = -1;
  } else {
    // Give back whole bytes loaded beyond the 8-bit window.
    std::uint32_t extra = static_cast<std::uint32_t>(have - 8) / 8;
    in.pos = pos - extra;
    in.avail = count + static_cast<std::int32_t>(extra);
  }
  out.write = write;
  out.rle_escape = escape;
}
