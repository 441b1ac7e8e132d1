// Check of the reference encoders that the tests rely on: a small private
// decoder for each format, written from the decoding rules alone,
// round-trips many inputs; where a test data directory is given, members
// made by other encoders are decoded too and compared byte for byte with
// what the encoders here produce (the comparison is printed, not checked:
// encoders may choose differently and both be right).
//
//   quillex_encoders_selfcheck [tests/data]   (ctest runs it so)
//   quillex_encoders_selfcheck --write-archives DIR
#include "encoders.h"
#include "test_bytes.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>

namespace {

using ByteView = std::span<const std::uint8_t>;

// Running score of one invocation. The test groups add to it through check(), and main turns the
// failed count into the exit status.
struct Tally {
    int passed = 0;
    int failed = 0;
};

// Records one result and carries on after a failure, so a single run reports every mismatch it
// reaches. Passing checks stay silent, and a failure prints its label, which therefore has to name
// the input and the options.
void check(Tally& t, bool ok, const std::string& what)
{
    if (ok) {
        ++t.passed;
    } else {
        ++t.failed;
        std::printf("FAIL: %s\n", what.c_str());
    }
}

// ---------------------------------------------------------------------------
// Run-length stage: previous byte starts as 0, a pending escape at the end
// is dropped.
struct RleSink {
    Bytes out;
    // Set after an unescaped 0x90 and kept between calls, because an escape and its count may come
    // from two different LZW codes or two different tree symbols.
    bool escape = false;

