// Damaged member data: truncated, bit-flipped and random streams must end
// cleanly with a CRC verdict (or, for the old crunched methods, the table
// overflow ending), never crash or hang. Every decoder but the squeezed one
// stays inside its member's compressed size, so the member after a damaged
// one must still come out right.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "decode_driver.h"
#include "encoders.h"
#include "test_bytes.h"

namespace {

Bytes sample_data(unsigned seed) {
  std::mt19937 gen(seed);
  Bytes v;
  while (v.size() < 12000) {
    const std::uint8_t b = static_cast<std::uint8_t>(gen() % 6 == 0 ? 0x90 : 0x61 + gen() % 20);
    v.insert(v.end(), gen() % 8 == 0 ? 1 + gen() % 300 : 1, b);
  }
  return v;
}

const Bytes NEXT_TEXT = {'i', 'n', 't', 'a', 'c', 't', '\r', '\n'};

// Runs an archive of the damaged member followed by an intact one, with the
// smallest output block (its exact size lets the sanitizer see any store
// past it), and checks how the run ended. archive_end: the archive file is
// cut after this many bytes of the member's data.
void expect_clean_ending(std::uint8_t method, const Bytes& damaged, std::uint16_t crc,
                         std::size_t archive_end = SIZE_MAX) {
  ArcMember member;
  member.name = "DAMAGED";
  member.method = method;
  member.data = damaged;
  member.crc = crc;
  Bytes archive = build_archive({member, make_member("NEXT", 2, NEXT_TEXT)});
  const bool cut_archive_after = archive_end != SIZE_MAX;
  if (cut_archive_after) archive.resize(29 + archive_end);
  const DecodedArchive run = decode_archive(archive, {SMALLEST_THRESHOLD, ""});
  if (run.fatal) {
    // Only the old crunched string overflow, or an archive that ends inside
    // a squeezed member's node table, may end the run.
    if (method == 5 || method == 6) {
      EXPECT_EQ(run.exit_code, 6);
      EXPECT_EQ(run.messages, "\r\nVELDRIX: Internal table overflow\r\n");
    } else {
      EXPECT_EQ(method, 4);
      EXPECT_EQ(run.exit_code, 5);
      EXPECT_EQ(run.messages, "\r\nVELDRIX: MEMORY.ARC - error in archive.\r\n");
    }
    return;
  }
  ASSERT_FALSE(run.members.empty());
  const DecodedMember& first = run.members[0];
  if (first.verdict && !first.crc_ok) {
    EXPECT_NE(run.messages.find("VELDRIX:  Warning!  file DAMAGED fails CRC check.\r\n"), std::string::npos) << run.messages;
  }
  if (!first.verdict) {
    EXPECT_EQ(method, 4);
    EXPECT_EQ(run.messages.rfind("VELDRIX: DAMAGED has an invalid decode tree.\r\n", 0), 0u) << run.messages;
  }
  if (method != 4 && !cut_archive_after) {
    ASSERT_EQ(run.members.size(), 2u);
    EXPECT_TRUE(run.members[1].crc_ok);
    EXPECT_TRUE(same_bytes(run.members[1].bytes, NEXT_TEXT));
  }
}

class Damaged : public ::testing::TestWithParam<int> {};

TEST_P(Damaged, TruncatedStreams) {
  const std::uint8_t method = static_cast<std::uint8_t>(GetParam());
  const Bytes data = sample_data(1);
  const ArcMember whole = make_member("X", method, data);
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 24 && n < whole.data.size(); ++n) lengths.push_back(n);
  for (std::size_t n = 25; n < whole.data.size(); n = n * 3 / 2 + 7) lengths.push_back(n);
  lengths.push_back(whole.data.size() - 1);
  for (std::size_t n : lengths) {
    SCOPED_TRACE(std::to_string(n) + " bytes");
    // The member's data is cut short, or the archive ends inside it.
    expect_clean_ending(method, Bytes(whole.data.begin(), whole.data.begin() + static_cast<std::ptrdiff_t>(n)), whole.crc);
    expect_clean_ending(method, whole.data, whole.crc, n);
  }
}

TEST_P(Damaged, FlippedBits) {
  const std::uint8_t method = static_cast<std::uint8_t>(GetParam());
  const Bytes data = sample_data(2);
  const ArcMember whole = make_member("X", method, data);
  std::mt19937 gen(static_cast<unsigned>(method));
  for (int trial = 0; trial < 150; ++trial) {
    Bytes damaged = whole.data;
    const int flips = 1 + trial % 4;
    std::string where;
    for (int f = 0; f < flips; ++f) {
      // Half of the flips fall into the first bytes (the squeezed tree, the
      // first codes), where damage has the widest effect.
      const std::size_t limit = trial % 2 ? damaged.size() : std::min<std::size_t>(damaged.size(), 64);
      const std::size_t at = gen() % limit;
      damaged[at] ^= static_cast<std::uint8_t>(1u << (gen() % 8));
      where += " " + std::to_string(at);
    }
    SCOPED_TRACE("flipped at" + where);
    expect_clean_ending(method, damaged, whole.crc);
  }
}

TEST_P(Damaged, RandomStreams) {
  const std::uint8_t method = static_cast<std::uint8_t>(GetParam());
  std::mt19937 gen(100u + static_cast<unsigned>(method));
  for (int trial = 0; trial < 60; ++trial) {
    Bytes noise(1 + gen() % (trial < 30 ? 40 : 6000));
    for (auto& b : noise) b = static_cast<std::uint8_t>(gen());
    // Squeezed members get a believable node count, so that the stream is
    // decoded rather than refused.
    if (method == 4 && trial % 3 != 0 && noise.size() >= 2) {
      noise[0] = static_cast<std::uint8_t>(gen() % 257);
      noise[1] = noise[0] == 0 ? 1 : 0;
    }
    SCOPED_TRACE("trial " + std::to_string(trial) + ", " + std::to_string(noise.size()) + " bytes");
    expect_clean_ending(method, noise, 0x1234);
  }
}

INSTANTIATE_TEST_SUITE_P(Methods, Damaged, ::testing::Values(3, 4, 5, 6, 8, 9),
                         [](const ::testing::TestParamInfo<int>& info) { return "Method" + std::to_string(info.param); });

}  // namespace
