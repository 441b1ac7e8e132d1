// Runs archives held in memory through the real entry reader and member
// expansion (header scan, member preparation, decoders, final
// flush, CRC verdict), with each member's expanded bytes captured by a
// memory sink instead of a file. For decoder tests that want the whole
// road of a member without a subprocess.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "output_block.h"

struct DecodeOptions {
  std::uint32_t threshold = LARGEST_THRESHOLD;
  std::string password;  // upper case, as the option parser leaves it; empty: none
};

struct DecodedMember {
  std::string name;
  std::uint8_t method = 0;
  std::vector<std::uint8_t> bytes;  // everything the sink received
  bool verdict = false;             // a CRC verdict was made (false: abandoned)
  bool crc_ok = false;
};

struct DecodedArchive {
  std::vector<DecodedMember> members;  // every member handed to expansion, in order
  std::string messages;                // what the run wrote on its message channel
  int exit_code = 0;                   // 0, 1 after a member error, or the fatal code
  bool fatal = false;
};

DecodedArchive decode_archive(std::span<const std::uint8_t> archive, const DecodeOptions& options = {});

// One member alone in an archive with an end marker: `data` is its
// compressed data before garbling (it is garbled with options.password when
// one is set), `crc` the header's CRC.
DecodedMember decode_member(std::uint8_t method, std::span<const std::uint8_t> data, std::uint16_t crc,
                            const DecodeOptions& options = {});

// Byte-for-byte comparison that names the first difference and the sizes
// rather than printing both sides whole.
::testing::AssertionResult same_bytes(std::span<const std::uint8_t> actual, std::span<const std::uint8_t> expected);