    // Takes one byte of the packed stream. After 0x90, a zero stands for a literal 0x90, a one
    // adds nothing, and n from 2 up adds n - 1 copies of the last output byte, since the first
    // copy was already written. So 41 90 05 gives five 0x41 bytes, and 90 00 90 03 gives three
    // 0x90 bytes.
    void put(std::uint8_t b)
    {
        if (escape) {
            escape = false;
            if (b == 0) {
                out.push_back(0x90);
            } else if (b >= 2) {
                // Copied out of the vector first, because the insert below can move the storage
                // that back() refers to.
                std::uint8_t p = out.empty() ? 0 : out.back();
                out.insert(out.end(), b - 1u, p);
            }
        } else if (b == 0x90) {
            escape = true;
        } else {
            out.push_back(b);
        }
    }
};

Bytes rle_decode(ByteView in)
{
    RleSink s;
    for (std::uint8_t b : in) s.put(b);
    return s.out;
}

// ---------------------------------------------------------------------------
// Squeezed: walk the tree bit by bit, bit 0 of each byte first.
struct SqueezeResult {
    Bytes out;
    // Tells a stream closed by its end code from one that simply ran out of bits. Both return a
    // result, so a caller that cares has to look at this flag.
    bool ended_by_end_code = false;
    std::size_t bytes_touched = 0;  // stream bytes the code bits reach into
};

// Decodes a squeezed member: a 16-bit little-endian node count, four bytes per node (two signed
// child links, low byte first), then the code bits. The symbols go through the run-length stage.
// Returns nullopt when the node table is too large or cut short, or when a link points outside the
// table.
std::optional<SqueezeResult> unsqueeze(ByteView in)
{
    if (in.size() < 2) return std::nullopt;
    std::size_t count = in[0] | (in[1] << 8);
    if (count > 256) return std::nullopt;
    if (in.size() < 2 + 4 * count) return std::nullopt;
    // Sized for the largest permitted table whatever the count, so a link to an index below 256
    // stays inside the vector even if the member defines fewer nodes. Such an undefined node leads
    // back to the root, and the walk still ends because each step uses up a bit.
    std::vector<std::array<std::int16_t, 2>> nodes(256, {0, 0});
    // Default root for a member with no nodes: 0xFEFF is -257 as a signed 16-bit value, and
    // ~(-257) is 256, the end code. Node 0 of the member replaces it when the count is above zero.
    nodes[0] = {static_cast<std::int16_t>(0xFEFF), static_cast<std::int16_t>(0xFEFF)};
    for (std::size_t i = 0; i < count; ++i)
        for (int k = 0; k < 2; ++k)
            nodes[i][k] = static_cast<std::int16_t>(in[2 + 4 * i + 2 * k] | (in[3 + 4 * i + 2 * k] << 8));
    ByteView stream = in.subspan(2 + 4 * count);
    SqueezeResult r;
    RleSink sink;
    std::size_t bit = 0;
    for (;;) {
        int node = 0;
        for (;;) {
            // Running out of bits is not an error here: what was decoded so far is returned and
            // ended_by_end_code stays false.
            if (bit / 8 >= stream.size()) {
                r.out = sink.out;
                return r;  // ran out of data
            }
            int b = (stream[bit / 8] >> (bit % 8)) & 1;
            ++bit;
            std::int16_t child = nodes[node][b];
            // A negative link is a leaf holding the complement of its symbol, so -66 means 65. The
            // complement lets symbol 0 be stored as -1, which plain negation could not tell from a
            // link to node 0.
            if (child < 0) {
                int sym = ~child;
                // Bits used so far, rounded up to whole bytes: 9 bits reach into 2 bytes.
                // round_trips adds this to the table size to show that nothing follows the end
                // code.
                r.bytes_touched = (bit + 7) / 8;
                if (sym >= 256) {
                    r.ended_by_end_code = true;
                    r.out = sink.out;
                    return r;
                }
                sink.put(static_cast<std::uint8_t>(sym));
                break;
            }
            if (child >= 256) return std::nullopt;
            node = child;
        }
    }
}

// The symbol stream of a squeezed member before the run-length stage.
Bytes unsqueeze_symbols(ByteView in)
{
    // Does the same walk as unsqueeze but reads the links straight from the member and does not
    // check them, so the member must carry its complete node table with links inside it. Keeping
    // the run-length codes unexpanded lets the caller compare them with rle_encode output even
    // when the two trees differ.
    std::size_t count = in[0] | (in[1] << 8);
    Bytes syms;
    ByteView stream = in.subspan(2 + 4 * count);
    auto child = [&](int node, int b) {
        std::size_t at = 2 + 4 * static_cast<std::size_t>(node) + 2 * static_cast<std::size_t>(b);
        return static_cast<std::int16_t>(in[at] | (in[at + 1] << 8));
    };
    std::size_t bit = 0;
    for (;;) {
        int node = 0;
        std::int16_t c;
        for (;;) {
            if (bit / 8 >= stream.size()) return syms;
            c = child(node, (stream[bit / 8] >> (bit % 8)) & 1);
            ++bit;
            if (c < 0) break;
            node = c;
        }
        // Stops at the end code (256) without storing it, since it does not fit in a byte and is
        // not part of the run-length stream.
        if (~c >= 256) return syms;
        syms.push_back(static_cast<std::uint8_t>(~c));
    }
}

// ---------------------------------------------------------------------------
// Old crunched
struct OldSlot {
    std::uint8_t used = 0, ch = 0;
    std::uint16_t next = 0, pred = 0;
};

// Hashes a string to its preferred slot: add in 16 bits, set bit 11, square, and keep bits 6 to
// 17. For byte 2 with pred 0xFFFF the sum wraps to 1, d is 2049, the square is 4198401, and the
// result is 64. The widening to 32 bits keeps the square from overflowing.
std::uint16_t old_home(std::uint16_t pred, std::uint8_t ch)
{
    std::uint16_t d = static_cast<std::uint16_t>(static_cast<std::uint16_t>(pred + ch) | 0x0800);
    std::uint32_t s = static_cast<std::uint32_t>(d) * d;
    return static_cast<std::uint16_t>((s >> 6) & 0x0FFF);
}

// Finds the slot for a new entry and links it to its collision chain. The caller must fill the
// returned slot before the next call, because the link is already written and the slot still
// counts as free. At least one slot must be free or the search would not end; uncrunch_old ensures
// this by counting its additions.
std::uint16_t old_slot(std::vector<OldSlot>& t, std::uint16_t pred, std::uint8_t ch)
{
    std::uint16_t h = old_home(pred, ch);
    if (!t[h].used) return h;
    while (t[h].next != 0) h = t[h].next;
    // The search starts 101 slots past the end of the chain and wraps at 4096. Byte 65 also hashes
    // to 64, which byte 2 already holds, so it lands on 64 + 101 = 165.
    std::uint16_t s = (h + 101) & 0x0FFF;
    while (t[s].used) s = (s + 1) & 0x0FFF;
    // A link can use 0 as its end mark because byte 1 takes slot 0 while the table is being set
    // up, before any collision, so the search cannot hand out slot 0 later.
    t[h].next = s;
    return s;
}

struct OldInit {
    std::vector<OldSlot> table;
    // Number of single bytes that did not get their preferred slot, compared with a known value in
    // known_answers.
    int searched = 0;
};

// Enters the 256 single bytes in ascending order. The order matters: a byte that comes later is
// the one pushed to another slot on a collision, and that slot number is its code.
OldInit old_init()
{
    OldInit r;
    r.table.assign(4096, OldSlot{});
    for (int b = 0; b < 256; ++b) {
        std::uint16_t h = old_home(0xFFFF, static_cast<std::uint8_t>(b));
        std::uint16_t s = old_slot(r.table, 0xFFFF, static_cast<std::uint8_t>(b));
        if (s != h) ++r.searched;
        r.table[s] = {1, static_cast<std::uint8_t>(b), 0, 0xFFFF};
    }
    return r;
}

// Decodes 12-bit codes whose values are slots of the hashed table. The decoder rebuilds the table
// as it goes, adding the previous string plus the first byte of the current one after each code
// but the first. With run_length set, the bytes pass through the run-length stage as well.
Bytes uncrunch_old(ByteView in, bool run_length)
{
    std::vector<OldSlot> t = old_init().table;
    std::size_t pos = 0;
    // Low nibble left over from the middle byte of a code pair, or -1 when the next code starts on
    // a byte boundary.
    int pending = -1;
    // Two codes share three bytes, high bits first: 0A 50 41 gives 0x0A5 (165) and then 0x041. A
    // lone nibble at the end of the data is padding and yields -1.
    auto read12 = [&]() -> int {
        if (pending < 0) {
            if (pos + 2 > in.size()) return -1;
            int c = in[pos] * 16 + (in[pos + 1] >> 4);
            pending = in[pos + 1] & 0x0F;
            pos += 2;
            return c;
        }
        if (pos >= in.size()) return -1;
        int c = pending * 256 + in[pos++];
        pending = -1;
        return c;
    };
    RleSink sink;
    Bytes plain;
    auto put = [&](std::uint8_t b) {
        if (run_length) sink.put(b);
        else plain.push_back(b);
    };
    int c = read12();
    if (c < 0) return {};
    std::uint16_t prev = static_cast<std::uint16_t>(c);
    std::uint8_t first = t[c].ch;
    put(first);
    // 4096 slots less the 256 single bytes. Once this many strings are added the table stays as it
    // is and decoding goes on with it.
    int left = 3840;
    for (;;) {
        c = read12();
        if (c < 0) break;
        Bytes stack;
        std::uint16_t e;
        // A code for a slot not yet filled means the encoder used the string it was just defining.
        // That string is the previous one plus its own first byte, so this byte goes on the stack
        // first and comes out last.
        if (t[c].used) {
            e = static_cast<std::uint16_t>(c);
        } else {
            stack.push_back(first);
            e = prev;
        }
        while (t[e].pred != 0xFFFF) {
            stack.push_back(t[e].ch);
            e = t[e].pred;
            // A chain cannot be longer than the table, so reaching 4096 means the links run in a
            // circle; the result is then empty.
            if (stack.size() >= 4096) return {};
        }
        stack.push_back(t[e].ch);
        first = t[e].ch;
        if (left > 0) {
            // Must follow the walk, since the new entry ends in the first byte of the current
            // string, which is known only now. prev is still the previous code here and is
            // replaced just below.
            std::uint16_t s = old_slot(t, prev, first);
            --left;
            t[s] = {1, first, 0, prev};
        }
        prev = static_cast<std::uint16_t>(c);
        for (auto it = stack.rbegin(); it != stack.rend(); ++it) put(*it);
    }
    return run_length ? sink.out : plain;
}

// ---------------------------------------------------------------------------
// Dynamic LZW, block by block.
struct LzwStats {
    std::size_t codes = 0;
    std::size_t clears = 0;
    // Zero-based, with clears counted as codes themselves: A B C clear puts the clear at index 3.
    // The corpus checks pass these positions back to the encoder as its clear_at option.
    std::vector<std::size_t> clear_at;  // code index of each clear
    std::vector<int> all;               // every code, in order
};

// Expands LZW codes that grow from 9 bits up to max_bits, low bit first. With 12 the member starts
// with an extra byte and the output goes through the run-length stage; with 13 there is neither.
// Data that ends early gives what was decoded so far. Passing stats also records the code
// sequence.
Bytes expand_lzw(ByteView in, int max_bits, LzwStats* stats = nullptr)
{
    std::size_t pos = 0;
    if (max_bits == 12 && pos < in.size()) ++pos;  // max-bits byte
    std::uint32_t limit_max = 1u << max_bits;
    int width = 9;
    // next is the entry to be defined next; 256 is the clear code, so the first one is 257.
    std::uint32_t width_limit = 511, next = 257;
    std::vector<std::uint16_t> prefix(8192);
    std::vector<std::uint8_t> suffix(8192);
    std::uint8_t block[16] = {};
    std::size_t block_bytes = 0, bit_pos = 0;
    // Makes the next read start a fresh block and lose what is left of the current one. It is set
    // at the start, after a width change and after a clear.
    bool drop = true;
    auto read_code = [&]() -> int {
        // The width grows when the next entry no longer fits. After 256 codes next is 512, so the
        // 257th code is read at 10 bits.
        if (next > width_limit) {
            ++width;
            // At the largest width the limit is one past the highest code, for example 4096 and
            // not 4095. next stops at that value, so it cannot exceed the limit and the width
            // cannot grow again.
            width_limit = width == max_bits ? limit_max : (1u << width) - 1;
            drop = true;
        }
        // Codes come in blocks of width bytes, which is eight codes. The last block may be
        // shorter: three 9-bit codes take 4 bytes, and the 5 spare bits are too few for another
        // code.
        if (drop || bit_pos + width > 8 * block_bytes) {
            drop = false;
            block_bytes = 0;
            std::memset(block, 0, sizeof block);
            while (block_bytes < static_cast<std::size_t>(width) && pos < in.size()) block[block_bytes++] = in[pos++];
            bit_pos = 0;
            if (8 * block_bytes < static_cast<std::size_t>(width)) return -1;
        }
        int code = 0;
        for (int i = 0; i < width; ++i) {
            std::size_t p = bit_pos + i;
            code |= ((block[p / 8] >> (p % 8)) & 1) << i;
        }
        bit_pos += width;
        return code;
    };
    RleSink sink;
    Bytes plain;
    auto put = [&](std::uint8_t b) {
        if (max_bits == 12) sink.put(b);
        else plain.push_back(b);
    };
    int c = read_code();
    if (c < 0) return {};
    if (stats) {
        ++stats->codes;
        stats->all.push_back(c);
    }
    std::uint32_t prev = static_cast<std::uint32_t>(c);
    std::uint8_t first = static_cast<std::uint8_t>(c & 0xFF);
    put(first);
    for (;;) {
        c = read_code();
        if (c < 0) break;
        if (stats) {
            ++stats->codes;
            stats->all.push_back(c);
        }
        if (c == 256) {
            if (stats) {
                ++stats->clears;
                stats->clear_at.push_back(stats->codes - 1);
            }
            // Back to 256 and not 257, because the first code after a clear also adds an entry,
            // joining it to the code before the clear. That entry takes number 256, which cannot
            // be referred to since 256 means clear, and real strings start at 257 again.
            next = 256;
            width = 9;
            width_limit = 511;
            drop = true;
            continue;
        }
        Bytes rev;
        std::uint32_t x = static_cast<std::uint32_t>(c);
        // The code names the entry about to be defined: the previous string plus its own first
        // byte. In 65 66 258 67, code 258 arrives while next is 258, so it becomes the string of
        // 66 plus B, that is BB, and the whole decodes to ABBBC.
        if (x >= next) {
            rev.push_back(first);
            if (prev >= next) return {};  // damaged; not expected here
            x = prev;
        }
        while (x >= 256) {
            rev.push_back(suffix[x]);
            x = prefix[x];
        }
        rev.push_back(static_cast<std::uint8_t>(x));
        for (auto it = rev.rbegin(); it != rev.rend(); ++it) put(*it);
        // The string was collected back to front, so its last element is the first byte.
        first = rev.back();
        // When the table is full no more entries are added and the existing codes stay valid until
        // a clear arrives.
        if (next < limit_max) {
            prefix[next] = static_cast<std::uint16_t>(prev);
            suffix[next] = first;
            ++next;
        }
        prev = static_cast<std::uint32_t>(c);
    }
    return max_bits == 12 ? sink.out : plain;
}

// ---------------------------------------------------------------------------
// Archive reading (enough for the corpus: well-formed headers only).
struct Member {
    std::string name;
    int method = 0;
    Bytes data;
    std::uint16_t crc = 0;
    std::uint32_t expanded = 0;
};

// Walks the archive from header to header. Each starts with 0x1A and the method number, and a
// method of 0 ends the archive. Multi-byte fields are little-endian. A header that does not fit
// ends the walk, and a member that runs past the end keeps the bytes that are there.
std::vector<Member> read_archive(const Bytes& a)
{
    std::vector<Member> out;
    std::size_t p = 0;
    while (p + 2 <= a.size() && a[p] == 0x1A && a[p + 1] != 0) {
        Member m;
        m.method = a[p + 1];
        // Method 1 has the short header without the expanded size, so its stored size is used for
        // both.
        std::size_t hl = m.method == 1 ? 25 : 29;
        if (p + hl > a.size()) break;
        // The name field is 13 bytes, and the length limit covers a name that fills it without a
        // terminator.
        m.name = std::string(reinterpret_cast<const char*>(&a[p + 2]), strnlen(reinterpret_cast<const char*>(&a[p + 2]), 13));
        // The top byte is widened before the shift, since shifting an int by 24 could run into the
        // sign bit.
        std::uint32_t size = a[p + 15] | (a[p + 16] << 8) | (a[p + 17] << 16) | (static_cast<std::uint32_t>(a[p + 18]) << 24);
        m.crc = static_cast<std::uint16_t>(a[p + 23] | (a[p + 24] << 8));
        m.expanded = m.method == 1 ? size
                                   : (a[p + 25] | (a[p + 26] << 8) | (a[p + 27] << 16) | (static_cast<std::uint32_t>(a[p + 28]) << 24));
        p += hl;
        m.data.assign(a.begin() + static_cast<std::ptrdiff_t>(p), a.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(p + size, a.size())));
        p += size;
        out.push_back(std::move(m));
    }
    return out;
}

