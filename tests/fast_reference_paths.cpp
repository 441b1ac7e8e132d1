// The decoders' fast paths against their reference paths: for every method,
// over members on both sides of each fast path's threshold, well formed and
// damaged, both give the same bytes, CRC, flushes, status and input use
// (the comparison is the decoder fuzz targets' own, fuzz/targets.h). And the
// 16-byte escape searches against their byte-at-a-time versions.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../fuzz/targets.h"
#include "decode/rle.h"
#include "encoders.h"
#include "family_encoders.h"
#include "harness.h"

using namespace quillex;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes noise(std::size_t n, std::uint32_t seed) {
  Bytes b(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& v : b) {
    x = x * 1664525u + 1013904223u;
    v = static_cast<std::uint8_t>(x >> 24);
  }
  return b;
}

// Words with runs and 0x90s among them: every run-length form occurs.
Bytes text(std::size_t n, std::uint32_t seed) {
  static const char* const WORDS[] = {"the ", "archive ", "member ", "crunched ", "squeezed ", "\r\n", "----------",
                                      "        ", "history ", "table ", "of ", "a "};
  Bytes b;
  std::uint32_t x = seed;
  while (b.size() < n) {
    x = x * 1103515245u + 12345u;
    const std::uint32_t pick = (x >> 16) % 16;
    if (pick < std::size(WORDS)) {
      for (const char* c = WORDS[pick]; *c; ++c) b.push_back(static_cast<std::uint8_t>(*c));
    } else if (pick == 12) {
      b.insert(b.end(), 3 + (x >> 8) % 300, static_cast<std::uint8_t>(x >> 4));  // a run, at times past 255
    } else if (pick == 13) {
      b.insert(b.end(), 1 + (x >> 8) % 5, RLE_ESCAPE);
    } else {
      b.push_back(static_cast<std::uint8_t>(x >> 8));
    }
  }
  b.resize(n);
  return b;
}

// A member and what it stands for.
struct Member {
  std::string what;
  Bytes data;  // the compressed bytes
};

// The damaged forms of a member: cut short, bits flipped, or replaced by
// noise of the same length.
std::vector<Member> with_damage(const Member& m, std::uint32_t seed) {
  std::vector<Member> all = {m};
  if (m.data.size() < 8) return all;
  all.push_back({m.what + ", cut in half", Bytes(m.data.begin(), m.data.begin() + static_cast<std::ptrdiff_t>(m.data.size() / 2))});
  all.push_back({m.what + ", last byte cut", Bytes(m.data.begin(), m.data.end() - 1)});
  const Bytes places = noise(6, seed);
  for (std::size_t k = 0; k < 3; ++k) {
    Member flipped = {m.what + ", bits flipped", m.data};
    // Early flips derail a whole member; late ones hit the fast paths in full flight.
    const std::size_t at = (k == 0 ? 3 + places[0] % 16 : (m.data.size() * (places[k] + 1)) / 257) % m.data.size();
    flipped.data[at] ^= static_cast<std::uint8_t>(1u << (places[k + 3] % 8));
    flipped.what += " at " + std::to_string(at);
    all.push_back(flipped);
  }
  all.push_back({m.what + " as noise", noise(m.data.size(), seed + 1)});
  return all;
}

// Each member through the target's body, plain at the smallest threshold
// and garbled, straddling a refill, with bytes after it, at another one;
// with short_fast, the fast paths take members of every size.
void expect_paths_agree(const char* (*target)(const std::uint8_t*, std::size_t), std::uint8_t method_index,
                        const std::vector<Member>& members, bool short_fast = false) {
  const std::uint8_t size_option = short_fast ? 0x80 : 0;
  const std::uint8_t password_choice = 0x2B;
  const std::string password = fuzz::password_from(password_choice);
  std::uint32_t seed = 1;
  for (const Member& member : members) {
    for (const Member& m : with_damage(member, seed++)) {
      Bytes plain = {method_index, 0, 0, size_option, 0};
      plain.insert(plain.end(), m.data.begin(), m.data.end());
      const char* failure = target(plain.data(), plain.size());
      EXPECT_EQ(failure, nullptr) << m.what << ": " << failure;

      Bytes garbled = m.data;
      garble(garbled, password);
      Bytes shaped = {method_index, password_choice, 11, static_cast<std::uint8_t>(5 | size_option), 200};
      shaped.insert(shaped.end(), garbled.begin(), garbled.end());
      shaped.insert(shaped.end(), {0x1A, 0x00, 0x1A, 0x02, 'N'});
      failure = target(shaped.data(), shaped.size());
      EXPECT_EQ(failure, nullptr) << m.what << " (garbled, straddling): " << failure;
    }
  }
}

