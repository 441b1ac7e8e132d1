#include "output/crc16.h"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QUILLEX_HAVE_CLMUL 1
#endif

namespace quillex {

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

// The same for CRC-16/XMODEM, which runs the other way: table[k][b] is the
// CRC of byte b followed by k zero bytes, the register's high byte meeting
// the next byte.
constexpr CrcTables make_xmodem_tables() {
  CrcTables t{};
  for (unsigned b = 0; b < 256; ++b) {
    std::uint16_t crc = static_cast<std::uint16_t>(b << 8);
    for (int i = 0; i < 8; ++i)
      crc = static_cast<std::uint16_t>((crc << 1) ^ ((crc & 0x8000) ? CRC16_XMODEM_POLY : 0));
    t[0][b] = crc;
  }
  for (int k = 1; k < SLICES; ++k)
    for (unsigned b = 0; b < 256; ++b)
      t[k][b] = static_cast<std::uint16_t>((t[k - 1][b] << 8) ^ t[0][t[k - 1][b] >> 8]);
  return t;
}

constexpr CrcTables XMODEM_TABLES = make_xmodem_tables();

#ifdef QUILLEX_HAVE_CLMUL

// Carry-less folding. The CRC with start value 0 is linear in the message,
// so a 16-byte block B followed by n more bytes may be replaced by any
// block B' that leaves the same remainder at the place n - 16 bytes from
// the end: B' = B * x^128 mod P. Folding runs over the whole message until
// one block is left, which the slicing tables finish. The start value is
// XORed into the first two bytes (the register meets the first byte first).
//
// Bit order: the CRC is reflected, so bit i of a 128-bit little-endian
// block is the coefficient of x^(127 - i). A carry-less product of two
// such reflected 64-bit operands comes out one place short (bit k holds
// x^(126 - k)), which the constants absorb by using x^(d - 1) for x^d.

// x^k mod P (P = x^16 + x^15 + x^2 + 1), as a plain 16-bit remainder.
constexpr std::uint32_t x_pow_mod(unsigned k) {
  std::uint32_t r = 1;  // x^0
  for (unsigned i = 0; i < k; ++i) {
    r <<= 1;
    if (r & 0x10000) r ^= 0x18005;
  }
  return r;
}

// A remainder of degree below 16 as a reflected 64-bit operand.
constexpr std::uint64_t reflect_remainder(std::uint32_t r) {
  std::uint64_t v = 0;
  for (unsigned d = 0; d < 16; ++d)
    if (r & (1u << d)) v |= std::uint64_t{1} << (63 - d);
  return v;
}

// Constants for moving a block forward by `bits`: the low half of the block
// (the higher powers) and the high half.
struct FoldConstants {
  std::uint64_t low;
  std::uint64_t high;
};
constexpr FoldConstants fold_constants(unsigned bits) {
  return {reflect_remainder(x_pow_mod(bits + 64 - 1)), reflect_remainder(x_pow_mod(bits - 1))};
}
constexpr FoldConstants FOLD_128 = fold_constants(128);
constexpr FoldConstants FOLD_512 = fold_constants(512);

__attribute__((target("pclmul,sse2"))) inline __m128i fold(__m128i v, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(v, k, 0x00), _mm_clmulepi64_si128(v, k, 0x11));
}