// Picks the decoder for a method. nullopt means a method without a decoder here or a squeezed
// member with a bad table. Other damage shows up as short or wrong output, so callers compare the
// size, the CRC or the expected bytes too.
std::optional<Bytes> decode_member(int method, ByteView data)
{
    switch (method) {
    case 1:
    case 2: return Bytes(data.begin(), data.end());
    case 3: return rle_decode(data);
    case 4: {
        auto r = unsqueeze(data);
        if (!r) return std::nullopt;
        return r->out;
    }
    case 5: return uncrunch_old(data, false);
    case 6: return uncrunch_old(data, true);
    case 8: return expand_lzw(data, 12);
    case 9: return expand_lzw(data, 13);
    default: return std::nullopt;
    }
}

// ---------------------------------------------------------------------------
// Inputs

Bytes text_like(std::size_t n, std::uint32_t seed)
{
    static const char* const WORDS[] = {"the ", "quick ", "brown ", "fox ", "jumps ", "over ", "lazy ", "dog ",
                                        "archive ", "member ", "\r\n", "data ", "code ", "table ", "string "};
    std::mt19937 rng(seed);
    Bytes b;
    while (b.size() < n) {
        const char* w = WORDS[rng() % std::size(WORDS)];
        b.insert(b.end(), w, w + std::strlen(w));
    }
    b.resize(n);
    return b;
}