// A run-length stream written directly (a packed member's data): literal
// stretches of 0 to 70 bytes between escapes, so that escapes and their
// count bytes fall at every place of a window and across its end, with
// every kind of count: a literal 0x90 (alone and in rows of up to 60),
// nothing, short runs and runs past 32 bytes.
Bytes escapes_at_every_spacing(std::size_t n) {
  static const std::uint8_t COUNTS[] = {0, 1, 2, 3, 5, 17, 33, 34, 35, 200, 255, 0};
  Bytes b = {'s'};
  for (std::uint32_t k = 0; b.size() < n; ++k) {
    for (std::uint32_t g = 0; g < (k * 13) % 71; ++g) b.push_back(static_cast<std::uint8_t>('a' + (k + g) % 26));
    const std::uint8_t count = COUNTS[k % std::size(COUNTS)];
    const std::uint32_t times = count == 0 && k % 5 == 0 ? 1 + k % 60 : 1;
    for (std::uint32_t t = 0; t < times; ++t) b.insert(b.end(), {RLE_ESCAPE, count});
  }
  return b;
}

Member made(std::uint8_t method, const std::string& what, const Bytes& original) {
  return {what, make_member("X", method, original).data};
}

TEST(FastAndReferencePaths, Packed) {
  expect_paths_agree(fuzz::fuzz_packed, 1,
                     {made(3, "text", text(40000, 1)), made(3, "noise", noise(5000, 2)),
                      made(3, "runs of 0x90", Bytes(3000, RLE_ESCAPE)), made(3, "one byte", Bytes{7}),
                      {"escapes at every spacing", escapes_at_every_spacing(30000)}});
  expect_paths_agree(fuzz::fuzz_packed, 0, {made(2, "stored text", text(70000, 3))});
}

TEST(FastAndReferencePaths, Squeezed) {
  SqueezeOptions comb;
  comb.shape = SqueezeShape::COMB;
  SqueezeOptions all;
  all.all_symbols = true;
  const Bytes long_text = text(90000, 4);
  const Bytes mixed = noise(20000, 5);
  expect_paths_agree(fuzz::fuzz_squeezed, 0,
                     {
                         // Compressed sizes on both sides of the multi-symbol table's 16 KiB.
                         made(4, "short text", text(3000, 6)),
                         made(4, "text just under 16 KiB", text(26000, 7)),
                         made(4, "long text", long_text),
                         made(4, "noise", mixed),
                         {"long text, deep tree", encode_squeezed(long_text, comb)},
                         {"noise, every symbol", encode_squeezed(mixed, all)},
                     });
}

