// Reference encoders for tests. See encoders.h.
#include "encoders.h"

#include <algorithm>
#include <numeric>
#include <queue>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

constexpr std::uint8_t RLE_ESCAPE = 0x90;
constexpr std::size_t RLE_MAX_COUNT = 255;

void put_le16(Bytes& out, std::uint16_t v)
{
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_le32(Bytes& out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF));
}

// ---------------------------------------------------------------------------
// Run-length stage

void rle_put_literal(Bytes& out, std::uint8_t b)
{
    out.push_back(b);
    if (b == RLE_ESCAPE) out.push_back(0x00);
}

// ---------------------------------------------------------------------------
// Squeezed

struct SqueezeTree {
    // Children as stored: node index (0..32767) or ~symbol (negative).
    std::vector<std::array<std::int16_t, 2>> nodes;
    // Root-first bits of each symbol's code; empty = no leaf.
    std::array<std::vector<std::uint8_t>, SQUEEZE_SYMBOLS> codes;
};

constexpr std::int16_t leaf_value(int symbol)
{
    return static_cast<std::int16_t>(~symbol);
}

constexpr std::int16_t NO_CHILD = 0x7FFF;

// Canonical prefix code from lengths, laid out as a tree with root node 0.
SqueezeTree tree_from_lengths(std::span<const std::uint16_t> lengths)
{
    if (lengths.size() != SQUEEZE_SYMBOLS) throw std::invalid_argument("need 257 code lengths");
    std::vector<int> order;
    for (int s = 0; s < SQUEEZE_SYMBOLS; ++s)
        if (lengths[s] != 0) order.push_back(s);
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return lengths[a] < lengths[b]; });
    if (order.empty() || lengths[SQUEEZE_END_SYMBOL] == 0)
        throw std::invalid_argument("the end symbol needs a code");

    SqueezeTree tree;
    bool single = order.size() == 1;
    if (single && lengths[order[0]] != 1) throw std::invalid_argument("a lone leaf must have length 1");

    // Canonical assignment on bit strings (lengths may exceed 64).
    std::vector<std::uint8_t> code;
    for (std::size_t i = 0; i < order.size(); ++i) {
        int s = order[i];
        if (i > 0) {
            // increment
            std::size_t k = code.size();
            while (k > 0 && code[k - 1] == 1) code[--k] = 0;
            if (k == 0) throw std::invalid_argument("code lengths oversubscribe the tree");
            code[k - 1] = 1;
        }
        code.resize(lengths[s], 0);
        tree.codes[s] = code;
    }
    if (!single && !std::all_of(code.begin(), code.end(), [](std::uint8_t b) { return b == 1; }))
        throw std::invalid_argument("code lengths leave the tree incomplete");

    tree.nodes.push_back({NO_CHILD, NO_CHILD});
    for (int s : order) {
        std::size_t node = 0;
        const auto& bits = tree.codes[s];
        for (std::size_t i = 0; i + 1 < bits.size(); ++i) {
            if (tree.nodes[node][bits[i]] == NO_CHILD) {
                tree.nodes[node][bits[i]] = static_cast<std::int16_t>(tree.nodes.size());
                tree.nodes.push_back({NO_CHILD, NO_CHILD});
            }
            node = static_cast<std::size_t>(tree.nodes[node][bits[i]]);
        }
        tree.nodes[node][bits.back()] = leaf_value(s);
    }
    if (single) tree.nodes[0][1] = leaf_value(SQUEEZE_END_SYMBOL);
    if (tree.nodes.size() > REF_SQUEEZE_MAX_NODES) throw std::invalid_argument("tree has more than 256 nodes");
    return tree;
}

