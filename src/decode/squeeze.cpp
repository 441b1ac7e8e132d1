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

constexpr unsigned MULTI_MASK = (1u << SQUEEZE_MULTI_BITS) - 1;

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

  // Loads whole bytes of the current input block while they fit.
  auto top_up = [&]() {
    while (have <= 56 && count > 0) {
      bits |= static_cast<std::uint64_t>(data[pos++]) << have;
      have += 8;
      --count;
    }
  };
  // Tops the bit buffer up to at least 8 bits; false at the end of the file.
  auto fill = [&]() -> bool {
    top_up();
    if (have >= 8) return true;
    std::int32_t got = refill_direct(in, loaded);
    if (got < 0) {
      at_end_of_file = true;
      return false;
    }
    pos = in.pos;
    count = loaded = got;
    top_up();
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
  const bool use_multi = in.member_left >= SQUEEZE_MULTI_MIN_MEMBER;
  if (use_multi) build_multi_lookup(t);
  if (!fill()) goto stopped;
  for (;;) {
    if (use_multi && !escape) {
      // Plain symbols from the multi-symbol table while the window holds at
      // least 20 bits (12 for the entry and the 8 that must remain after
      // every symbol, as the one-symbol way keeps them or stops at the end
      // of the file) and the stores stay below the threshold. Bytes loaded
      // past the window are given back at the end, so how many are loaded
      // ahead changes nothing.
      for (;;) {
        if (count >= 8 && have <= 56) {
          // Eight bytes at once; those that do not fit whole land above
          // `have` and are loaded again, to the same places, next time.
          std::uint64_t ahead;
          std::memcpy(&ahead, data + pos, 8);
          bits |= ahead << have;
          const unsigned take = static_cast<unsigned>(64 - have) >> 3;
          pos += take;
          count -= static_cast<std::int32_t>(take);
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
          go_on = n != 0 && have >= 20 && write + 3 < threshold;
          if (!go_on) break;
          std::memcpy(block + write, &e, 4);
          write += n;
          bits >>= used;
          have -= static_cast<int>(used);
        }
        if (!go_on) break;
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