// The fast loop runs a second chain from half way along the input block
// and joins it where both have a symbol start; these members make it meet
// the first early, never, or stop short of it.
TEST(FastAndReferencePaths, SqueezedSecondChain) {
  // Seven symbols of 3 bits and the end's: a chain that starts out of step
  // (by 1 or 2 bits) stays out of step.
  std::vector<std::uint16_t> three_bits(SQUEEZE_SYMBOLS, 0);
  Bytes seven;
  for (std::uint8_t b : noise(24000, 18)) {
    const auto c = static_cast<std::uint8_t>('a' + b % 7);
    if (seven.empty() || seven.back() != c) seven.push_back(c);
  }
  for (int c = 'a'; c < 'a' + 7; ++c) three_bits[c] = 3;
  three_bits[SQUEEZE_END_SYMBOL] = 3;

  // The end code a third of the way in, noise after it within the member.
  Member early_end{"text, then noise past the end code", encode_squeezed(text(8000, 19))};
  const Bytes tail = noise(3000, 20);
  early_end.data.insert(early_end.data.end(), tail.begin(), tail.end());

  // A leaf turned into a node past the store: decoding ends at the first
  // 0x01, three quarters of the way in.
  Bytes late_one = text(12000, 21);
  for (auto& b : late_one)
    if (b == 0x01) b = 'x';
  late_one[9000] = 0x01;
  Member bad_node{"text, a bad node late", encode_squeezed(late_one)};
  const std::size_t nodes = bad_node.data[0] | bad_node.data[1] << 8;
  for (std::size_t i = 0; i < 2 * nodes; ++i) {
    std::uint8_t* child = &bad_node.data[2 + 2 * i];
    if ((child[0] | child[1] << 8) == 0xFFFE) child[0] = 44, child[1] = 1;  // ~1 becomes node 300
  }

  // Runs long enough that the expansion reaches the sink's limit (16 times
  // the member) and stops it.
  Bytes runs;
  for (std::uint8_t b : noise(400, 22)) runs.insert(runs.end(), 200 + b % 50, b);

  expect_paths_agree(fuzz::fuzz_squeezed, 0,
                     {
                         made(4, "text", text(12000, 23)),
                         {"three-bit codes", encode_squeezed_with_lengths(seven, three_bits)},
                         early_end,
                         bad_node,
                         made(4, "long runs", runs),
                         made(4, "short text", text(600, 24)),
                         made(4, "noise", noise(3000, 25)),
                     },
                     true);
}

// Cut inside the last code pair, at each of its three bytes.
std::vector<Member> with_pair_cuts(const Member& m) {
  std::vector<Member> all = {m};
  const std::size_t whole = m.data.size() / 3 * 3;
  for (std::size_t keep : {whole - 2, whole - 1}) all.push_back({m.what + ", cut in a pair", Bytes(m.data.begin(), m.data.begin() + static_cast<std::ptrdiff_t>(keep))});
  return all;
}

TEST(FastAndReferencePaths, OldCrunched) {
  // Past 128 KiB of decoded bytes the history slides; strings made early
  // are used again after it has moved past them.
  const Bytes long_text = text(300000, 8);
  // Strings of hundreds of bytes made (and slid out of the history) before
  // noise fills the table, then used again after it is full; the last
  // stretch expands to more than the fuzz sink takes, so it stops the
  // member in the full-table loop.
  Bytes long_strings(150000, 'a');
  const Bytes filler = noise(8000, 20);
  long_strings.insert(long_strings.end(), filler.begin(), filler.end());
  long_strings.insert(long_strings.end(), 20000, 'a');
  const Bytes more_text = text(40000, 21);
  long_strings.insert(long_strings.end(), more_text.begin(), more_text.end());
  Bytes stopped = long_strings;
  stopped.insert(stopped.end(), 600000, 'a');
  for (std::uint8_t method : {5, 6}) {
    std::vector<Member> members = with_pair_cuts(made(method, "long text", long_text));
    for (const Member& m : with_pair_cuts(made(method, "long strings after the table fills", long_strings))) members.push_back(m);
    members.push_back(made(method, "long strings, stopped by the sink", stopped));
    members.push_back(made(method, "short text", text(2000, 9)));
    members.push_back(method == 5 ? made(5, "noise", noise(20000, 10)) : made(6, "runs of 0x90", Bytes(5000, RLE_ESCAPE)));
    expect_paths_agree(fuzz::fuzz_old_crunched, static_cast<std::uint8_t>(method - 5), members);
  }
}

TEST(FastAndReferencePaths, CrunchedAndSquashed) {
  const Bytes long_text = text(300000, 12);
  LzwEncodeOptions full;
  full.clear_when_full = false;  // early strings stay in use after the history has slid past them
  LzwEncodeOptions clears;
  clears.clear_every = 301;
  std::vector<Member> crunched = {made(8, "short text", text(3000, 13)), made(8, "long text", long_text),
                                  {"long text, full table", encode_crunched(long_text, full)},
                                  {"text, clears", encode_crunched(text(20000, 14), clears)},
                                  made(8, "runs of 0x90", Bytes(9000, RLE_ESCAPE))};
  expect_paths_agree(fuzz::fuzz_lzw, 0, crunched);
  expect_paths_agree(fuzz::fuzz_lzw, 1,
                     {made(9, "short text", text(3000, 15)), made(9, "long text", long_text),
                      {"long text, full table", encode_squashed(long_text, full)}, made(9, "noise", noise(30000, 16))});
}