// Mixes runs of the bytes that matter to the run-length stage, with 0x90 listed twice to make it
// more frequent. About one run in four has a length from 0 to 799, so some need several counts;
// the rest are 1 to 6 long, around the point where a run is worth packing.
Bytes runs_mix(std::size_t n, std::uint32_t seed)
{
    std::mt19937 rng(seed);
    Bytes b;
    static const std::uint8_t VALUES[] = {0x00, 0x90, 0x41, 0xFF, 0x90, 0x01};
    while (b.size() < n) {
        std::uint8_t v = VALUES[rng() % std::size(VALUES)];
        std::size_t len = (rng() % 4 == 0) ? rng() % 800 : rng() % 6 + 1;
        b.insert(b.end(), len, v);
    }
    b.resize(n);
    return b;
}

// Named inputs shared by the round trips and the archive test. They cover the empty member,
// literal escapes, runs near the count limit, codes used while being defined, and enough data to
// fill the string tables.
std::vector<std::pair<std::string, Bytes>> sample_inputs()
{
    std::vector<std::pair<std::string, Bytes>> v;
    v.push_back({"empty", {}});
    v.push_back({"one byte", {0x41}});
    v.push_back({"one 0x90", {0x90}});
    v.push_back({"two 0x90", {0x90, 0x90}});
    v.push_back({"three 0x90", Bytes(3, 0x90)});
    v.push_back({"zeros 2", Bytes(2, 0)});
    v.push_back({"zeros 3", Bytes(3, 0)});
    // Lengths around the largest count. One count covers a run of 255 bytes; a chained second one
    // adds 254 and reaches 509, while starting a fresh run reaches 510.
    for (std::size_t n : {254u, 255u, 256u, 257u, 509u, 510u, 511u, 1000u, 70000u}) {
        v.push_back({"run 0x41 x" + std::to_string(n), Bytes(n, 0x41)});
        v.push_back({"run 0x90 x" + std::to_string(n), Bytes(n, 0x90)});
    }
    v.push_back({"ABABAB kwkwk", bytes_of("ABABABABABABABABAAAAAAAAAAAAAAAAAB")});
    v.push_back({"abcabc", bytes_of("abcabcabcabcabcabcabcabcabcabcabcabc")});
    v.push_back({"0x90 then count-like", {0x41, 0x90, 0x05, 0x90, 0x00, 0x90, 0x90, 0x90, 0x41}});
    {
        Bytes all(256);
        for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
        v.push_back({"all bytes", all});
    }
    v.push_back({"text 5k", text_like(5000, 1)});
    v.push_back({"text 150k", text_like(150000, 2)});
    v.push_back({"random 1k", random_bytes(1000, 3)});
    v.push_back({"random 120k", random_bytes(120000, 4)});
    v.push_back({"random small alphabet 100k", random_bytes(100000, 5, 3)});
    v.push_back({"runs mix 60k", runs_mix(60000, 6)});
    {
        // Skewed: one byte dominates, so other codes get long.
        std::mt19937 rng(7);
        Bytes b(50000);
        for (auto& x : b) {
            std::uint32_t r = rng() % 1000;
            x = r < 900 ? 0x20 : static_cast<std::uint8_t>(rng() % 256);
        }
        v.push_back({"skewed 50k", b});
    }
    {
        // Geometric frequencies: a Huffman tree much deeper than 8.
        Bytes b;
        for (int s = 0; s < 24; ++s) {
            // Counts fall from 131072 for the first value by halves to 2 for the seventeenth, and
            // the last seven values occur once.
            std::size_t n = std::size_t{1} << (s < 17 ? 17 - s : 0);
            for (std::size_t i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(s * 7 + 1));
        }
        // Breaks up the long runs, which the run-length stage would otherwise reduce to a few
        // counts and so flatten the frequencies. The standard library may order the result in its
        // own way, but the byte counts stay the same.
        std::shuffle(b.begin(), b.end(), std::mt19937(8));
        v.push_back({"geometric", b});
    }
    return v;
}

// ---------------------------------------------------------------------------