// Huffman code lengths; zero-frequency symbols listed in `present` still
// get leaves. Ties are broken by insertion order so the result is stable.
std::array<std::uint16_t, SQUEEZE_SYMBOLS> huffman_lengths(
    const std::array<std::uint64_t, SQUEEZE_SYMBOLS>& freq, const std::array<bool, SQUEEZE_SYMBOLS>& present)
{
    struct Item {
        std::uint64_t weight;
        std::size_t seq;
        int node;
    };
    auto later = [](const Item& a, const Item& b) {
        return a.weight != b.weight ? a.weight > b.weight : a.seq > b.seq;
    };
    std::priority_queue<Item, std::vector<Item>, decltype(later)> queue(later);
    std::vector<int> parent;  // over leaves (0..256) and internal nodes
    std::vector<int> leaf_of_symbol(SQUEEZE_SYMBOLS, -1);
    std::size_t seq = 0;
    for (int s = 0; s < SQUEEZE_SYMBOLS; ++s) {
        if (!present[s]) continue;
        leaf_of_symbol[s] = static_cast<int>(parent.size());
        parent.push_back(-1);
        queue.push({freq[s], seq++, leaf_of_symbol[s]});
    }
    std::array<std::uint16_t, SQUEEZE_SYMBOLS> lengths{};
    if (queue.size() == 1) {
        for (int s = 0; s < SQUEEZE_SYMBOLS; ++s)
            if (present[s]) lengths[s] = 1;
        return lengths;
    }
    while (queue.size() > 1) {
        Item a = queue.top();
        queue.pop();
        Item b = queue.top();
        queue.pop();
        int joined = static_cast<int>(parent.size());
        parent.push_back(-1);
        parent[a.node] = joined;
        parent[b.node] = joined;
        queue.push({a.weight + b.weight, seq++, joined});
    }
    for (int s = 0; s < SQUEEZE_SYMBOLS; ++s) {
        if (leaf_of_symbol[s] < 0) continue;
        std::uint16_t depth = 0;
        for (int n = leaf_of_symbol[s]; parent[n] >= 0; n = parent[n]) ++depth;
        lengths[s] = depth;
    }
    return lengths;
}

Bytes squeeze_with_tree(const Bytes& rle, const SqueezeTree& tree)
{
    Bytes out;
    put_le16(out, static_cast<std::uint16_t>(tree.nodes.size()));
    for (const auto& node : tree.nodes) {
        put_le16(out, static_cast<std::uint16_t>(node[0]));
        put_le16(out, static_cast<std::uint16_t>(node[1]));
    }
    // Bits leave root first; within a byte the first bit is bit 0.
    std::uint8_t acc = 0;
    int used = 0;
    auto emit = [&](int symbol) {
        const auto& bits = tree.codes[symbol];
        if (bits.empty()) throw std::invalid_argument("symbol has no code");
        for (std::uint8_t bit : bits) {
            acc = static_cast<std::uint8_t>(acc | (bit << used));
            if (++used == 8) {
                out.push_back(acc);
                acc = 0;
                used = 0;
            }
        }
    };
    for (std::uint8_t b : rle) emit(b);
    emit(SQUEEZE_END_SYMBOL);
    if (used > 0) out.push_back(acc);
    return out;
}

// ---------------------------------------------------------------------------
// Old crunched: the hashed table, placed exactly as the decoder places it

constexpr std::size_t OLD_TABLE_SIZE = 4096;
constexpr std::uint16_t OLD_NO_PRED = 0xFFFF;
constexpr std::uint16_t OLD_MAX_ADDED = 4096 - 256;
constexpr std::uint16_t OLD_PROBE_STEP = 101;

struct OldSlot {
    bool used = false;
    std::uint8_t ch = 0;
    std::uint16_t next = 0;
    std::uint16_t pred = 0;
};

using OldTable = std::vector<OldSlot>;

std::uint16_t old_home(std::uint16_t pred, std::uint8_t ch)
{
    std::uint16_t d = static_cast<std::uint16_t>(pred + ch);
    d |= 0x0800;
    std::uint32_t sq = static_cast<std::uint32_t>(d) * d;
    return static_cast<std::uint16_t>((sq >> 6) & 0x0FFF);
}

// Picks the slot a new string gets and links it into its home chain.
std::uint16_t old_place(OldTable& table, std::uint16_t pred, std::uint8_t ch)
{
    std::uint16_t h = old_home(pred, ch);
    if (!table[h].used) return h;
    while (table[h].next != 0) h = table[h].next;
    std::uint16_t t = static_cast<std::uint16_t>((h + OLD_PROBE_STEP) & 0x0FFF);
    while (table[t].used) t = static_cast<std::uint16_t>((t + 1) & 0x0FFF);
    table[h].next = t;
    return t;
}

void old_add(OldTable& table, std::uint16_t pred, std::uint8_t ch)
{
    std::uint16_t t = old_place(table, pred, ch);
    table[t] = OldSlot{true, ch, 0, pred};
}