// Each family member through the target's body, whole and damaged, plain
// and garbled, with an original size that holds it and ones that cut it
// short. `width` is the LZW width given outside the data, 9 to 16.
void expect_family_paths_agree(const char* (*target)(const std::uint8_t*, std::size_t), std::uint8_t codec_index,
                               const std::vector<Member>& members, unsigned width = 9) {
  const std::uint8_t password_choice = 0x2B;
  const std::string password = fuzz::password_from(password_choice);
  const auto width_choice = static_cast<std::uint8_t>(width - 9);
  std::uint32_t seed = 21;
  for (const Member& member : members) {
    for (const Member& m : with_damage(member, seed++)) {
      for (const std::uint8_t sizing : {0, 8, 19}) {
        Bytes plain = {codec_index, 0, 0, 0, 0, width_choice, sizing};
        plain.insert(plain.end(), m.data.begin(), m.data.end());
        const char* failure = target(plain.data(), plain.size());
        EXPECT_EQ(failure, nullptr) << m.what << ", size choice " << int{sizing} << ": " << failure;

        Bytes garbled = m.data;
        garble(garbled, password);
        Bytes shaped = {codec_index, password_choice, 11, 5, 200, width_choice, sizing};
        shaped.insert(shaped.end(), garbled.begin(), garbled.end());
        shaped.insert(shaped.end(), {0x1A, 0x00, 0x1A, 0x02, 'N'});
        failure = target(shaped.data(), shaped.size());
        EXPECT_EQ(failure, nullptr) << m.what << " (garbled, straddling), size choice " << int{sizing} << ": " << failure;
      }
    }
  }
}

// Distilled members: the sample's, and made ones long enough to flush on
// the way.
TEST(FastAndReferencePaths, Distilled) {
  const std::string pak = read_file(corpus_path("family/pak/license.pak"));
  ASSERT_EQ(pak[1], 11);
  constexpr std::size_t HEADER = 29;
  const std::uint32_t size = load_le32(reinterpret_cast<const std::uint8_t*>(pak.data()) + 15);
  ASSERT_LE(HEADER + size, pak.size());
  expect_family_paths_agree(
      fuzz::fuzz_distilled, 0,
      {{"license", Bytes(pak.begin() + HEADER, pak.begin() + static_cast<std::ptrdiff_t>(HEADER + size))},
       {"long text", encode_distilled(text(120000, 22))},
       {"noise", encode_distilled(noise(30000, 23))}});
}

// The LZW of up to 16 bits (codec 0: width byte first; 1: ArcFS crunched,
// with the run-length stage; 2: ArcFS compressed). Past 190 KiB of decoded
// bytes the history slides; strings made early are used after it has.
TEST(FastAndReferencePaths, FamilyLzw) {
  LzwEncodeOptions full;
  full.clear_when_full = false;
  LzwEncodeOptions clears;
  clears.clear_every = 3001;
  const Bytes long_text = text(400000, 24);
  // Strings made at the start and used again only after 300 KB of noise:
  // long gone from the history.
  Bytes again = text(10000, 29);
  const Bytes between = noise(300000, 30);
  again.insert(again.end(), between.begin(), between.end());
  again.insert(again.end(), again.begin(), again.begin() + 10000);
  auto with_width = [](std::uint8_t width, Bytes codes) {
    codes.insert(codes.begin(), width);
    return codes;
  };
  expect_family_paths_agree(fuzz::fuzz_compress, 0,
                            {{"16 bits, long text", with_width(16, encode_dynamic_lzw(long_text, 16, full))},
                             {"16 bits, text again after noise", with_width(16, encode_dynamic_lzw(again, 16, full))},
                             {"12 bits, long text, full table", with_width(12, encode_dynamic_lzw(long_text, 12, full))},
                             {"13 bits, text, clears", with_width(13, encode_dynamic_lzw(text(30000, 25), 13, clears))},
                             {"9 bits, noise", with_width(9, encode_dynamic_lzw(noise(20000, 26), 9, full))}});
  expect_family_paths_agree(fuzz::fuzz_compress, 1, {{"12 bits, runs", encode_dynamic_lzw(rle_encode(text(60000, 27)), 12)}},
                            12);
  expect_family_paths_agree(fuzz::fuzz_compress, 2, {{"14 bits, text", encode_dynamic_lzw(text(60000, 28), 14, full)}}, 14);
}