void round_trips(Tally& t)
{
    for (const auto& [name, data] : sample_inputs()) {
        for (int style = 0; style < 4; ++style) {
            // Bit 0 of style selects chained counts for long runs and bit 1 allows 0x90 itself to
            // be packed as a run, so four styles cover the combinations.
            RleOptions ro{(style & 1) != 0, (style & 2) != 0};
            Bytes r = rle_encode(data, ro);
            bool ok = rle_decode(r) == data;
            // No count of 1 (stands for nothing) and no count directly after the member start.
            for (std::size_t i = 0; i + 1 < r.size(); ++i)
                if (r[i] == 0x90) {
                    // A leading 0x90 may be followed by 0 alone, because a count there would have
                    // no byte before it to repeat.
                    if (r[i + 1] == 1 || (i == 0 && r[i + 1] != 0)) ok = false;
                    // Steps over the byte after the escape. It may itself be 0x90, a count of 144,
                    // and must not be taken for another escape.
                    ++i;
                }
            check(t, ok, "rle style " + std::to_string(style) + " " + name);
            check(t, uncrunch_old(encode_old_crunched(data, true, ro), true) == data, "old crunch 6 style " + name);
            LzwEncodeOptions lo;
            lo.rle = ro;
            check(t, expand_lzw(encode_crunched(data, lo), 12) == data, "crunched style " + name);
            SqueezeOptions so;
            so.rle = ro;
            auto sq = unsqueeze(encode_squeezed(data, so));
            check(t, sq && sq->out == data, "squeezed style " + name);
        }
        for (int shape = 0; shape < 2; ++shape) {
            for (bool all : {false, true}) {
                SqueezeOptions o;
                o.shape = shape ? SqueezeShape::COMB : SqueezeShape::HUFFMAN;
                o.all_symbols = all;
                Bytes enc = encode_squeezed(data, o);
                auto dec = unsqueeze(enc);
                std::size_t count = enc[0] | (enc[1] << 8);
                // Right output alone is not enough here: the stream must stop at its end code, and
                // table plus code bytes must make up the whole member, so stray trailing bytes
                // fail the check.
                bool ok = dec && dec->out == data && dec->ended_by_end_code && count <= 256 &&
                          2 + 4 * count + dec->bytes_touched == enc.size();
                check(t, ok, "squeeze shape " + std::to_string(shape) + " all " + std::to_string(all) + " " + name);
            }
        }
        check(t, uncrunch_old(encode_old_crunched(data, false), false) == data, "old crunch 5 " + name);
        check(t, uncrunch_old(encode_old_crunched(data, true), true) == data, "old crunch 6 " + name);
        // Intervals chosen around the block and width limits. With 7 codes between clears, the
        // clear is the eighth code and fills its block exactly; with 255 to 300 the clears fall
        // close to the change to 10 bits after 256 codes.
        for (std::size_t every : {0u, 1u, 2u, 5u, 7u, 8u, 9u, 100u, 255u, 256u, 300u, 5000u}) {
            for (bool full : {true, false}) {
                LzwEncodeOptions o;
                o.clear_every = every;
                o.clear_when_full = full;
                std::string tag = " every " + std::to_string(every) + " full " + std::to_string(full) + " " + name;
                check(t, expand_lzw(encode_crunched(data, o), 12) == data, "crunched" + tag);
                check(t, expand_lzw(encode_squashed(data, o), 13) == data, "squashed" + tag);
            }
        }
    }
    // An empty input can be encoded as a node count of zero with no code bits behind it, and the
    // decoder has to accept that as an empty member.
    check(t, encode_squeezed({}, SqueezeOptions{SqueezeShape::HUFFMAN, false, true}) == Bytes{0, 0}, "zero nodes");
    {
        auto r = unsqueeze(Bytes{0, 0});
        check(t, r && r->out.empty(), "zero nodes decode");
    }
}

