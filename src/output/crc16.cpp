#include "output/crc16.h"

#include <array>
#include <cstring>

namespace {

// SLICES tables: table[k][b] is the CRC contribution of byte b followed by k
// zero bytes, so eight bytes are folded with eight independent look-ups.
constexpr int SLICES = 8;
using CrcTables = std::array<std::array<std::uint16_t, 256>, SLICES>;

constexpr CrcTables make_tables() {
  CrcTables t{};
  for (unsigned b = 0; b < 256; ++b) {
    std::uint16_t crc = static_cast<std::uint16_t>(b);
    for (int i = 0; i < 8; ++i) crc = static_cast<std::uint16_t>((crc >> 1) ^ ((crc & 1) ? CRC16_POLY : 0));
    t[0][b] = crc;
  }
  for (int k = 1; k < SLICES; ++k)
    for (unsigned b = 0; b < 256; ++b)
      t[k][b] = static_cast<std::uint16_t>((t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF]);
  return t;
}

constexpr CrcTables CRC_TABLES = make_tables();

}  // namespace

std::uint16_t crc16_update_table(std::uint16_t crc, std::span<const std::uint8_t> bytes) {
  for (std::uint8_t b : bytes) crc = static_cast<std::uint16_t>((crc >> 8) ^ CRC_TABLES[0][(crc ^ b) & 0xFF]);
  return crc;
}

std::uint16_t crc16_update(std::uint16_t crc, std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  const auto& t = CRC_TABLES;
  while (n >= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    v ^= crc;
    crc = static_cast<std::uint16_t>(
        t[7][v & 0xFF] ^ t[6][(v >> 8) & 0xFF] ^ t[5][(v >> 16) & 0xFF] ^ t[4][(v >> 24) & 0xFF] ^
        t[3][(v >> 32) & 0xFF] ^ t[2][(v >> 40) & 0xFF] ^ t[1][(v >> 48) & 0xFF] ^ t[0][v >> 56]);
    p += 8;
    n -= 8;
  }
  return crc16_update_table(crc, {p, n});
}