// The 16-byte searches read up to 15 bytes past the string; here the
// string ends that close to the end of its allocation (the block's or the
// history's room), so the sanitizers see any read beyond it.
TEST(EscapeSearch, SixteenByteFormsMatchByteByByte) {
  constexpr unsigned ROOM = 15;
  const Bytes pattern = noise(200, 17);
  for (unsigned density : {0u, 3u, 16u, 255u}) {
    Bytes bytes = pattern;
    for (std::size_t i = 0; i < bytes.size(); ++i)
      if (bytes[i] < density) bytes[i] = RLE_ESCAPE;
    for (unsigned offset = 0; offset < 48; ++offset) {
      for (unsigned length = 0; length <= 48; ++length) {
        // find_escape from `offset` to `offset + length`, the string ending at the allocation's end less ROOM.
        const std::size_t size = offset + length + ROOM;
        auto block = std::make_unique<std::uint8_t[]>(size);
        std::memcpy(block.get(), bytes.data() + density % 7, size);
        for (unsigned from = offset; from <= offset + length; from += 5)
          ASSERT_EQ(find_escape(block.get(), from, offset + length), find_escape_scalar(block.get(), from, offset + length))
              << "density " << density << " from " << from << " to " << offset + length;
        // escape_mask of one 16-byte load ending at the allocation's end.
        if (length <= 16) {
          auto load = std::make_unique<std::uint8_t[]>(offset + 16);
          std::memcpy(load.get(), bytes.data() + length, offset + 16);
          ASSERT_EQ(escape_mask(load.get() + offset, length), escape_mask_scalar(load.get() + offset, length))
              << "density " << density << " offset " << offset << " length " << length;
        }
      }
      // escape_mask_64 of 64 bytes ending at the allocation's end.
      auto wide = std::make_unique<std::uint8_t[]>(offset + 64);
      std::memcpy(wide.get(), bytes.data() + offset % 7, offset + 64);
      std::uint64_t expected = 0;
      for (unsigned q = 0; q < 4; ++q)
        expected |= std::uint64_t{escape_mask_scalar(wide.get() + offset + 16 * q, 16)} << (16 * q);
      ASSERT_EQ(escape_mask_64(wide.get() + offset), expected) << "density " << density << " offset " << offset;
    }
  }
}

// Literal 0x90 pairs in a row, ended by each kind of pair that is not one
// (another escape, a count byte of 0x90, plain bytes), with every limit;
// the 16-byte load ends at the allocation's end.
TEST(EscapeSearch, LiteralPairsMatchByteByByte) {
  const Bytes enders[] = {{RLE_ESCAPE, 5}, {RLE_ESCAPE, RLE_ESCAPE}, {0, RLE_ESCAPE}, {0, 0}, {'a', 'b'}, {RLE_ESCAPE, 1}};
  for (unsigned pairs = 0; pairs <= 8; ++pairs) {
    for (const Bytes& ender : enders) {
      auto load = std::make_unique<std::uint8_t[]>(16);
      for (unsigned i = 0; i < 8; ++i) {
        load[2 * i] = i < pairs ? RLE_ESCAPE : ender[0];
        load[2 * i + 1] = i < pairs ? 0 : ender[1];
      }
      for (unsigned most = 0; most <= 8; ++most)
        ASSERT_EQ(literal_escape_pairs(load.get(), most), literal_escape_pairs_scalar(load.get(), most))
            << pairs << " pairs, ender " << int(ender[0]) << " " << int(ender[1]) << ", most " << most;
    }
  }
}

}  // namespace
