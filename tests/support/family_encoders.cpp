#include "family_encoders.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <map>
#include <stdexcept>

#include "encoders.h"

void LsbWriter::put(std::uint32_t value, unsigned bits) {
  for (unsigned k = 0; k < bits; ++k) {
    if (used == 0) out.push_back(0);
    if ((value >> k) & 1) out.back() = static_cast<std::uint8_t>(out.back() | (1u << used));
    used = (used + 1) % 8;
  }
}

void MsbWriter::put(std::uint32_t value, unsigned bits) {
  for (unsigned k = bits; k-- > 0;) {
    if (used == 0) out.push_back(0);
    if ((value >> k) & 1) out.back() = static_cast<std::uint8_t>(out.back() | (0x80u >> used));
    used = (used + 1) % 8;
  }
}

namespace {

using Bytes = std::vector<std::uint8_t>;

// ---- Trimmed ----

constexpr unsigned TRIM_N = 314;
constexpr unsigned TRIM_T = 2 * TRIM_N - 1;
constexpr unsigned TRIM_END = 256;

// The adaptive tree as the format describes it: nodes kept in order of
// count, a leaf's count grows with each use and nodes change places to
// keep the order; all counts halve when the root's reaches 32768.
struct AdaptiveTree {
  std::array<unsigned, TRIM_T + 1> freq{};
  std::array<unsigned, TRIM_T> kid{};
  std::array<unsigned, TRIM_T + TRIM_N> up{};

  AdaptiveTree() {
    for (unsigned s = 0; s < TRIM_N; ++s) {
      freq[s] = 1;
      kid[s] = s + TRIM_T;
      up[s + TRIM_T] = s;
    }
    for (unsigned k = 0, j = TRIM_N; j < TRIM_T; k += 2, ++j) {
      freq[j] = freq[k] + freq[k + 1];
      kid[j] = k;
      up[k] = up[k + 1] = j;
    }
    freq[TRIM_T] = 0xFFFF;
    up[TRIM_T - 1] = 0;
  }

  void halve() {
    std::vector<std::pair<unsigned, unsigned>> leaves;  // (count, kid) in position order
    for (unsigned i = 0; i < TRIM_T; ++i)
      if (kid[i] >= TRIM_T) leaves.push_back({(freq[i] + 1) / 2, kid[i]});
    std::vector<std::pair<unsigned, unsigned>> nodes(leaves);
    for (unsigned i = 0; nodes.size() < TRIM_T; i += 2) {
      const unsigned f = nodes[i].first + nodes[i + 1].first;
      std::size_t at = nodes.size();
      while (at > 0 && f < nodes[at - 1].first) --at;
      nodes.insert(nodes.begin() + static_cast<std::ptrdiff_t>(at), {f, i});
    }
    for (unsigned i = 0; i < TRIM_T; ++i) {
      freq[i] = nodes[i].first;
      kid[i] = nodes[i].second;
    }
    for (unsigned i = 0; i < TRIM_T; ++i) {
      up[kid[i]] = i;
      if (kid[i] < TRIM_T) up[kid[i] + 1] = i;
    }
  }

  // The code of symbol s, root first.
  std::vector<unsigned> code(unsigned s) const {
    std::vector<unsigned> bits;
    for (unsigned pos = up[s + TRIM_T]; pos != TRIM_T - 1;) {
      const unsigned parent = up[pos];
      bits.insert(bits.begin(), pos - kid[parent]);
      pos = parent;
    }
    return bits;
  }

  void count(unsigned s) {
    if (freq[TRIM_T - 1] == 0x8000) halve();
    unsigned c = up[s + TRIM_T];
    do {
      const unsigned k = ++freq[c];
      if (k > freq[c + 1]) {
        unsigned l = c + 1;
        while (k > freq[l + 1]) ++l;
        std::swap(freq[c], freq[l]);
        const unsigned i = kid[c];
        const unsigned j = kid[l];
        kid[c] = j;
        kid[l] = i;
        up[i] = l;
        if (i < TRIM_T) up[i + 1] = l;
        up[j] = c;
        if (j < TRIM_T) up[j + 1] = c;
        c = l;
      }
      c = up[c];
    } while (c != 0);
  }
};

// The canonical code of a position's high 6 bits: lengths 3, 4 (1-3),
// 5 (4-11), 6 (12-23), 7 (24-47), 8 (48-63).
std::pair<unsigned, unsigned> high_code(unsigned high) {
  unsigned code = 0;
  unsigned length = 3;
  for (unsigned v = 0;; ++v) {
    const unsigned want = v < 1 ? 3 : v < 4 ? 4 : v < 12 ? 5 : v < 24 ? 6 : v < 48 ? 7 : 8;
    code <<= want - length;
    length = want;
    if (v == high) return {code, length};
    ++code;
  }
}

}  // namespace

