// The decoders' edge cases: hand-made LZW code streams (width changes,
// clears, the code being defined, short last blocks), squeezed trees at the
// limits and where the header scan goes on after a squeezed member, old crunched
// slot placement and the string overflow, and the run-length stage of
// method 8 around the lowered threshold.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "decode_driver.h"
#include "encoders.h"
#include "harness.h"
#include "test_bytes.h"

namespace {

using Codes = std::vector<unsigned>;

constexpr unsigned CLEAR = 256;


// Bytes without 0x90, so that they pass the run-length stage unchanged.
Bytes plain_bytes(std::size_t n, unsigned seed = 0) {
  Bytes v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(0x20 + (i * 7 + seed) % 90);
  return v;
}

Codes codes_of(const Bytes& bytes) { return Codes(bytes.begin(), bytes.end()); }

// Lays out a code sequence as the dynamic LZW members do: least significant
// bit first in blocks of `width` bytes, eight codes a block. The width grows
// when the decoder's next entry number passes 2^width - 1 (the first code
// adds no entry, every later one does until the table is full) and a clear
// starts over at 9 bits. A block cut short by a width change or a clear
// still takes its full size; its unused bits are filled with `junk` so that
// a decoder reading them would show it. The last block holds only the bytes
// its codes need.
Bytes pack_codes(const Codes& codes, int max_bits, std::uint8_t junk = 0xA5) {
  Bytes out;
  std::vector<std::uint8_t> block(16, 0);
  unsigned width = 9, bit = 0, next = 257;
  const unsigned table_end = 1u << max_bits;
  auto limit = [&] { return width == static_cast<unsigned>(max_bits) ? table_end : (1u << width) - 1; };
  auto cut_block = [&] {
    if (bit == 0) return;
    for (unsigned b = bit; b < 8 * width; ++b)
      if ((junk >> (b % 8)) & 1) block[b / 8] |= static_cast<std::uint8_t>(1u << (b % 8));
    out.insert(out.end(), block.begin(), block.begin() + width);
    std::fill(block.begin(), block.end(), 0);
    bit = 0;
  };
  bool first = true;
  for (unsigned code : codes) {
    if (next > limit()) {
      cut_block();
      ++width;
    }
    for (unsigned i = 0; i < width; ++i, ++bit)
      if ((code >> i) & 1) block[bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
    if (bit == 8 * width) {
      out.insert(out.end(), block.begin(), block.begin() + width);
      std::fill(block.begin(), block.end(), 0);
      bit = 0;
    }
    if (first) {
      first = false;
    } else if (code == CLEAR) {
      cut_block();
      width = 9;
      next = 256;
    } else if (next < table_end) {
      ++next;
    }
  }
  out.insert(out.end(), block.begin(), block.begin() + (bit + 7) / 8);
  return out;
}

// Member data of method 8 (a max-bits byte, then 12-bit codes) or 9.
Bytes lzw_member(std::uint8_t method, const Codes& codes, std::uint8_t max_bits_byte = 12) {
  if (method == 8) return Bytes{max_bits_byte} + pack_codes(codes, 12);
  return pack_codes(codes, 13);
}

void expect_expands(std::uint8_t method, const Bytes& data, const Bytes& expected,
                    std::uint32_t threshold = LARGEST_THRESHOLD) {
  const DecodedMember got = decode_member(method, data, ref_crc16(expected), {threshold, ""});
  EXPECT_TRUE(got.crc_ok);
  EXPECT_TRUE(same_bytes(got.bytes, expected));
}

// ---------------------------------------------------------------------------
// Dynamic LZW (methods 8 and 9)

TEST(LzwEdges, HandMadeCodeStreams) {
  const Bytes literals = plain_bytes(300);
  Codes after_clear = codes_of(plain_bytes(40));
  after_clear.insert(after_clear.begin() + 13, CLEAR);  // mid-block: the block's remaining codes are junk
  const Bytes after_clear_bytes = plain_bytes(40);
  Codes two_clears = codes_of(plain_bytes(600, 3));
  two_clears.insert(two_clears.begin() + 400, CLEAR);   // after the first width change
  two_clears.insert(two_clears.begin() + 300, CLEAR);
  // 256 codes at 9 bits counting the one after the clear, then 10 bits.
  Codes wide_after_clear = {0x41, CLEAR};
  const Bytes wide_bytes = plain_bytes(270, 5);
  wide_after_clear.insert(wide_after_clear.end(), wide_bytes.begin(), wide_bytes.end());

  const struct {
    const char* label;
    Codes codes;
    Bytes expected;
  } cases[] = {
      {"the code being defined", {65, 66, 258, 67}, bytes_of("ABBBC")},
      {"a code above the one being defined", {65, 66, 400, 67}, bytes_of("ABBBC")},
      {"a chain of codes being defined", {65, 257, 258}, bytes_of("AAAAAA")},
      {"entries used by later codes", {65, 66, 67, 257, 259, 258}, bytes_of("ABCABCABC")},
      {"a first code of 256", {256, 65, 66}, Bytes{0, 'A', 'B'}},
      {"the first code only", {0x5A}, bytes_of("Z")},
      {"the 256th and 257th codes", codes_of(literals), literals},
      {"a clear in the middle of a block", after_clear, after_clear_bytes},
      {"two clears", two_clears, plain_bytes(600, 3)},
      {"nine bits again after a clear", wide_after_clear, Bytes{0x41} + wide_bytes},
  };
  for (std::uint8_t method : {8, 9}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.label) + ", method " + std::to_string(method));
      expect_expands(method, lzw_member(method, c.codes), c.expected);
    }
  }
}

