// The items of the CP/M samples (tests/data/cpm), for the tests, the
// benchmarks and the fuzz seeds: a sample file whole or an LBR member's
// sectors, and the record a reader makes for a squeezed, crunched or CrLZH
// file. A small parse of our own: the readers are tested on their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "archive/catalogue.h"

// An LBR member's place and directory values.
struct CpmLbrEntry {
  bool found = false;
  std::size_t offset = 0;
  std::size_t size = 0;     // its sectors cut at the file's end
  std::size_t sectors = 0;  // the directory's length, in bytes
  unsigned pad = 0;         // the pad count (0 for 128 or more)
  std::uint16_t crc = 0;
};

// The active entry of `lbr` named `name` (NAME.EXT, attribute bits cleared,
// spaces dropped).
CpmLbrEntry cpm_lbr_entry(const std::vector<std::uint8_t>& lbr, const std::string& name);

// The bytes of an item named as in EXPECTED.tsv: FILE, or FILE::MEMBER of
// an LBR (the member's sectors), FILE::MEMBER::MEMBER of an LBR in an LBR,
// and so on. Empty when it cannot be read or found.
std::vector<std::uint8_t> cpm_item_bytes(const std::string& dir, const std::string& item);

// The record for the squeezed (76 FF), crunched (76 FE) or CrLZH (76 FD)
// file in `item`: codec, data offset (the node count; after the four
// information bytes), size to the end, no recorded size, its sum check.
// The name field runs to its zero byte, passing over a date stamp (0x01
// and 15 BCD bytes, which may hold zeros).
quillex::MemberInfo cpm_item_record(const std::vector<std::uint8_t>& item);