// Every string with home h is reachable from h along the next links: links
// are only ever appended at a chain's end, never rewritten.
int old_find(const OldTable& table, std::uint16_t pred, std::uint8_t ch)
{
    std::uint16_t h = old_home(pred, ch);
    if (!table[h].used) return -1;
    for (;;) {
        const OldSlot& s = table[h];
        if (s.used && s.pred == pred && s.ch == ch) return h;
        if (s.next == 0) return -1;
        h = s.next;
    }
}

struct Code12Writer {
    Bytes out;
    bool half = false;  // a code's low nibble waits in the high half of out.back()

    void put(std::uint16_t code)
    {
        if (!half) {
            out.push_back(static_cast<std::uint8_t>(code >> 4));
            out.push_back(static_cast<std::uint8_t>((code & 0x0F) << 4));
            half = true;
        } else {
            out.back() = static_cast<std::uint8_t>(out.back() | (code >> 8));
            out.push_back(static_cast<std::uint8_t>(code & 0xFF));
            half = false;
        }
    }
};

// ---------------------------------------------------------------------------
// Dynamic LZW

constexpr int LZW_MIN_BITS = 9;

// Packs codes LSB first into blocks of `width` bytes (eight codes), and
// follows the decoder's own bookkeeping so that every code goes out at the
// width the decoder will read it with.
struct LzwCodeWriter {
    Bytes out;
    int max_bits = 12;
    std::uint32_t table_limit = 4096;  // entries 0..table_limit-1
    int width = LZW_MIN_BITS;
    std::uint32_t width_limit = 511;
    std::uint32_t decoder_next = 257;  // the decoder's next_code when it reads the next code
    bool first = true;
    std::array<std::uint8_t, 16> block{};
    int bit_pos = 0;

    // The largest decoder_next for which a width still holds: the table's
    // end at the largest width.
    std::uint32_t limit_of(int w) const { return w == max_bits ? (1u << max_bits) : (1u << w) - 1; }

    void flush_block_padded()
    {
        // The decoder takes a whole block of `width` bytes at once and drops
        // whatever it did not use, so a cut block still occupies `width` bytes.
        if (bit_pos == 0) return;
        out.insert(out.end(), block.begin(), block.begin() + width);
        block.fill(0);
        bit_pos = 0;
    }

    void put(std::uint16_t code)
    {
        if (decoder_next > width_limit) {
            flush_block_padded();
            ++width;
            width_limit = limit_of(width);
        }
        for (int i = 0; i < width; ++i) {
            if ((code >> i) & 1) {
                int p = bit_pos + i;
                block[p / 8] = static_cast<std::uint8_t>(block[p / 8] | (1u << (p % 8)));
            }
        }
        bit_pos += width;
        if (bit_pos == 8 * width) {
            out.insert(out.end(), block.begin(), block.begin() + width);
            block.fill(0);
            bit_pos = 0;
        }
        if (code == LZW_CLEAR_CODE && !first) {
            flush_block_padded();
            width = LZW_MIN_BITS;
            width_limit = limit_of(width);
            decoder_next = 256;
        } else if (first) {
            first = false;  // the first code adds no entry
        } else if (decoder_next < table_limit) {
            ++decoder_next;
        }
    }

    void finish()
    {
        // The last block only needs the bytes holding whole codes; the spare
        // bits (fewer than 8) can never form another code.
        out.insert(out.end(), block.begin(), block.begin() + (bit_pos + 7) / 8);
        bit_pos = 0;
    }
};

}  // namespace

// ---------------------------------------------------------------------------

std::uint16_t ref_crc16(ByteView data)
{
    std::uint16_t crc = 0;
    for (std::uint8_t b : data) {
        crc ^= b;
        for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : static_cast<std::uint16_t>(crc >> 1);
    }
    return crc;
}