Bytes encode_trimmed_tokens(std::span<const TrimToken> tokens) {
  AdaptiveTree tree;
  MsbWriter w;
  for (const TrimToken& t : tokens) {
    for (unsigned bit : tree.code(t.symbol)) w.put(bit, 1);
    tree.count(t.symbol);
    if (t.symbol > TRIM_END) {
      const auto [code, length] = high_code(t.position >> 6);
      w.put(code, length);
      w.put(t.position & 63, 6);
    }
  }
  return w.out;
}

namespace {

// One step of a greedy LZ77 parse: a byte (length 0) or a match.
struct LzStep {
  std::size_t length;
  std::size_t distance;  // 1 for the byte just before
  std::uint8_t byte;
};

// At each place, the longest match of 3 to `longest` bytes among the latest
// 64 earlier places with the same first three bytes, no farther back than
// reach(place); else the byte.
template <typename Reach>
std::vector<LzStep> greedy_parse(std::span<const std::uint8_t> d, std::size_t longest, Reach reach) {
  std::vector<LzStep> steps;
  // Earlier places of each 3-byte prefix, latest last.
  std::map<std::uint32_t, std::vector<std::size_t>> places;
  auto key = [&](std::size_t i) { return (d[i] << 16) | (d[i + 1] << 8) | d[i + 2]; };
  std::size_t i = 0;
  while (i < d.size()) {
    std::size_t best = 0;
    std::size_t best_from = 0;
    if (i + 3 <= d.size()) {
      auto& list = places[key(i)];
      unsigned tried = 0;
      for (auto it = list.rbegin(); it != list.rend() && tried < 64; ++it, ++tried) {
        if (i - *it > reach(i)) break;
        std::size_t n = 0;
        while (n < longest && i + n < d.size() && d[*it + n] == d[i + n]) ++n;
        if (n > best) {
          best = n;
          best_from = *it;
        }
      }
    }
    const std::size_t step = best >= 3 ? best : 1;
    steps.push_back(best >= 3 ? LzStep{best, i - best_from, 0} : LzStep{0, 0, d[i]});
    for (std::size_t k = i; k < i + step; ++k)
      if (k + 3 <= d.size()) places[key(k)].push_back(k);
    i += step;
  }
  return steps;
}

}  // namespace

Bytes encode_trimmed(std::span<const std::uint8_t> data) {
  const Bytes lz = rle_encode(data);
  std::vector<TrimToken> tokens;
  for (const LzStep& step : greedy_parse(lz, 59, [](std::size_t) { return std::size_t{4096}; })) {
    if (step.length > 0)
      tokens.push_back({static_cast<unsigned>(step.length + 254), static_cast<unsigned>(step.distance - 1)});
    else
      tokens.push_back({step.byte});
  }
  tokens.push_back({TRIM_END});
  return encode_trimmed_tokens(tokens);
}

// ---- Distilled ----

