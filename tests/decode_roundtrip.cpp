// Round trips through every decoder: data compressed by the reference
// encoders, put in an archive, and expanded by the real entry reader and
// member expansion into memory, with the largest output buffer and no
// password, and with the smallest buffer and a password. Then the archives
// made by other tools, expanded the same way with both buffer sizes.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <set>
#include <random>
#include <string>
#include <vector>

#include "decode_driver.h"
#include "encoders.h"
#include "harness.h"
#include "test_bytes.h"

namespace {

// Few values common, most rare, with 0x90 among the common ones.
Bytes skewed_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::geometric_distribution<int> pick(0.08);
  Bytes v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>((pick(gen) + 0x88) & 0xFF);
  return v;
}

Bytes text_bytes(std::size_t n, unsigned seed) {
  static const char* const WORDS[] = {"the ",  "archive ", "member ", "of ",     "CRC ",  "squeezed ",
                                      "data ", "and ",     "block\r\n", "table ", "code ", "0x90 "};
  std::mt19937 gen(seed);
  Bytes v;
  while (v.size() < n) {
    const char* w = WORDS[gen() % std::size(WORDS)];
    for (const char* p = w; *p && v.size() < n; ++p) v.push_back(static_cast<std::uint8_t>(*p));
  }
  return v;
}

// Runs of every length from 1 to 700 of varying bytes, 0x90 and 0 among them.
Bytes run_bytes() {
  Bytes v;
  const std::uint8_t values[] = {0x41, 0x90, 0x00, 0xFF, 0x90, 0x42};
  for (std::size_t len = 1, i = 0; len <= 700; len += 23, ++i) v.insert(v.end(), len, values[i % std::size(values)]);
  return v;
}

struct DataCase {
  std::string label;
  Bytes data;
};

const std::vector<DataCase>& data_cases() {
  static const std::vector<DataCase> cases = [] {
    std::vector<DataCase> c;
    c.push_back({"empty", {}});
    c.push_back({"one byte", {0x41}});
    c.push_back({"one escape byte", {0x90}});
    c.push_back({"run of 0x90", Bytes(1000, 0x90)});
    c.push_back({"runs", run_bytes()});
    c.push_back({"text", text_bytes(50000, 1)});
    c.push_back({"random", random_bytes(5000, 2)});
    c.push_back({"skewed", skewed_bytes(40000, 3)});
    // Around the smallest buffer's threshold, the input block and the
    // largest threshold.
    for (std::size_t n : {14335u, 14336u, 14337u}) c.push_back({"text " + std::to_string(n), text_bytes(n, 4)});
    for (std::size_t n : {30719u, 30720u, 30721u}) c.push_back({"random " + std::to_string(n), random_bytes(n, 5)});
    for (std::size_t n : {63487u, 63488u, 63489u}) c.push_back({"skewed " + std::to_string(n), skewed_bytes(n, 6)});
    // Long enough to fill the LZW tables several times (clear codes), the
    // old crunched table, and the 13-bit table with repeating strings.
    c.push_back({"random 70000", random_bytes(70000, 7)});
    c.push_back({"sixteen values 150000", random_bytes(150000, 8, 16)});
    // Longer than the decoders' history of decoded bytes several times over,
    // with strings from the start used again at the end, after the history
    // has moved past them.
    {
      Bytes mixed = random_bytes(150000, 9, 16);
      const Bytes middle = text_bytes(200000, 10);
      mixed.insert(mixed.end(), middle.begin(), middle.end());
      mixed.insert(mixed.end(), mixed.begin(), mixed.begin() + 100000);
      c.push_back({"mixed 450000", std::move(mixed)});
    }
    return c;
  }();
  return cases;
}

class RoundTrip : public ::testing::TestWithParam<int> {};