TEST(LzwEdges, MaxBitsByteIsIgnored) {
  const Bytes data = bytes_of("a crunched member whose first byte is not looked at");
  const Bytes packed = encode_crunched(data);
  for (std::uint8_t value : {12, 13, 0, 0xFF}) {
    SCOPED_TRACE(value);
    Bytes member = packed;
    member[0] = value;
    expect_expands(8, member, data);
  }
}

TEST(LzwEdges, ShortLastBlock) {
  // 1792 codes fill the 9-, 10- and 11-bit ranges; the codes after them
  // are 12 bits wide and begin a new block.
  const Bytes head = plain_bytes(1792);
  const Bytes tail = bytes_of("XYZ");
  Codes codes = codes_of(head);
  codes.insert(codes.end(), tail.begin(), tail.end());
  const Bytes whole = lzw_member(8, codes);
  const std::size_t head_bytes = whole.size() - 5;  // three 12-bit codes take 5 bytes
  const struct {
    std::size_t last_block;
    std::size_t codes_in_it;
  } cases[] = {{5, 3}, {4, 2}, {3, 2}, {2, 1}, {1, 0}, {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE("last block of " + std::to_string(c.last_block) + " bytes");
    const Bytes member(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(head_bytes + c.last_block));
    expect_expands(8, member, head + Bytes(tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(c.codes_in_it)));
  }
}

TEST(LzwEdges, MembersTooShortForACode) {
  const struct {
    std::uint8_t method;
    Bytes data;
  } cases[] = {{9, {0x41}}, {8, {12}}, {8, {12, 0x41}}};
  for (const auto& c : cases) {
    SCOPED_TRACE("method " + std::to_string(c.method) + ", " + std::to_string(c.data.size()) + " bytes");
    const DecodedMember got = decode_member(c.method, c.data, 0);
    EXPECT_TRUE(got.crc_ok);
    EXPECT_TRUE(got.bytes.empty());
  }
}

// Clears wherever the encoder puts them, and tables that fill and stay full.
TEST(LzwEdges, EncoderClearPatterns) {
  std::mt19937 gen(11);
  Bytes data(90000);
  for (auto& b : data) b = static_cast<std::uint8_t>(gen() % 64 == 0 ? 0x90 : gen() % 32);
  const struct {
    const char* label;
    LzwEncodeOptions options;
  } cases[] = {
      {"a clear every 5 codes", {.clear_when_full = true, .clear_every = 5}},
      {"a clear every 300 codes", {.clear_when_full = true, .clear_every = 300}},
      {"full tables, never cleared", {.clear_when_full = false}},
      {"full tables, then a clear", {.clear_when_full = false, .clear_at = {20000, 20003}}},
  };
  for (const auto& c : cases) {
    for (std::uint32_t threshold : {LARGEST_THRESHOLD, SMALLEST_THRESHOLD}) {
      SCOPED_TRACE(std::string(c.label) + ", threshold " + std::to_string(threshold));
      expect_expands(8, encode_crunched(data, c.options), data, threshold);
      expect_expands(9, encode_squashed(data, c.options), data, threshold);
    }
  }
}

// Method 8 tests the threshold only after runs and whole strings, against a
// threshold lowered by 4096; with the smallest block that is 10240, and the
// data starts at 8194, so a flush comes every 2046 bytes or a little more.
TEST(LzwEdges, CrunchedRunLengthStageAroundTheThreshold) {
  const Bytes fill = plain_bytes(2045);
  // A string ends exactly at the lowered threshold, and the run that
  // follows repeats the byte carried over the flush.
  Codes run_after_flush = codes_of(fill);
  for (unsigned c : {0x41u, 0x90u, 0x05u, 0x42u}) run_after_flush.push_back(c);
  // Escapes and counts inside strings: 258 is 0x90 0x06 (a run of C), 259
  // is 0x06 0x90, whose escape takes the next string's 0x44 as its count.
  Codes escape_across_strings = {0x43, 0x90, 0x06, 258, 259, 0x44, 0x45};
  const struct {
    const char* label;
    Codes codes;
    Bytes expected;
  } cases[] = {
      {"a run right after a flush", run_after_flush, fill + Bytes{0x41, 0x41, 0x41, 0x41, 0x41, 0x42}},
      {"an escape at the end of a string", escape_across_strings, Bytes(11, 0x43) + Bytes(68, 0x06) + Bytes{0x45}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    expect_expands(8, lzw_member(8, c.codes), c.expected, SMALLEST_THRESHOLD);
  }
  // Long strings full of runs, so that strings and runs cross the lowered
  // threshold again and again; the block is exactly as large as the
  // program's, so a store past it would be seen.
  Bytes pattern;
  for (int i = 0; i < 40; ++i) {
    pattern.insert(pattern.end(), 30 + i, static_cast<std::uint8_t>(0x61 + i % 5));
    pattern.insert(pattern.end(), 200 + i, 0x90);
    pattern.push_back(static_cast<std::uint8_t>(i));
  }
  Bytes data;
  while (data.size() < 200000) data.insert(data.end(), pattern.begin(), pattern.end());
  const RleOptions chained{.chain_long_runs = true, .runs_of_escape = true, .min_run = 2};
  for (std::uint32_t threshold : {SMALLEST_THRESHOLD, LARGEST_THRESHOLD}) {
    SCOPED_TRACE(threshold);
    expect_expands(8, encode_crunched(data, {.rle = chained}), data, threshold);
  }
}

// ---------------------------------------------------------------------------
// Squeezed (method 4)

std::vector<std::uint16_t> code_lengths(std::initializer_list<std::pair<int, int>> symbol_lengths) {
  std::vector<std::uint16_t> lengths(SQUEEZE_SYMBOLS, 0);
  for (auto [symbol, length] : symbol_lengths) lengths[static_cast<std::size_t>(symbol)] = static_cast<std::uint16_t>(length);
  return lengths;
}

const RleOptions NO_RUNS{.min_run = 255};

Bytes node_table(std::initializer_list<std::pair<std::uint16_t, std::uint16_t>> nodes) {
  Bytes v{static_cast<std::uint8_t>(nodes.size()), static_cast<std::uint8_t>(nodes.size() >> 8)};
  for (auto [zero, one] : nodes)
    v.insert(v.end(), {static_cast<std::uint8_t>(zero), static_cast<std::uint8_t>(zero >> 8), static_cast<std::uint8_t>(one),
                       static_cast<std::uint8_t>(one >> 8)});
  return v;
}

constexpr std::uint16_t leaf(int symbol) { return static_cast<std::uint16_t>(~symbol); }

TEST(SqueezeEdges, NodeCounts) {
  const DecodedMember none = decode_member(4, Bytes{0, 0}, 0);
  EXPECT_TRUE(none.crc_ok);
  EXPECT_TRUE(none.bytes.empty());
  EXPECT_FALSE(decode_member(4, Bytes{0, 0}, 0x1234).crc_ok);

  // Every byte value has a leaf: 257 leaves, 256 nodes, codes longer than
  // 8 bits for the rare ones (walked bit by bit after the table).
  std::mt19937 gen(3);
  Bytes data(20000);
  for (auto& b : data) b = static_cast<std::uint8_t>(gen() % 16 == 0 ? gen() : gen() % 8);
  for (SqueezeShape shape : {SqueezeShape::HUFFMAN, SqueezeShape::COMB}) {
    const Bytes packed = encode_squeezed(data, {.shape = shape, .all_symbols = true});
    ASSERT_EQ(packed[0] | packed[1] << 8, 256);
    expect_expands(4, packed, data, SMALLEST_THRESHOLD);
  }

  // One node: a 0 bit is the byte 'Q', a 1 bit ends the data.
  expect_expands(4, node_table({{leaf('Q'), leaf(256)}}) + Bytes{0x00, 0xF0}, Bytes(12, 'Q'));
}

// A count of 257 or more is reported and the member passed over; the next
// member is read normally.
TEST(SqueezeEdges, InvalidTreeIsReportedAndTheRunGoesOn) {
  const Bytes next = bytes_of("next member\r\n");
  for (std::uint16_t count : {257, 300, 0xFFFF}) {
    SCOPED_TRACE(count);
    ArcMember bad;
    bad.name = "BAD.TXT";
    bad.method = 4;
    bad.data = Bytes{static_cast<std::uint8_t>(count), static_cast<std::uint8_t>(count >> 8)} + Bytes(40, 0x1A);
    const DecodedArchive run = decode_archive(build_archive({bad, make_member("NEXT.TXT", 3, next)}));
    ASSERT_EQ(run.members.size(), 2u);
    EXPECT_FALSE(run.members[0].verdict);
    EXPECT_TRUE(run.members[0].bytes.empty());
    EXPECT_TRUE(run.members[1].crc_ok);
    EXPECT_TRUE(same_bytes(run.members[1].bytes, next));
    EXPECT_EQ(run.messages, "VELDRIX: BAD.TXT has an invalid decode tree.\r\n");
    EXPECT_EQ(run.exit_code, 1);
  }
}

// Extracted to a file, the abandoned member's target does not remain.
TEST(SqueezeEdges, InvalidTreeRemovesTheTargetFile) {
  ArcMember bad;
  bad.name = "BAD.TXT";
  bad.method = 4;
  bad.data = {0x01, 0x01, 0x00, 0x00};
  const Bytes archive = build_archive({bad, make_member("NEXT.TXT", 4, bytes_of("next\r\n"))});
  RunSpec run;
  run.args = {"T.ARC"};
  run.files = {{"T.ARC", std::string(archive.begin(), archive.end())}};
  const RunResult r = run_quillex(run);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("unSqueezing: BAD.TXT\r\nVELDRIX: BAD.TXT has an invalid decode tree.\r\n"
                       "unSqueezing: NEXT.TXT\r\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(list_files_recursive(r.dir), (std::vector<std::string>{"NEXT.TXT", "T.ARC"}));
  EXPECT_EQ(read_file(r.dir + "/NEXT.TXT"), "next\r\n");
}

// Children that name no node of the store, or walks that never reach a
// leaf: decoding ends without leaving the store, the verdict reports it,
// and the next member is read normally.
TEST(SqueezeEdges, ChildrenOutsideTheStore) {
  const Bytes next = bytes_of("after the damaged tree");
  const struct {
    const char* label;
    Bytes data;
  } cases[] = {
      {"a child of 256 at the root", node_table({{256, leaf(256)}}) + Bytes{0x00, 0x00}},
      {"a child of 0x7FFF below the table's reach",
       node_table({{1, leaf(256)}, {2, leaf(1)}, {3, leaf(2)}, {4, leaf(3)}, {5, leaf(4)}, {6, leaf(5)}, {7, leaf(6)},
                   {8, leaf(7)}, {0x7FFF, leaf(8)}}) +
           Bytes{0x00, 0x00, 0x00}},
      {"a leaf above the end symbol", node_table({{leaf('A'), leaf(0x7FFF)}}) + Bytes{0xF0}},
      {"a cycle", node_table({{1, 1}, {0, 0}}) + Bytes(5, 0x55)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ArcMember damaged;
    damaged.name = "DAMAGED";
    damaged.method = 4;
    damaged.data = c.data;
    damaged.crc = 0x5555;
    const DecodedArchive run = decode_archive(build_archive({damaged, make_member("NEXT", 2, next)}));
    ASSERT_FALSE(run.members.empty());
    EXPECT_TRUE(run.members[0].verdict);
    EXPECT_FALSE(run.members[0].crc_ok);
    if (std::string(c.label) == "a cycle") continue;  // it consumes the rest of the archive
    ASSERT_EQ(run.members.size(), 2u);
    EXPECT_TRUE(run.members[1].crc_ok);
    EXPECT_TRUE(same_bytes(run.members[1].bytes, next));
  }
}

// The squeezed decoder stops at its end code and the header scan goes on
// from there: the next header is found, wherever the end code falls in the
// last byte, whether it is found by the table or walked bit by bit, at an
// input block's end, with or without a password.
TEST(SqueezeEdges, HeaderScanGoesOnAfterTheEndCode) {
  const struct {
    const char* label;
    std::vector<std::uint16_t> lengths;
  } trees[] = {
      // 'A' is the bit 0, the end code the bit 1.
      {"one-bit end code", code_lengths({{'A', 1}, {256, 1}})},
      // The end code is 9 bits long and walked after the table.
      {"nine-bit end code", code_lengths({{'A', 1}, {'B', 2}, {'C', 3}, {'D', 4}, {'E', 5}, {'F', 6}, {'G', 7}, {'H', 8},
                                          {'I', 9}, {256, 9}})},
  };
  const Bytes next = bytes_of("the member after");
  for (const auto& tree : trees) {
    for (std::size_t n = 0; n <= 17; ++n) {
      const Bytes data(n, 'A');
      ArcMember squeezed;
      squeezed.name = "SQ";
      squeezed.method = 4;
      squeezed.crc = ref_crc16(data);
      const Bytes plain = encode_squeezed_with_lengths(data, tree.lengths, NO_RUNS);
      for (const std::string password : {"", "PW"}) {
        squeezed.data = plain;
        garble(squeezed.data, password);
        for (bool squeezed_first : {true, false}) {
          SCOPED_TRACE(std::string(tree.label) + ", " + std::to_string(n) + " bytes, password '" + password + "'" +
                       (squeezed_first ? ", first" : ", last"));
          ArcMember after = make_member("NEXT", 2, next);
          garble(after.data, password);
          const DecodedArchive run = decode_archive(
              build_archive(squeezed_first ? std::vector{squeezed, after} : std::vector{after, squeezed}),
              {LARGEST_THRESHOLD, password});
          ASSERT_EQ(run.members.size(), 2u);
          EXPECT_TRUE(run.members[0].crc_ok && run.members[1].crc_ok);
          EXPECT_TRUE(same_bytes(run.members[squeezed_first ? 0 : 1].bytes, data));
          EXPECT_EQ(run.messages, "");
        }
      }
    }
  }
}

TEST(SqueezeEdges, EndCodeAtTheInputBlockEnd) {
  const auto lengths = code_lengths({{'A', 1}, {256, 1}});
  const Bytes next = bytes_of("next");
  auto garbled = [](ArcMember m, const std::string& password) {
    garble(m.data, password);
    return m;
  };
  for (std::size_t n : {3u, 8u}) {  // an extra byte taken, and exactly the member's bytes
    const Bytes data(n, 'A');
    ArcMember squeezed;
    squeezed.name = "SQ";
    squeezed.method = 4;
    squeezed.crc = ref_crc16(data);
    squeezed.data = encode_squeezed_with_lengths(data, lengths, NO_RUNS);
    // From the data's end just before the block's end to its node count
    // and table lying across it.
    for (int shift = -2; shift <= static_cast<int>(squeezed.data.size()); ++shift) {
      for (const std::string password : {"", "PW"}) {
        SCOPED_TRACE(std::to_string(n) + " bytes, squeezed data ending at 30720 + " + std::to_string(shift) +
                     ", password '" + password + "'");
        const std::size_t headers = 2 * 29;
        const std::size_t filler = static_cast<std::size_t>(30720 + shift) - headers - squeezed.data.size();
        const Bytes fill(filler, 0x1A);
        const DecodedArchive run = decode_archive(build_archive({garbled(make_member("FILL", 2, fill), password),
                                                                 garbled(squeezed, password),
                                                                 garbled(make_member("NEXT", 2, next), password)}),
                                                  {SMALLEST_THRESHOLD, password});
        ASSERT_EQ(run.members.size(), 3u);
        EXPECT_TRUE(run.members[0].crc_ok && run.members[1].crc_ok && run.members[2].crc_ok);
        EXPECT_EQ(run.messages, "");
      }
    }
  }
}

// A squeezed member whose last byte is 0x1A and ends with its end code at
// bit 0: the scan goes on from that byte, taking it for a marker, and the real marker after
// it for a method byte that starts the header over.
TEST(SqueezeEdges, MarkerLikeByteHoldingTheEndCode) {
  // The end code is the bit 0; 'A' is 10 and 'B' 11 in stream order.
  const auto lengths = code_lengths({{'A', 2}, {'B', 2}, {256, 1}});
  const Bytes data(4, 'A');
  ArcMember squeezed;
  squeezed.name = "SQ";
  squeezed.method = 4;
  squeezed.crc = ref_crc16(data);
  squeezed.data = encode_squeezed_with_lengths(data, lengths, NO_RUNS);
  ASSERT_EQ(squeezed.data.back() & 1, 0);
  squeezed.data.back() = 0x1A;  // bits past the end code are not read
  const Bytes next = bytes_of("next");
  const DecodedArchive run = decode_archive(build_archive({squeezed, make_member("NEXT", 2, next)}));
  ASSERT_EQ(run.members.size(), 2u);
  EXPECT_TRUE(run.members[0].crc_ok);
  EXPECT_TRUE(run.members[1].crc_ok);
  EXPECT_EQ(run.messages, "");
}

// A squeezed member whose bit stream stops without the end code ends at its
// own last bit: zero bits past it never become symbols, a code cut by the
// member's end is not stored, and the member after it is found whole. The
// long case goes through the multi-symbol table.
Bytes repeat(const Bytes& piece, std::size_t times) {
  Bytes v;
  for (std::size_t i = 0; i < times; ++i) v.insert(v.end(), piece.begin(), piece.end());
  return v;
}

TEST(SqueezeEdges, MemberWithoutEndCodeEndsAtItsLastBit) {
  // In stream order 'A' is 0, 'B' 10, 'C' 110 and the end code 111.
  const auto lengths = code_lengths({{'A', 1}, {'B', 2}, {'C', 3}, {256, 3}});
  const struct {
    const char* label;
    Bytes data;          // what is encoded
    std::size_t keep;    // bytes of the coded bits kept (after the tree)
    std::size_t expect;  // leading bytes of `data` that must come out
  } cases[] = {
      {"whole bytes of one-bit codes", Bytes(64, 'A'), 8, 64},
      {"one byte of one-bit codes", Bytes(8, 'A'), 1, 8},
      {"a code cut by the member's end", Bytes(7, 'A') + text("C"), 1, 7},
      // 66,666 pairs "AB" (three bits each), then 'A' and the first bit of
      // a 'B', which zero bits past the member would complete.
      {"long member", repeat(text("AB"), 100000), 25000, 133333},
  };
  const Bytes next = text("the member after");
  for (const auto& c : cases) {
    const Bytes expected(c.data.begin(), c.data.begin() + static_cast<std::ptrdiff_t>(c.expect));
    Bytes packed = encode_squeezed_with_lengths(c.data, lengths, NO_RUNS);
    const std::size_t tree = 2 + 4 * (packed[0] | packed[1] << 8);
    ASSERT_GT(packed.size(), tree + c.keep) << c.label;
    packed.resize(tree + c.keep);
    for (const std::string password : {"", "PW"}) {
      SCOPED_TRACE(std::string(c.label) + ", password '" + password + "'");
      ArcMember squeezed;
      squeezed.name = "SQ";
      squeezed.method = 4;
      squeezed.crc = ref_crc16(expected);
      squeezed.data = packed;
      garble(squeezed.data, password);
      ArcMember after = make_member("NEXT", 2, next);
      garble(after.data, password);
      const DecodedArchive run = decode_archive(build_archive({squeezed, after}), {LARGEST_THRESHOLD, password});
      ASSERT_EQ(run.members.size(), 2u);
      EXPECT_TRUE(same_bytes(run.members[0].bytes, expected));
      EXPECT_TRUE(run.members[0].crc_ok && run.members[1].crc_ok);
      EXPECT_EQ(run.messages, "");
    }
  }
}

// ---------------------------------------------------------------------------
// Old crunched (methods 5 and 6)

// The placement of a new string, computed here from the format's rules:
// the home slot from the mid-square hash, else the first free slot from
// the end of the home slot's chain plus 101.
struct SlotModel {
  struct Slot {
    bool used = false;
    unsigned next = 0;
  };
  std::vector<Slot> slots = std::vector<Slot>(4096);
  unsigned byte_slot[256];
  static unsigned home(unsigned pred, unsigned ch) {
    const std::uint32_t d = ((pred + ch) & 0xFFFF) | 0x0800;
    return ((d * d) >> 6) & 0x0FFF;
  }
  unsigned place(unsigned pred, unsigned ch) {
    unsigned h = home(pred, ch);
    if (slots[h].used) {
      while (slots[h].next != 0) h = slots[h].next;
      unsigned t = (h + 101) & 0x0FFF;
      while (slots[t].used) t = (t + 1) & 0x0FFF;
      slots[h].next = t;
      h = t;
    }
    slots[h].used = true;
    return h;
  }
  SlotModel() {
    for (unsigned b = 0; b < 256; ++b) byte_slot[b] = place(0xFFFF, b);
  }
};

Bytes pack_code12(const Codes& codes) {
  Bytes out;
  for (std::size_t i = 0; i < codes.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(codes[i] >> 4));
    const unsigned low = (codes[i] & 0x0F) << 4;
    if (i + 1 == codes.size()) {
      out.push_back(static_cast<std::uint8_t>(low | 0x0F));  // the low half is left over
    } else {
      out.push_back(static_cast<std::uint8_t>(low | codes[i + 1] >> 8));
      out.push_back(static_cast<std::uint8_t>(codes[i + 1]));
    }
  }
  return out;
}

TEST(OldCrunchEdges, HandMadeCodeStreams) {
  SlotModel model;
  ASSERT_EQ(model.byte_slot['A'], 165u);
  const unsigned aa = model.place(165, 'A');  // the string "AA" after the first code 'A'
  const struct {
    const char* label;
    Codes codes;
    Bytes expected;
  } cases[] = {
      {"single bytes where the hash put them", {2048, 0, 64, 165}, Bytes{0, 1, 2, 0x41}},
      {"a code naming the free slot being defined", {165, aa, aa}, bytes_of("AAAAA")},
      {"three codes in five bytes", {165, 165, 165}, bytes_of("AAA")},
      {"the first code only", {165}, bytes_of("A")},
  };
  for (std::uint8_t method : {5, 6}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.label) + ", method " + std::to_string(method));
      expect_expands(method, pack_code12(c.codes), c.expected);
    }
    SCOPED_TRACE("a single byte");
    expect_expands(method, Bytes{0x0A}, {});
  }
}