namespace {

constexpr unsigned DI_END = 256;
constexpr unsigned DI_SYMBOLS = 315;

// The extra bits of a distance after `decoded` bytes: by the table of
// output sizes, 0 up to 3 bytes, then one more at 4, 68, 196, ... 4036.
unsigned distilled_extra_bits(std::size_t decoded) {
  static constexpr std::size_t FROM[] = {4, 68, 196, 452, 964, 1988, 4036};
  unsigned e = 0;
  for (std::size_t f : FROM) e += decoded >= f;
  return e;
}

// The fixed code of a distance's high part, as its bits in reading order.
std::vector<unsigned> distilled_high_bits(unsigned h) {
  auto lowest_first = [](unsigned v, unsigned n) {
    std::vector<unsigned> b;
    for (unsigned k = 0; k < n; ++k) b.push_back((v >> k) & 1);
    return b;
  };
  auto join = [](std::vector<unsigned> a, const std::vector<unsigned>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  static const std::vector<unsigned> FIRST[4] = {{0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 1, 1}};
  static const std::vector<unsigned> BY_A[4] = {{1, 0, 0, 0}, {0, 1, 1, 0}, {0, 1, 0, 1}, {0, 1, 1, 1}};
  if (h < 4) return FIRST[h];
  if (h < 12) return join(BY_A[(h - 4) % 4], {(h - 4) / 4});
  if (h < 24) return join(join({1, 0}, lowest_first((h - 12) % 3 + 1, 2)), lowest_first((h - 12) / 3, 2));
  if (h < 48) return join(join({1, 1}, lowest_first((h - 24) % 3, 2)), lowest_first((h - 24) / 3, 3));
  return join({1, 1, 1, 1}, lowest_first(h - 48, 4));
}

}  // namespace

Bytes encode_distilled(std::span<const std::uint8_t> data) {
  const std::vector<LzStep> steps = greedy_parse(data, 60, [](std::size_t decoded) {
    return std::min<std::size_t>(8192, std::size_t{64} << distilled_extra_bits(decoded));
  });
  // A Huffman code over the symbols used (the end, and one byte more when
  // nothing else is: a tree has two leaves at least).
  std::array<std::uint64_t, DI_SYMBOLS> freq{};
  for (const LzStep& step : steps) ++freq[step.length > 0 ? step.length + 254 : step.byte];
  freq[DI_END] = 1;
  if (steps.empty()) freq[0] = 1;
  // Pairs are made lowest weights first; pair k starts at value 2k, so the
  // last one made (the root) starts at N - 2. A child is a pair's index or
  // N + its symbol, settled once N is known.
  struct Child {
    bool leaf;
    unsigned id;  // symbol or pair number
  };
  std::multimap<std::uint64_t, Child> queue;
  for (unsigned sym = 0; sym < DI_SYMBOLS; ++sym)
    if (freq[sym] > 0) queue.insert({freq[sym], {true, sym}});
  std::vector<std::array<Child, 2>> pairs;
  while (queue.size() > 1) {
    auto a = queue.begin();
    auto b = std::next(a);
    const std::uint64_t weight = a->first + b->first;
    pairs.push_back({a->second, b->second});
    queue.erase(a, std::next(b));
    queue.insert({weight, {false, static_cast<unsigned>(pairs.size() - 1)}});
  }
  const unsigned n = static_cast<unsigned>(2 * pairs.size());
  auto value = [&](const Child& c) { return c.leaf ? n + c.id : 2 * c.id; };
  // Each symbol's path from the root, first bit first.
  std::array<std::vector<unsigned>, DI_SYMBOLS> code;
  std::vector<std::pair<unsigned, std::vector<unsigned>>> open = {{static_cast<unsigned>(pairs.size() - 1), {}}};
  while (!open.empty()) {
    auto [pair, path] = open.back();
    open.pop_back();
    for (unsigned bit = 0; bit < 2; ++bit) {
      std::vector<unsigned> longer = path;
      longer.push_back(bit);
      const Child& c = pairs[pair][bit];
      if (c.leaf) code[c.id] = longer;
      else open.push_back({c.id, longer});
    }
  }
  unsigned width = 1;
  while ((n + DI_SYMBOLS - 1) >> width) ++width;
  LsbWriter w;
  w.put(n, 16);
  w.put(width, 8);
  for (const auto& pair : pairs)
    for (const Child& c : pair) w.put(value(c), width);
  auto put_bits = [&](const std::vector<unsigned>& bits) {
    for (unsigned b : bits) w.put(b, 1);
  };
  std::size_t decoded = 0;
  for (const LzStep& step : steps) {
    if (step.length == 0) {
      put_bits(code[step.byte]);
      ++decoded;
      continue;
    }
    put_bits(code[step.length + 254]);
    const unsigned extra = distilled_extra_bits(decoded);
    const std::size_t x = step.distance - 1;
    put_bits(distilled_high_bits(static_cast<unsigned>(x >> extra)));
    w.put(static_cast<std::uint32_t>(x & ((1u << extra) - 1)), extra);
    decoded += step.length;
  }
  put_bits(code[DI_END]);
  return w.out;
}

namespace {

// ---- Crushed ----

constexpr unsigned CR_SLOTS = 8192;
constexpr unsigned CR_FIRST = 257;
constexpr unsigned CR_HISTORY = 500;

// The decoder's state, kept step by step as the format describes it.
struct CrushState {
  std::array<unsigned, CR_SLOTS> parent{};
  std::array<std::uint8_t, CR_SLOTS> byte{};
  std::array<unsigned, CR_SLOTS> counter{};
  std::array<bool, CR_HISTORY> kinds{};
  unsigned strings = 0, oldest = 0, width = 1, mark = 2, next = CR_FIRST, cursor = CR_FIRST;
  bool plain = false;
  bool has_prev = false;
  unsigned prev = 0;
  std::map<std::uint32_t, unsigned> children;  // (parent << 8 | byte) -> slot