// Fixed inputs with exact bytes, sizes or slots worked out by hand. They catch an encoder and a
// decoder that agree with each other on a wrong format, which the round trips cannot.
void known_answers(Tally& t)
{
    check(t, ref_crc16(bytes_of("123456789")) == 0xBB3D, "crc check value");
    check(t, ref_crc16({}) == 0, "crc empty");
    check(t, rle_encode(Bytes(5, 0x41)) == Bytes({0x41, 0x90, 0x05}), "rle 5 x A");
    check(t, rle_encode(Bytes(3, 0x90)) == Bytes({0x90, 0x00, 0x90, 0x00, 0x90, 0x00}), "rle 3 x 0x90");
    check(t, rle_encode(Bytes(3, 0x90), RleOptions{true, true, 3}) == Bytes({0x90, 0x00, 0x90, 0x03}),
          "rle 3 x 0x90 as a run");
    // 0x41 and FF make 255 bytes, the second FF adds 254 for 509, and 5C (92) adds the last 91.
    check(t, rle_encode(Bytes(600, 0x41)) == Bytes({0x41, 0x90, 0xFF, 0x90, 0xFF, 0x90, 0x5C}), "rle chained 600");
    // Without chaining the byte is written again for each run: 255 + 255 + 90 = 600, and 90 is 5A.
    check(t, rle_encode(Bytes(600, 0x41), RleOptions{false, false, 3}) ==
                 Bytes({0x41, 0x90, 0xFF, 0x41, 0x90, 0xFF, 0x41, 0x90, 0x5A}),
          "rle fresh 600");
    check(t, rle_encode(Bytes(2, 0x41), RleOptions{true, false, 2}) == Bytes({0x41, 0x90, 0x02}), "rle min run 2");
    check(t, rle_encode(Bytes(3, 0x41), RleOptions{true, false, 4}) == Bytes({0x41, 0x41, 0x41}), "rle min run 4");
    check(t, rle_encode(Bytes(2, 0x42)) == Bytes({0x42, 0x42}), "rle 2 x B");
    {
        // Single bytes placed by the hash: 0 -> 2048, 1 -> 0, 2 -> 64, 65 -> 165; 8 by search.
        OldInit init = old_init();
        auto slot_of = [&](int b) {
            for (int s = 0; s < 4096; ++s)
                if (init.table[s].used && init.table[s].ch == b && init.table[s].pred == 0xFFFF) return s;
            return -1;
        };
        check(t, slot_of(0) == 2048 && slot_of(1) == 0 && slot_of(2) == 64 && slot_of(65) == 165 &&
                     init.table[64].next == 165 && init.searched == 8,
              "old crunch single-byte placement");
        // "AAA": codes slot(A)=165, then the slot being defined (A,A).
        Bytes enc = encode_old_crunched(bytes_of("AAA"), false);
        // Three bytes hold two 12-bit codes, so the second code stands for AA although that string
        // is being defined at that moment.
        check(t, enc.size() == 3 && (enc[0] << 4 | enc[1] >> 4) == 165, "old crunch AAA first code");
        // Three codes take 5 bytes; the low nibble of the fifth is zero.
        Bytes enc3 = encode_old_crunched(bytes_of("ABC"), false);
        check(t, enc3.size() == 5 && (enc3[4] & 0x0F) == 0, "old crunch three codes");
    }
    {
        // 65 66 258 67 -> A B B B C at 9 bits.
        Bytes enc = encode_squashed(bytes_of("ABBBC"));
        check(t, expand_lzw(enc, 13) == bytes_of("ABBBC") && enc.size() == 5, "squash ABBBC");
    }
    {
        // 256 codes at 9 bits, the 257th starts a 10-bit block: with no
        // repeats every byte is one code.
        Bytes d;
        for (int i = 0; i < 257; ++i) d.push_back(static_cast<std::uint8_t>(i % 256 == 0 ? i / 256 : i));
        // bytes 0,1,...,255,1: pairs never repeat -> 257 codes.
        Bytes enc = encode_squashed(d);
        // The 256 codes fill 32 blocks of 9 bytes exactly, 288 in all, so no padding comes in
        // between and the last code adds 2 bytes for its 10 bits.
        check(t, enc.size() == 256 * 9 / 8 + 2 && expand_lzw(enc, 13) == d, "squash width change at 257th code");
    }
    {
        // A clear in the middle of a block pads that block to its full width.
        LzwEncodeOptions o;
        o.clear_every = 3;
        Bytes d = bytes_of("ABCDEFGH");
        Bytes enc = encode_squashed(d, o);
        LzwStats st;
        check(t, expand_lzw(enc, 13, &st) == d && st.clears == 2, "squash clears");
        // codes: A B C clr | D E F clr | G H  -> 9 + 9 + 3 bytes
        check(t, enc.size() == 9 + 9 + 3, "squash clear block sizes");
    }
    {
        SqueezeOptions o;
        o.shape = SqueezeShape::COMB;
        o.all_symbols = true;
        Bytes enc = encode_squeezed(bytes_of("x"), o);
        // A binary tree has one inner node fewer than leaves, so 257 symbols need 256 nodes, the
        // most that unsqueeze accepts.
        check(t, (enc[0] | (enc[1] << 8)) == 256, "comb over 257 leaves has 256 nodes");
    }
    {
        std::array<std::uint16_t, SQUEEZE_SYMBOLS> lengths{};
        // Lengths 1 and 2 use up 1/2 + 1/4 of the code space, which leaves a bit pattern without a
        // symbol. Adding B with length 2 below brings the sum to exactly 1, and the same call is
        // then accepted.
        lengths['A'] = 1;
        lengths[SQUEEZE_END_SYMBOL] = 2;
        bool threw = false;
        try {
            (void)encode_squeezed_with_lengths(bytes_of("A"), lengths);
        } catch (const std::invalid_argument&) {
            threw = true;
        }
        check(t, threw, "incomplete lengths rejected");
        lengths['B'] = 2;
        Bytes enc = encode_squeezed_with_lengths(bytes_of("AAB"), lengths);
        auto dec = unsqueeze(enc);
        check(t, dec && dec->out == bytes_of("AAB"), "explicit lengths");
    }
    {
        ArcMember m = make_member("HELLO.TXT", 1, bytes_of("hi"));
        Bytes a = build_archive({m});
        // 25 header bytes, 2 of data and 2 for the end mark.
        check(t, a.size() == 25 + 2 + 2 && a[1] == 1, "method 1 short header");
        Bytes g = bytes_of("abcdef");
        garble(g, "XY");
        // The key is XORed over the data in place and starts again when used up, so the third byte
        // meets X again. Applying the same key twice restores the data.
        check(t, g[0] == ('a' ^ 'X') && g[1] == ('b' ^ 'Y') && g[2] == ('c' ^ 'X'), "garble cycle");
    }
}

// Packs the samples with each method into one archive and reads it back. The decoded members are
// checked against the size and CRC in their headers; the comparison with the input bytes itself is
// made in round_trips.
void archive_round_trip(Tally& t)
{
    std::vector<ArcMember> members;
    auto inputs = sample_inputs();
    int k = 0;
    for (std::uint8_t method : {1, 2, 3, 4, 5, 6, 8, 9}) {
        for (const auto& [name, data] : inputs) {
            members.push_back(make_member("M" + std::to_string(k++), method, data));
        }
    }
    Bytes archive = build_archive(members);
    auto read = read_archive(archive);
    check(t, read.size() == members.size(), "archive member count");
    for (std::size_t i = 0; i < read.size() && i < members.size(); ++i) {
        auto dec = decode_member(read[i].method, read[i].data);
        bool ok = dec && dec->size() == read[i].expanded && ref_crc16(*dec) == read[i].crc;
        check(t, ok, "archive member " + read[i].name + " method " + std::to_string(read[i].method));
    }
}