Bytes rle_encode(ByteView data, const RleOptions& options)
{
    if (options.min_run < 2 || options.min_run > RLE_MAX_COUNT) throw std::invalid_argument("min_run must be 2..255");
    // A run of 2 written as b 0x90 2 is fine; a "run" of 1 would need the
    // count 1, which stands for nothing.
    const std::size_t min_run = options.min_run;
    Bytes out;
    std::size_t i = 0;
    while (i < data.size()) {
        std::uint8_t b = data[i];
        // The longest run this byte may start; counting stops there, so
        // that a long stretch of one byte costs linear time, not quadratic.
        std::size_t longest = data.size() - i;
        if (b == RLE_ESCAPE && !options.runs_of_escape) longest = 1;
        if (!options.chain_long_runs) longest = std::min(longest, RLE_MAX_COUNT);
        std::size_t run = 1;
        while (run < longest && data[i + run] == b) ++run;
        i += run;
        rle_put_literal(out, b);
        std::size_t more = run - 1;  // copies still owed after the literal
        while (more > 0) {
            if (more + 1 < min_run) {
                for (; more > 0; --more) rle_put_literal(out, b);
            } else {
                std::size_t n = std::min(more + 1, RLE_MAX_COUNT);
                out.push_back(RLE_ESCAPE);
                out.push_back(static_cast<std::uint8_t>(n));
                more -= n - 1;
            }
        }
    }
    return out;
}

Bytes encode_packed(ByteView data, const RleOptions& options)
{
    return rle_encode(data, options);
}

std::array<std::uint64_t, SQUEEZE_SYMBOLS> squeeze_frequencies(ByteView data, const RleOptions& rle)
{
    std::array<std::uint64_t, SQUEEZE_SYMBOLS> freq{};
    for (std::uint8_t b : rle_encode(data, rle)) ++freq[b];
    freq[SQUEEZE_END_SYMBOL] = 1;
    return freq;
}

Bytes encode_squeezed_with_lengths(ByteView data, std::span<const std::uint16_t> code_lengths, const RleOptions& rle)
{
    return squeeze_with_tree(rle_encode(data, rle), tree_from_lengths(code_lengths));
}

Bytes encode_squeezed(ByteView data, const SqueezeOptions& options)
{
    if (data.empty() && options.zero_nodes_when_empty) return Bytes{0, 0};
    auto freq = squeeze_frequencies(data, options.rle);
    std::array<bool, SQUEEZE_SYMBOLS> present{};
    for (int s = 0; s < SQUEEZE_SYMBOLS; ++s) present[s] = options.all_symbols || freq[s] > 0;
    present[SQUEEZE_END_SYMBOL] = true;

    std::array<std::uint16_t, SQUEEZE_SYMBOLS> lengths{};
    if (options.shape == SqueezeShape::HUFFMAN) {
        lengths = huffman_lengths(freq, present);
    } else {
        std::vector<int> order;
        for (int s = 0; s < SQUEEZE_SYMBOLS; ++s)
            if (present[s]) order.push_back(s);
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return freq[a] > freq[b]; });
        for (std::size_t i = 0; i < order.size(); ++i)
            lengths[order[i]] = static_cast<std::uint16_t>(std::min(i + 1, std::max<std::size_t>(order.size() - 1, 1)));
    }
    return encode_squeezed_with_lengths(data, lengths, options.rle);
}

Bytes encode_old_crunched(ByteView data, bool run_length, const RleOptions& rle)
{
    Bytes src = run_length ? rle_encode(data, rle) : Bytes(data.begin(), data.end());
    Code12Writer writer;
    if (src.empty()) return {};

    OldTable table(OLD_TABLE_SIZE);
    for (int b = 0; b < 256; ++b) old_add(table, OLD_NO_PRED, static_cast<std::uint8_t>(b));
    std::uint16_t added = 0;

    auto single = [&](std::uint8_t b) { return static_cast<std::uint16_t>(old_find(table, OLD_NO_PRED, b)); };
    std::uint16_t w = single(src[0]);
    for (std::size_t i = 1; i < src.size(); ++i) {
        std::uint8_t c = src[i];
        int found = old_find(table, w, c);
        if (found >= 0) {
            w = static_cast<std::uint16_t>(found);
            continue;
        }
        writer.put(w);
        // The decoder adds this same string one code later, in the same
        // order, so it lands in the same slot.
        if (added < OLD_MAX_ADDED) {
            old_add(table, w, c);
            ++added;
        }
        w = single(c);
    }
    writer.put(w);
    return writer.out;
}