TEST(OldCrunchEdges, FullTableKeepsDecoding) {
  std::mt19937 gen(5);
  Bytes data(60000);
  for (auto& b : data) b = static_cast<std::uint8_t>(gen() % 3 == 0 ? 0x90 : gen() % 40);
  for (std::uint8_t method : {5, 6}) {
    SCOPED_TRACE(method);
    const Bytes packed = encode_old_crunched(data, method == 6);
    ASSERT_GT(packed.size() * 2 / 3, 3 * 3840u);  // far more codes than the table has strings
    expect_expands(method, packed, data, SMALLEST_THRESHOLD);
  }
}

// Codes that make a string of 4096 bytes, which only damaged data can do:
// a string is added whose predecessor is its own slot. A code naming a free
// slot P becomes the previous code, and the next string, made from P and a
// byte b whose home slot is P, lands in P; the code P then never ends.
Codes endless_string_codes() {
  SlotModel model;
  const unsigned a = model.byte_slot['A'];
  const unsigned a_then_free = model.place(a, 'A');  // where the first added string goes
  for (unsigned p = 0; p < 4096; ++p) {
    if (model.slots[p].used) continue;
    for (unsigned b = 0; b < 256; ++b)
      if (SlotModel::home(p, b) == p && p != a_then_free) return {a, p, model.byte_slot[b], p};
  }
  throw std::logic_error("no slot is its own home");
}