// Decodes members made by other encoders and checks them against the expected files and the header
// CRC. Everything after those two checks is printed for information and cannot fail the run.
void corpus(Tally& t, const std::string& dir)
{
    static const char* const ARCHIVES[] = {"STORED.ARC", "PACKED.ARC", "SQUEEZED.ARC", "OLDCR5.ARC",
                                           "OLDCR6.ARC", "CRUNCHED.ARC", "SQUASHED.ARC", "GARBLED.ARC"};
    for (const char* arc : ARCHIVES) {
        Bytes a = bytes_of(read_file(dir + "/" + arc));
        auto members = read_archive(a);
        check(t, !members.empty(), std::string("corpus read ") + arc);
        for (Member& m : members) {
            std::string tag = std::string(arc) + ":" + m.name;
            // The key was applied to the packed bytes, so it has to be taken off before decoding
            // and before the comparisons below.
            if (std::strcmp(arc, "GARBLED.ARC") == 0) garble(m.data, "OPENSESAME");
            Bytes expected = bytes_of(read_file(dir + "/expected/" + m.name));
            auto dec = decode_member(m.method, m.data);
            check(t, dec && *dec == expected, "corpus decode " + tag);
            check(t, ref_crc16(expected) == m.crc, "corpus crc " + tag);

            Bytes mine;
            switch (m.method) {
            case 2: mine = expected; break;
            case 3: mine = encode_packed(expected); break;
            case 4: mine = encode_squeezed(expected); break;
            case 5: mine = encode_old_crunched(expected, false); break;
            case 6: mine = encode_old_crunched(expected, true); break;
            case 8: mine = encode_crunched(expected); break;
            case 9: mine = encode_squashed(expected); break;
            default: break;
            }
            // The run-length choices tried as an alternative: start a fresh run after 255 instead
            // of chaining, and write 0x90 bytes one by one.
            RleOptions restart{false, false};
            if (m.method == 6 && mine != m.data) {
                Bytes alt = encode_old_crunched(expected, true, restart);
                std::printf("%-28s method 6 with fresh runs after 255 and no 0x90 runs: %s\n", tag.c_str(),
                            alt == m.data ? "IDENTICAL" : "differ");
            }
            if (m.method == 4) {
                // Tree choices differ between encoders; compare the symbol streams.
                auto theirs = unsqueeze_symbols(m.data);
                std::printf("%-28s method 4 symbol stream: default rle %s, fresh-run rle %s\n", tag.c_str(),
                            theirs == rle_encode(expected) ? "IDENTICAL" : "differ",
                            theirs == rle_encode(expected, restart) ? "IDENTICAL" : "differ");
            }
            std::size_t same = 0;
            while (same < mine.size() && same < m.data.size() && mine[same] == m.data[same]) ++same;
            std::printf("%-28s method %d: corpus %6zu bytes, ours %6zu bytes, %s (common prefix %zu)\n", tag.c_str(),
                        m.method, m.data.size(), mine.size(), mine == m.data ? "IDENTICAL" : "differ", same);
            if (m.method == 8 || m.method == 9) {
                LzwEncodeOptions keep;
                // Encoders differ in whether they clear a full table, so the comparison is
                // repeated with the table kept.
                keep.clear_when_full = false;
                Bytes kept = m.method == 8 ? encode_crunched(expected, keep) : encode_squashed(expected, keep);
                std::size_t same2 = 0;
                while (same2 < kept.size() && same2 < m.data.size() && kept[same2] == m.data[same2]) ++same2;
                std::printf("    without clear when full: ours %6zu bytes, %s (common prefix %zu)\n", kept.size(),
                            kept == m.data ? "IDENTICAL" : "differ", same2);
                LzwStats st;
                (void)expand_lzw(m.data, m.method == 8 ? 12 : 13, &st);
                std::printf("    corpus: %zu codes, %zu clears", st.codes, st.clears);
                for (std::size_t c : st.clear_at) std::printf(" @%zu", c);
                if (!st.clear_at.empty()) {
                    LzwEncodeOptions at;
                    // Turned off so that the encoder clears at the listed positions alone. A
                    // remaining difference then comes from something other than the choice of when
                    // to clear.
                    at.clear_when_full = false;
                    at.clear_at = st.clear_at;
                    Bytes again = m.method == 8 ? encode_crunched(expected, at) : encode_squashed(expected, at);
                    std::printf("    with the corpus's clear positions: %s\n", again == m.data ? "IDENTICAL" : "differ");
                }
                LzwStats st2;
                (void)expand_lzw(mine, m.method == 8 ? 12 : 13, &st2);
                std::printf("; ours: %zu codes, %zu clears", st2.codes, st2.clears);
                for (std::size_t c : st2.clear_at) std::printf(" @%zu", c);
                std::printf("\n");
            }
        }
    }
}