__attribute__((target("pclmul,sse2"))) std::uint16_t crc16_clmul(std::uint16_t crc, const std::uint8_t* p,
                                                                  std::size_t n) {
  const __m128i k128 = _mm_set_epi64x(static_cast<long long>(FOLD_128.high), static_cast<long long>(FOLD_128.low));
  const __m128i k512 = _mm_set_epi64x(static_cast<long long>(FOLD_512.high), static_cast<long long>(FOLD_512.low));
  __m128i x0 = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), _mm_cvtsi32_si128(crc));
  p += 16;
  n -= 16;
  if (n >= 112) {
    // Four lanes 64 bytes apart, folded independently, then into one.
    __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    __m128i x3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
    p += 48;
    n -= 48;
    while (n >= 64) {
      x0 = _mm_xor_si128(fold(x0, k512), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
      x1 = _mm_xor_si128(fold(x1, k512), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)));
      x2 = _mm_xor_si128(fold(x2, k512), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)));
      x3 = _mm_xor_si128(fold(x3, k512), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)));
      p += 64;
      n -= 64;
    }
    x0 = _mm_xor_si128(fold(x0, k128), x1);
    x0 = _mm_xor_si128(fold(x0, k128), x2);
    x0 = _mm_xor_si128(fold(x0, k128), x3);
  }
  while (n >= 16) {
    x0 = _mm_xor_si128(fold(x0, k128), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    p += 16;
    n -= 16;
  }
  std::uint8_t last[16];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(last), x0);
  crc = crc16_update_slicing(0, {last, 16});
  return crc16_update_table(crc, {p, n});
}

bool clmul_supported() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
}

#endif

}  // namespace

std::uint16_t crc16_update_table(std::uint16_t crc, std::span<const std::uint8_t> bytes) {
  for (std::uint8_t b : bytes) crc = static_cast<std::uint16_t>((crc >> 8) ^ CRC_TABLES[0][(crc ^ b) & 0xFF]);
  return crc;
}

std::uint16_t crc16_update_slicing(std::uint16_t crc, std::span<const std::uint8_t> bytes) {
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

std::uint16_t crc16_xmodem_update_table(std::uint16_t crc, std::span<const std::uint8_t> bytes) {
  for (std::uint8_t b : bytes) crc = static_cast<std::uint16_t>((crc << 8) ^ XMODEM_TABLES[0][(crc >> 8) ^ b]);
  return crc;
}

std::uint16_t crc16_xmodem_update(std::uint16_t crc, std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  const auto& t = XMODEM_TABLES;
  while (n >= 8) {
    // The register meets the first two bytes, high byte first.
    const unsigned b0 = p[0] ^ (crc >> 8);
    const unsigned b1 = p[1] ^ (crc & 0xFF);
    crc = static_cast<std::uint16_t>(t[7][b0] ^ t[6][b1] ^ t[5][p[2]] ^ t[4][p[3]] ^ t[3][p[4]] ^ t[2][p[5]] ^
                                     t[1][p[6]] ^ t[0][p[7]]);
    p += 8;
    n -= 8;
  }
  return crc16_xmodem_update_table(crc, {p, n});
}

std::uint16_t sum16_update(std::uint16_t sum, std::span<const std::uint8_t> bytes) {
  // Summed in 32 bits a stretch at a time (a stretch cannot overflow), so
  // that the loop vectorises.
  constexpr std::size_t STRETCH = 1 << 16;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t end = std::min(bytes.size(), i + STRETCH);
    std::uint32_t s = 0;
    for (; i < end; ++i) s += bytes[i];
    sum = static_cast<std::uint16_t>(sum + s);
  }
  return sum;
}

bool crc16_clmul_available() {
#ifdef QUILLEX_HAVE_CLMUL
  static const bool supported = clmul_supported();
  return supported;
#else
  return false;
#endif
}

std::uint16_t crc16_update_clmul(std::uint16_t crc, std::span<const std::uint8_t> bytes) {
#ifdef QUILLEX_HAVE_CLMUL
  if (bytes.size() >= CRC16_CLMUL_MIN && crc16_clmul_available()) return crc16_clmul(crc, bytes.data(), bytes.size());
#endif
  return crc16_update_slicing(crc, bytes);
}

std::uint16_t crc16_update(std::uint16_t crc, std::span<const std::uint8_t> bytes) {
  if (bytes.size() < CRC16_CLMUL_MIN) return crc16_update_slicing(crc, bytes);
  return crc16_update_clmul(crc, bytes);
}

}  // namespace quillex