  CrushState() {
    for (unsigned b = 0; b < 256; ++b) byte[b] = static_cast<std::uint8_t>(b);
    for (unsigned s = 0; s < CR_FIRST; ++s) counter[s] = 4;
  }
  static unsigned growth(unsigned w, bool plain_mode) {
    const unsigned all = 1u << w;
    return plain_mode ? (all > 256 ? all - 256 : 0) : all;
  }
  bool expressible(unsigned c) const {
    if (c < 256) return plain ? (c ^ 0xFFu) < (1u << width) : true;
    return plain ? c < (1u << width) : c - 256 < (1u << width);
  }
  void put(LsbWriter& w, unsigned c) const {
    if (!plain) {
      w.put(c >= 256, 1);
      if (c >= 256) w.put(c - 256, width);
      else w.put(c, 8);
    } else {
      w.put(c < 256 ? c ^ 0xFF : c, width);
    }
  }
  unsigned victim() {
    unsigned chosen = 0, lowest = 5, s = cursor;
    for (;;) {
      s = s + 1 < CR_SLOTS ? s + 1 : CR_FIRST;
      if (counter[s] < lowest) {
        lowest = counter[s];
        chosen = s;
      }
      if (counter[s] > 0) --counter[s];
      if (counter[s] == 0 || s == cursor) break;
    }
    cursor = s;
    return chosen;
  }
  // Steps 1, 2 and 4 to 6 of a symbol whose string begins with `first`.
  void step(unsigned c, std::uint8_t first) {
    for (unsigned x = c; x >= CR_FIRST; x = parent[x]) counter[x] = 4;
    const bool kind = c >= 256;
    strings = strings + kind - kinds[oldest];
    kinds[oldest] = kind;
    oldest = (oldest + 1) % CR_HISTORY;
    if ((strings >= 375) != plain) {
      plain = !plain;
      mark = growth(width, plain);
    }
    if (has_prev) {
      const bool reused = next == CR_SLOTS;
      const unsigned slot = reused ? victim() : next++;
      if (reused) {
        const auto old = children.find((parent[slot] << 8) | byte[slot]);
        if (old != children.end() && old->second == slot) children.erase(old);
      }
      parent[slot] = prev;
      byte[slot] = first;
      counter[slot] = 2;
      children[(prev << 8) | first] = slot;
    }
    prev = c;
    has_prev = true;
    if (next - CR_FIRST >= mark && width < 13) mark = growth(++width, plain);
  }
};

}  // namespace

Bytes encode_crushed(std::span<const std::uint8_t> data) {
  const Bytes in = rle_encode(data);
  CrushState st;
  LsbWriter w;
  std::vector<bool> on_path(CR_SLOTS);
  std::size_t i = 0;
  while (i < in.size()) {
    // The longest string from here along the children, stopping before a
    // slot met twice (reused slots can make loops); then the longest of
    // its prefixes this mode and width can send.
    std::vector<unsigned> path = {in[i]};
    on_path[in[i]] = true;
    for (std::size_t j = i + 1; j < in.size(); ++j) {
      const auto child = st.children.find((path.back() << 8) | in[j]);
      if (child == st.children.end() || on_path[child->second]) break;
      path.push_back(child->second);
      on_path[child->second] = true;
    }
    for (unsigned s : path) on_path[s] = false;
    while (path.size() > 1 && !st.expressible(path.back())) path.pop_back();
    const unsigned c = path.back();
    if (!st.expressible(c)) throw std::logic_error("a literal this width cannot send");
    st.put(w, c);
    st.step(c, in[i]);
    i += path.size();
  }
  if (!st.plain) {
    w.put(1, 1);
    w.put(0, st.width);
  } else {
    if (st.width < 9) throw std::logic_error("the end code needs 9 bits in plain mode");
    w.put(256, st.width);
  }
  return w.out;
}