Bytes encode_dynamic_lzw(ByteView data, int max_bits, const LzwEncodeOptions& options)
{
    if (max_bits < 9 || max_bits > 16) throw std::invalid_argument("max_bits must be 9 to 16");
    LzwCodeWriter writer;
    writer.max_bits = max_bits;
    writer.table_limit = 1u << max_bits;
    writer.width_limit = writer.limit_of(LZW_MIN_BITS);
    if (data.empty()) return {};

    // Dictionary of added strings: key (prefix code << 8 | byte) -> code.
    std::unordered_map<std::uint32_t, std::uint16_t> dict;
    std::uint32_t next = 257;
    std::size_t since_clear = 0;
    std::size_t written = 0;  // codes in the stream so far, clears included
    std::size_t clear_index = 0;

    auto emit = [&](std::uint16_t code) {
        writer.put(code);
        ++written;
    };
    auto clear = [&]() {
        // After a clear the decoder's next entry is a throw-away 256; the
        // first real one is 257, made from the code after the clear.
        emit(LZW_CLEAR_CODE);
        dict.clear();
        next = 257;
        since_clear = 0;
    };
    auto clear_requested_here = [&]() {
        while (clear_index < options.clear_at.size() && options.clear_at[clear_index] < written) ++clear_index;
        return clear_index < options.clear_at.size() && options.clear_at[clear_index] == written;
    };

    std::uint16_t w = data[0];
    for (std::size_t i = 1; i < data.size(); ++i) {
        std::uint8_t c = data[i];
        auto it = dict.find((static_cast<std::uint32_t>(w) << 8) | c);
        if (it != dict.end()) {
            w = it->second;
            continue;
        }
        emit(w);
        ++since_clear;
        bool became_full = false;
        if (next < writer.table_limit) {
            dict.emplace((static_cast<std::uint32_t>(w) << 8) | c, static_cast<std::uint16_t>(next));
            ++next;
            became_full = next == writer.table_limit;
        }
        if ((options.clear_when_full && became_full) ||
            (options.clear_every != 0 && since_clear >= options.clear_every)) {
            clear();
        }
        while (clear_requested_here()) clear();
        w = c;
    }
    emit(w);
    writer.finish();
    return writer.out;
}

Bytes encode_crunched(ByteView data, const LzwEncodeOptions& options)
{
    Bytes out{12};
    Bytes codes = encode_dynamic_lzw(rle_encode(data, options.rle), 12, options);
    out.insert(out.end(), codes.begin(), codes.end());
    return out;
}

Bytes encode_squashed(ByteView data, const LzwEncodeOptions& options)
{
    return encode_dynamic_lzw(data, 13, options);
}

Bytes build_member_header(const ArcMember& member)
{
    Bytes out;
    out.push_back(ARC_MARKER_BYTE);
    out.push_back(member.method);
    for (std::size_t i = 0; i < 13; ++i)
        out.push_back(i < member.name.size() ? static_cast<std::uint8_t>(member.name[i]) : 0);
    put_le32(out, static_cast<std::uint32_t>(member.data.size()));
    put_le16(out, member.date);
    put_le16(out, member.time);
    put_le16(out, member.crc);
    if (member.method != 1) put_le32(out, member.expanded_size);
    return out;
}

Bytes build_archive(const std::vector<ArcMember>& members, bool end_marker)
{
    Bytes out;
    for (const ArcMember& m : members) {
        Bytes header = build_member_header(m);
        out.insert(out.end(), header.begin(), header.end());
        out.insert(out.end(), m.data.begin(), m.data.end());
    }
    if (end_marker) {
        out.push_back(ARC_MARKER_BYTE);
        out.push_back(0);
    }
    return out;
}

ArcMember make_member(const std::string& name, std::uint8_t method, ByteView original, std::uint16_t date,
                      std::uint16_t time)
{
    ArcMember m;
    m.name = name;
    m.method = method;
    m.crc = ref_crc16(original);
    m.expanded_size = static_cast<std::uint32_t>(original.size());
    m.date = date;
    m.time = time;
    switch (method) {
    case 1:
    case 2: m.data.assign(original.begin(), original.end()); break;
    case 3: m.data = encode_packed(original); break;
    case 4: m.data = encode_squeezed(original); break;
    case 5: m.data = encode_old_crunched(original, false); break;
    case 6: m.data = encode_old_crunched(original, true); break;
    case 8: m.data = encode_crunched(original); break;
    case 9: m.data = encode_squashed(original); break;
    default: throw std::invalid_argument("no encoder for this method");
    }
    return m;
}

void garble(Bytes& data, const std::string& password_upper)
{
    if (password_upper.empty()) return;
    for (std::size_t j = 0; j < data.size(); ++j)
        data[j] = static_cast<std::uint8_t>(data[j] ^ static_cast<std::uint8_t>(password_upper[j % password_upper.size()]));
}