// Archives from the field: decode every member, then see whether the
// encoders here reproduce it (LZW with the member's own clear positions).
void real_archives(Tally& t, const std::string& dir)
{
    static const char* const ARCHIVES[] = {"ark11.arc", "cp409doc.ark", "cpm.arc",    "crunch.arc",
                                           "crunch2.arc", "license_cypted.arc", "method2.arc", "method3.arc",
                                           "method9.arc", "squashed.arc", "store.arc"};
    for (const char* arc : ARCHIVES) {
        auto members = read_archive(bytes_of(read_file(dir + "/real/" + arc)));
        check(t, !members.empty(), std::string("real read ") + arc);
        for (Member& m : members) {
            std::string upper = m.name;
            for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            std::string tag = std::string(arc) + ":" + m.name;
            if (std::strcmp(arc, "license_cypted.arc") == 0) garble(m.data, "SECRET");
            auto dec = decode_member(m.method, m.data);
            // The header supplies the expected size and CRC, so each member is checked even if
            // there is no file to compare it with.
            check(t, dec && dec->size() == m.expanded && ref_crc16(*dec) == m.crc, "real decode " + tag);
            std::string exp_path = dir + "/real/expected/" + arc + "/" + upper;
            // The comparison is made if an expected file can be opened and is skipped otherwise.
            // The files are looked up by upper-case name, which is why upper was built above.
            if (std::ifstream(exp_path) && dec) check(t, *dec == bytes_of(read_file(exp_path)), "real expected " + tag);
            if (!dec) continue;
            std::string verdict = "-";
            if (m.method == 8 || m.method == 9) {
                LzwStats st;
                (void)expand_lzw(m.data, m.method == 8 ? 12 : 13, &st);
                LzwEncodeOptions at;
                at.clear_when_full = false;
                at.clear_at = st.clear_at;
                Bytes mine = m.method == 8 ? encode_crunched(*dec, at) : encode_squashed(*dec, at);
                // expand_lzw skips this byte without using its value, so a difference there says
                // nothing about the codes and is removed before comparing.
                if (m.method == 8 && !m.data.empty()) mine[0] = m.data[0];  // max-bits byte as found
                verdict = mine == m.data ? "IDENTICAL" : "differ";
                if (mine != m.data) {
                    LzwStats ours;
                    (void)expand_lzw(mine, m.method == 8 ? 12 : 13, &ours);
                    // Index of the first code that differs, which is more telling than the byte
                    // position alone, because one changed code shifts the strings defined after
                    // it.
                    std::size_t k = 0;
                    while (k < ours.all.size() && k < st.all.size() && ours.all[k] == st.all[k]) ++k;
                    verdict += " at code " + std::to_string(k) + " of " + std::to_string(st.all.size());
                    std::size_t b = 0;
                    while (b < mine.size() && b < m.data.size() && mine[b] == m.data[b]) ++b;
                    verdict += " byte " + std::to_string(b) + " sizes " + std::to_string(m.data.size()) + "/" +
                               std::to_string(mine.size());
                    if (k < st.all.size() && k < ours.all.size())
                        verdict += " (theirs " + std::to_string(st.all[k]) + ", ours " + std::to_string(ours.all[k]) + ")";
                }
                verdict += " (" + std::to_string(st.clears) + " clears)";
            } else if (m.method == 3) {
                verdict = encode_packed(*dec) == m.data ? "IDENTICAL" : "differ";
            } else if (m.method == 4) {
                // The trees may differ between encoders, so the symbols before run-length
                // expansion are compared and not the packed bytes.
                Bytes syms = unsqueeze_symbols(m.data);
                verdict = std::string("symbols ") + (syms == rle_encode(*dec) ? "IDENTICAL" : "differ");
            }
            // Method 9 has no run-length stage to vary. Method 4 does not get here either, because
            // its verdict starts with "symbols".
            if (verdict.rfind("differ", 0) == 0 && m.method != 9) {
                // Which run-length choices would reproduce it?
                for (int style = 0; style < 16; ++style) {
                    // The two low bits of style pick the run options and the rest the shortest
                    // packed run, from 2 to 5. Style 9, for example, means chained counts, no runs
                    // of 0x90 and a minimum of 4.
                    RleOptions ro{(style & 1) != 0, (style & 2) != 0, static_cast<std::size_t>(2 + style / 4)};
                    bool same = false;
                    if (m.method == 3) {
                        same = encode_packed(*dec, ro) == m.data;
                    } else if (m.method == 8) {
                        LzwStats st;
                        (void)expand_lzw(m.data, 12, &st);
                        LzwEncodeOptions at;
                        at.clear_when_full = false;
                        at.clear_at = st.clear_at;
                        at.rle = ro;
                        Bytes mine = encode_crunched(*dec, at);
                        LzwStats ours;
                        (void)expand_lzw(mine, 12, &ours);
                        // Codes are compared and not bytes, so the leading byte and padding bits
                        // do not count as a difference.
                        same = ours.all == st.all;
                    }
                    if (same)
                        verdict += " | same codes with chain " + std::to_string(ro.chain_long_runs) + " escape-runs " +
                                   std::to_string(ro.runs_of_escape) + " min_run " + std::to_string(ro.min_run);
                }
            }
            std::printf("%-30s method %d, %6zu -> %6u bytes: %s\n", tag.c_str(), m.method, m.data.size(),
                        m.expanded, verdict.c_str());
        }
    }
}

// Writes archives made here, for checking with other extractors.
void write_archives(const std::string& dir)
{
    auto save = [&](const std::string& name, const Bytes& bytes) { write_file(dir + "/" + name, text_of(bytes)); };
    // The order matters: entry 0 is used again for the garbled archive and entry 4, the largest
    // text, for the clear tests.
    std::vector<std::pair<std::string, Bytes>> inputs = {
        {"TEXT.TXT", text_like(30000, 11)},    {"RAND.BIN", random_bytes(20000, 12)},
        {"RUNS.BIN", runs_mix(40000, 13)},     {"ONE.BIN", Bytes{0x90}},
        {"BIG.TXT", text_like(200000, 14)},    {"SMALLA.BIN", random_bytes(150000, 15, 4)},
    };
    for (std::uint8_t method : {1, 2, 3, 4, 5, 6, 8, 9}) {
        std::vector<ArcMember> members;
        for (const auto& [name, data] : inputs) members.push_back(make_member(name, method, data));
        save("M" + std::to_string(method) + ".ARC", build_archive(members));
    }
    {
        // Clears mid-block and a full table kept without clearing.
        std::vector<ArcMember> members;
        for (std::size_t every : {0u, 5u, 1000u}) {
            for (bool full : {false, true}) {
                LzwEncodeOptions o;
                o.clear_every = every;
                o.clear_when_full = full;
                for (std::uint8_t method : {8, 9}) {
                    const Bytes& d = inputs[4].second;
                    ArcMember m = make_member("C" + std::to_string(method) + "E" + std::to_string(every) + "F" +
                                                  std::to_string(full),
                                              method, d);
                    // make_member has set the header values from the plain data. Replacing the
                    // packed bytes leaves them valid, because the expanded size and the CRC
                    // describe the unpacked content.
                    m.data = method == 8 ? encode_crunched(d, o) : encode_squashed(d, o);
                    members.push_back(m);
                }
            }
        }
        save("CLEARS.ARC", build_archive(members));
    }
    {
        std::vector<ArcMember> members;
        SqueezeOptions o;
        o.shape = SqueezeShape::COMB;
        o.all_symbols = true;
        for (const auto& [name, data] : inputs) {
            ArcMember m = make_member(name, 4, data);
            // Swapped in for the default encoding in the same way, to give other extractors a very
            // deep tree with 256 nodes.
            m.data = encode_squeezed(data, o);
            members.push_back(m);
        }
        save("COMB.ARC", build_archive(members));
    }
    {
        std::vector<ArcMember> members;
        for (std::uint8_t method : {2, 3, 4, 8}) {
            ArcMember m = make_member("G" + std::to_string(method) + ".TXT", method, inputs[0].second);
            // Done last, on the packed bytes. The CRC was taken from the plain data, so it matches
            // after the key is removed and the member is unpacked.
            garble(m.data, "PASSWORD");
            members.push_back(m);
        }
        save("GARBLED.ARC", build_archive(members));
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 2 && std::strcmp(argv[1], "--write-archives") == 0) {
        write_archives(argv[2]);
        return 0;
    }
    Tally t;
    known_answers(t);
    round_trips(t);
    archive_round_trip(t);
    // The comparisons with outside archives need the data directory; without an argument the run
    // is limited to the self-contained tests.
    if (argc > 1) {
        corpus(t, argv[1]);
        real_archives(t, argv[1]);
    }
    std::printf("%d passed, %d failed\n", t.passed, t.failed);
    // A nonzero status is what makes ctest count the run as failed.
    return t.failed == 0 ? 0 : 1;
}
