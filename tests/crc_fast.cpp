// The fast CRC-16 versions (slicing tables, carry-less multiplication)
// against the byte-wise table version they replace.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "output/crc16.h"

using namespace quillex;

namespace {

TEST(Crc16Fast, EveryVersionMatchesTheTableForEveryLengthStartAndAlignment) {
  std::mt19937 gen(17);
  std::vector<std::uint8_t> data(70000);
  // The fixed seed gives the same bytes on every run, so a mismatch can be reproduced from its
  // length and offset.
  for (auto& b : data) b = static_cast<std::uint8_t>(gen());
  const std::uint16_t STARTS[] = {0, 1, 0x8000, 0xFFFF, 0xBB3D};
  // Lengths around the folding steps (16, 64, 112 bytes) and a few large ones.
  std::vector<std::size_t> lengths;
  // Up to 300, every remainder of 112 turns up at least twice: 5 bytes, for example, and 117 as
  // one full step plus 5.
  for (std::size_t len = 0; len <= 300; ++len) lengths.push_back(len);
  // The longest length at the largest offset reads up to 69990 + 9 = 69999, within the 70000
  // bytes; a larger value here needs a larger buffer.
  for (std::size_t len : {1023u, 1024u, 1025u, 63487u, 63488u, 69990u}) lengths.push_back(len);
  for (std::uint16_t start : STARTS) {
    for (std::size_t len : lengths) {
      for (std::size_t offset : {0u, 1u, 7u, 9u}) {
        std::span<const std::uint8_t> piece(data.data() + offset, len);
        const std::uint16_t want = crc16_update_table(start, piece);
        ASSERT_EQ(crc16_update_slicing(start, piece), want) << "len " << len << " offset " << offset;
        ASSERT_EQ(crc16_update_clmul(start, piece), want) << "len " << len << " offset " << offset;
        ASSERT_EQ(crc16_update(start, piece), want) << "len " << len << " offset " << offset;
      }
    }
  }
}

TEST(Crc16Fast, UniformBlocksThatStressTheFolding) {
  for (std::uint8_t fill : {std::uint8_t{0x00}, std::uint8_t{0xFF}, std::uint8_t{0x01}, std::uint8_t{0x80}}) {
    // 4099 is 256 * 16 + 3, so three bytes remain after the last whole 16.
    const std::vector<std::uint8_t> data(4099, fill);
    // Zero bytes leave a zero CRC at zero, so only the 0xFFFF start makes the 0x00 fill a real
    // test.
    for (std::uint16_t start : {std::uint16_t{0}, std::uint16_t{0xFFFF}})
      EXPECT_EQ(crc16_update(start, data), crc16_update_table(start, data)) << int{fill};
  }
}

}  // namespace