TEST_P(RoundTrip, ExpandsToTheOriginalBytes) {
  const std::uint8_t method = static_cast<std::uint8_t>(GetParam());
  const DecodeOptions settings[] = {{LARGEST_THRESHOLD, ""}, {SMALLEST_THRESHOLD, "KEY"}};
  for (const DataCase& c : data_cases()) {
    const ArcMember member = make_member("X", method, c.data);
    for (const DecodeOptions& options : settings) {
      SCOPED_TRACE(c.label + ", threshold " + std::to_string(options.threshold) + ", password '" + options.password + "'");
      const DecodedMember got = decode_member(method, member.data, member.crc, options);
      EXPECT_TRUE(got.crc_ok);
      EXPECT_TRUE(same_bytes(got.bytes, c.data));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Methods, RoundTrip, ::testing::Values(2, 3, 4, 5, 6, 8, 9),
                         [](const ::testing::TestParamInfo<int>& info) { return "Method" + std::to_string(info.param); });

// The run-length stage's other shapes (chained long runs or fresh ones,
// runs of 0x90 itself, two-byte runs) under every method that uses it.
TEST(RoundTrip, RunLengthShapesUnderEveryMethodThatUsesThem) {
  const Bytes data = run_bytes();
  const RleOptions shapes[] = {
      {.chain_long_runs = true, .runs_of_escape = true, .min_run = 2},
      {.chain_long_runs = false, .runs_of_escape = false, .min_run = 3},
      {.chain_long_runs = false, .runs_of_escape = true, .min_run = 255},
  };
  const std::uint16_t crc = ref_crc16(data);
  for (const RleOptions& rle : shapes) {
    SqueezeOptions squeeze;
    squeeze.rle = rle;
    LzwEncodeOptions lzw;
    lzw.rle = rle;
    const struct {
      std::uint8_t method;
      Bytes packed;
    } encodings[] = {
        {3, encode_packed(data, rle)},
        {4, encode_squeezed(data, squeeze)},
        {6, encode_old_crunched(data, true, rle)},
        {8, encode_crunched(data, lzw)},
    };
    for (const auto& e : encodings) {
      for (std::uint32_t threshold : {LARGEST_THRESHOLD, SMALLEST_THRESHOLD}) {
        SCOPED_TRACE("method " + std::to_string(e.method) + ", min_run " + std::to_string(rle.min_run) +
                     ", threshold " + std::to_string(threshold));
        const DecodedMember got = decode_member(e.method, e.packed, crc, {threshold, ""});
        EXPECT_TRUE(got.crc_ok);
        EXPECT_TRUE(same_bytes(got.bytes, data));
      }
    }
  }
}

// Every member of the corpus, in memory, against the expected bytes.
TEST(Corpus, EveryMemberExpandsToTheExpectedBytes) {
  const struct {
    const char* archive;
    const char* expected_dir;
    const char* password;
  } archives[] = {
      {"STORED.ARC", "expected", ""},        {"PACKED.ARC", "expected", ""},
      {"SQUEEZED.ARC", "expected", ""},      {"OLDCR5.ARC", "expected", ""},
      {"OLDCR6.ARC", "expected", ""},        {"CRUNCHED.ARC", "expected", ""},
      {"SQUASHED.ARC", "expected", ""},      {"GARBLED.ARC", "expected", "OPENSESAME"},
      {"real/ark11.arc", "real/expected/ark11.arc", ""},
      {"real/cp409doc.ark", "real/expected/cp409doc.ark", ""},
      {"real/cpm.arc", "real/expected/cpm.arc", ""},
      {"real/crunch.arc", "real/expected/crunch.arc", ""},
      {"real/crunch2.arc", "real/expected/crunch2.arc", ""},
      {"real/license_cypted.arc", "real/expected/license_cypted.arc", "SECRET"},
      {"real/method2.arc", "real/expected/method2.arc", ""},
      {"real/method3.arc", "real/expected/method3.arc", ""},
      {"real/method9.arc", "real/expected/method9.arc", ""},
      {"real/squashed.arc", "real/expected/squashed.arc", ""},
      {"real/store.arc", "real/expected/store.arc", ""},
  };
  std::set<int> methods_seen;
  for (const auto& a : archives) {
    const std::string bytes = read_file(corpus_path(a.archive));
    const Bytes archive(bytes.begin(), bytes.end());
    for (std::uint32_t threshold : {LARGEST_THRESHOLD, SMALLEST_THRESHOLD}) {
      SCOPED_TRACE(std::string(a.archive) + ", threshold " + std::to_string(threshold));
      const DecodedArchive run = decode_archive(archive, {threshold, a.password});
      EXPECT_FALSE(run.fatal);
      EXPECT_EQ(run.exit_code, 0) << run.messages;
      ASSERT_FALSE(run.members.empty());
      for (const DecodedMember& m : run.members) {
        SCOPED_TRACE(m.name);
        methods_seen.insert(m.method);
        EXPECT_TRUE(m.crc_ok);
        std::string name = m.name;
        for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        const std::string expected = read_file(corpus_path(std::string(a.expected_dir) + "/" + name));
        EXPECT_TRUE(same_bytes(m.bytes, Bytes(expected.begin(), expected.end())));
      }
    }
  }
  EXPECT_EQ(methods_seen, (std::set<int>{2, 3, 4, 5, 6, 8, 9}));
}

}  // namespace
