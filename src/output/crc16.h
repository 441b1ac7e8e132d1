// CRC-16/ARC: reflected polynomial 0xA001 (x^16 + x^15 + x^2 + 1), initial
// value supplied by the caller (0 for a member), no final XOR.
//
// Bit-at-a-time reference, which the tests keep as their oracle:
//   for each byte b: crc ^= b; repeat 8 times: crc = (crc >> 1) ^ (crc & 1 ? 0xA001 : 0)
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quillex {

inline constexpr std::uint16_t CRC16_POLY = 0xA001;

// The running CRC after the bytes; the fastest version the machine offers.
std::uint16_t crc16_update(std::uint16_t crc, std::span<const std::uint8_t> bytes);
// The plain byte-wise table version, kept as the reference for the fast ones.
std::uint16_t crc16_update_table(std::uint16_t crc, std::span<const std::uint8_t> bytes);
// Eight bytes a step with eight tables.
std::uint16_t crc16_update_slicing(std::uint16_t crc, std::span<const std::uint8_t> bytes);
// Carry-less multiplication (PCLMULQDQ) where the processor has it, chosen
// at run time; the slicing version elsewhere and below CRC16_CLMUL_MIN bytes.
inline constexpr std::size_t CRC16_CLMUL_MIN = 64;
bool crc16_clmul_available();
std::uint16_t crc16_update_clmul(std::uint16_t crc, std::span<const std::uint8_t> bytes);

// CRC-16/XMODEM (the CRC of LBR libraries): polynomial 0x1021, not
// reflected, initial value supplied by the caller (0 for a member), no
// final XOR. The check value of "123456789" is 0x31C3.
//   for each byte b: crc ^= b << 8; repeat 8 times: crc = (crc << 1) ^ (crc & 0x8000 ? 0x1021 : 0)
inline constexpr std::uint16_t CRC16_XMODEM_POLY = 0x1021;
// Eight bytes a step with eight tables.
std::uint16_t crc16_xmodem_update(std::uint16_t crc, std::span<const std::uint8_t> bytes);
// The plain byte-wise table version, the reference for the one above.
std::uint16_t crc16_xmodem_update_table(std::uint16_t crc, std::span<const std::uint8_t> bytes);

// The 16-bit sum of the bytes (modulo 65536) added to `sum`: the check of
// squeezed, crunched and CrLZH files.
std::uint16_t sum16_update(std::uint16_t sum, std::span<const std::uint8_t> bytes);

}  // namespace quillex
