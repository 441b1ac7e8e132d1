// Test encoders for the ARC family's codecs, written from the format rules
// like those of encoders.h, and the bit writers the tests build streams
// with. Speed is not a goal.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

// Fields written least significant bit first (crushed, distilled, LZW):
// a field's bit 0 goes first, into the lowest free bit of the last byte.
struct LsbWriter {
  std::vector<std::uint8_t> out;
  unsigned used = 0;  // bits of the last byte taken, 0 when a new byte starts

  void put(std::uint32_t value, unsigned bits);
};

// Fields written most significant bit first (trimmed): a field's highest
// bit goes first, into the highest free bit of the last byte.
struct MsbWriter {
  std::vector<std::uint8_t> out;
  unsigned used = 0;

  void put(std::uint32_t value, unsigned bits);
};

// One symbol of the trimmed LZ stage: a byte (0-255), the end (256) or a
// match (257-313, length symbol - 254) with its position (distance - 1).
struct TrimToken {
  unsigned symbol;
  unsigned position = 0;
};
// The tokens as given, coded with the adaptive tree (no end added).
std::vector<std::uint8_t> encode_trimmed_tokens(std::span<const TrimToken> tokens);

// ARC 7's trimmed: the run-length stage, then an LZ77 stage (greedy
// matches of 3 to 59 bytes within 4096, never before the first byte)
// coded with the adaptive Huffman tree; the end symbol last, the final
// byte padded with zero bits.
std::vector<std::uint8_t> encode_trimmed(std::span<const std::uint8_t> data);

// PAK's distilled: greedy matches of 3 to 60 bytes as far back as the
// distance code reaches (never into the window's spaces), a Huffman code
// over the symbols used; the end symbol last.
std::vector<std::uint8_t> encode_distilled(std::span<const std::uint8_t> data);

// PAK's crushed: the run-length stage, then greedy LZW over the decoder's
// own dictionary (slot reuse, modes and widths kept exactly as it keeps
// them); the end code last. It never sends the code being defined.
std::vector<std::uint8_t> encode_crushed(std::span<const std::uint8_t> data);