TEST(OldCrunchEdges, EndlessStringIsATableOverflow) {
  for (std::uint8_t method : {5, 6}) {
    SCOPED_TRACE(method);
    ArcMember damaged;
    damaged.name = "LOOP";
    damaged.method = method;
    damaged.data = pack_code12(endless_string_codes());
    const DecodedArchive run = decode_archive(build_archive({damaged, make_member("NEXT", 2, bytes_of("x"))}));
    EXPECT_TRUE(run.fatal);
    EXPECT_EQ(run.exit_code, 6);
    EXPECT_EQ(run.messages, "\r\nVELDRIX: Internal table overflow\r\n");
  }
}

// ---------------------------------------------------------------------------
// The same endings through the program itself.

TEST(DecodeEndings, ThroughTheProgram) {
  const auto one_bit_end = code_lengths({{'A', 1}, {256, 1}});
  auto squeezed = [&](const char* name, std::size_t n) {
    const Bytes data(n, 'A');
    ArcMember m;
    m.name = name;
    m.method = 4;
    m.crc = ref_crc16(data);
    m.data = encode_squeezed_with_lengths(data, one_bit_end, NO_RUNS);
    return m;
  };
  ArcMember loop;
  loop.name = "LOOP";
  loop.method = 5;
  loop.data = pack_code12(endless_string_codes());
  const struct {
    const char* label;
    std::vector<ArcMember> members;
    int exit_code;
    const char* output_end;
  } cases[] = {
      {"squeezed members taking one byte more and exactly their bytes",
       {squeezed("SQ3", 3), squeezed("SQ8", 8), make_member("NEXT", 3, bytes_of("next"))},
       0,
       "Testing: SQ3           Ok\r\nTesting: SQ8           Ok\r\nTesting: NEXT          Ok\r\n"
       "\r\nT.ARC has no errors.\r\n"},
      {"an endless old crunched string",
       {loop, make_member("NEXT", 3, bytes_of("next"))},
       6,
       "Testing: LOOP          \r\nVELDRIX: Internal table overflow\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Bytes archive = build_archive(c.members);
    RunSpec run;
    run.args = {"-T", "T.ARC"};
    run.files = {{"T.ARC", std::string(archive.begin(), archive.end())}};
    const RunResult r = run_quillex(run);
    EXPECT_EQ(r.exit_code, c.exit_code);
    const std::string end = c.output_end;
    EXPECT_TRUE(r.out.size() >= end.size() && r.out.compare(r.out.size() - end.size(), end.size(), end) == 0) << r.out;
  }
}

}  // namespace
