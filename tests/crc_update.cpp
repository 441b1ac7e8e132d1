// CRC-16/ARC: the table-driven routines against a bit-at-a-time oracle.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

#include "encoders.h"
#include "output/crc16.h"
#include "test_bytes.h"

using namespace quillex;

namespace {

// One bit at a time, from any starting value: the definition itself.
std::uint16_t bitwise_crc16(std::uint16_t crc, std::span<const std::uint8_t> bytes) {
  for (std::uint8_t b : bytes) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = static_cast<std::uint16_t>((crc >> 1) ^ ((crc & 1) ? 0xA001 : 0));
  }
  return crc;
}

TEST(Crc16, KnownValues) {
  EXPECT_EQ(crc16_update(0, bytes_of("123456789")), 0xBB3D);  // the CRC-16/ARC check value
  EXPECT_EQ(crc16_update(0, bytes_of("A")), 0x30C0);
  EXPECT_EQ(crc16_update(0, {}), 0);
  // Zero bytes leave a zero CRC at zero: an all-zero member has CRC 0.
  EXPECT_EQ(crc16_update(0, bytes_of(std::string_view("\0\0\0", 3))), 0);
}

TEST(Crc16, MatchesTheBitwiseDefinitionForEveryLengthAndStart) {
  const std::vector<std::uint8_t> data = random_bytes(4099, 7);
  const std::uint16_t STARTS[] = {0, 1, 0x8000, 0xFFFF, 0x1234};
  for (std::uint16_t start : STARTS) {
    for (std::size_t len = 0; len <= 40; ++len) {
      // Unaligned starting addresses as well, for the eight-byte loads.
      for (std::size_t offset = 0; offset < 8; ++offset) {
        std::span<const std::uint8_t> piece(data.data() + offset, len);
        const std::uint16_t want = bitwise_crc16(start, piece);
        ASSERT_EQ(crc16_update(start, piece), want) << "start " << start << " len " << len << " offset " << offset;
        ASSERT_EQ(crc16_update_table(start, piece), want);
      }
    }
    EXPECT_EQ(crc16_update(start, data), bitwise_crc16(start, data));
  }
  EXPECT_EQ(crc16_update(0, data), ref_crc16(data));
  const std::vector<std::uint8_t> all_ff(1000, 0xFF), all_zero(1000, 0);
  EXPECT_EQ(crc16_update(0, all_ff), bitwise_crc16(0, all_ff));
  EXPECT_EQ(crc16_update(0x5555, all_zero), bitwise_crc16(0x5555, all_zero));
}

TEST(Crc16, EmptyCountReturnsTheRunningValue) {
  for (unsigned crc : {0u, 1u, 0xA001u, 0xFFFFu}) {
    EXPECT_EQ(crc16_update(static_cast<std::uint16_t>(crc), {}), crc);
    EXPECT_EQ(crc16_update_table(static_cast<std::uint16_t>(crc), {}), crc);
  }
}

TEST(Crc16, AnySplitGivesTheSameResult) {
  const std::vector<std::uint8_t> data = random_bytes(70000, 11);
  const std::uint16_t whole = crc16_update(0, data);
  ASSERT_EQ(whole, bitwise_crc16(0, data));
  // Two pieces at every kind of boundary.
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{5}, std::size_t{7}, std::size_t{8}, std::size_t{9},
                          std::size_t{14334}, std::size_t{63486}, data.size() - 1, data.size()}) {
    std::span<const std::uint8_t> all(data);
    const std::uint16_t first = crc16_update(0, all.first(cut));
    EXPECT_EQ(crc16_update(first, all.subspan(cut)), whole) << "cut " << cut;
  }
  // Many pieces of random sizes, some of them empty.
  std::mt19937 gen(3);
  std::size_t at = 0;
  std::uint16_t crc = 0;
  while (at < data.size()) {
    std::size_t n = std::min<std::size_t>(gen() % 23, data.size() - at);
    crc = crc16_update(crc, {data.data() + at, n});
    at += n;
  }
  EXPECT_EQ(crc, whole);
}

}  // namespace
