// The layouts of the CP/M shelf: LBR libraries (a directory of 32-byte
// entries in 128-byte sectors) and the single-file headers of squeezed
// (76 FF), crunched (76 FE) and CrLZH (76 FD) files. docs/FORMATS.md
// describes them; every multi-byte field is little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quillex {

// ---- LBR ----
inline constexpr std::uint32_t LBR_SECTOR_SIZE = 128;
inline constexpr std::uint32_t LBR_ENTRY_SIZE = 32;
inline constexpr std::uint32_t LBR_ENTRIES_PER_SECTOR = LBR_SECTOR_SIZE / LBR_ENTRY_SIZE;
inline constexpr std::uint8_t LBR_ACTIVE = 0x00;         // any other status: deleted (FE), unused (FF), or worse
inline constexpr int LBR_NAME_AT = 1;
inline constexpr int LBR_NAME_SIZE = 8;
inline constexpr int LBR_EXTENSION_AT = 9;
inline constexpr int LBR_EXTENSION_SIZE = 3;
inline constexpr int LBR_START_AT = 12;                  // first sector
inline constexpr int LBR_LENGTH_AT = 14;                 // sectors
inline constexpr int LBR_CRC_AT = 16;                    // CRC-16/XMODEM of the sectors; 0: none recorded
inline constexpr int LBR_CREATED_DATE_AT = 18;           // days since 1977-12-31; 0: none
inline constexpr int LBR_CHANGED_DATE_AT = 20;
inline constexpr int LBR_CREATED_TIME_AT = 22;           // DOS layout
inline constexpr int LBR_CHANGED_TIME_AT = 24;
inline constexpr int LBR_PAD_AT = 26;                    // bytes of the last sector that are not the member's
inline constexpr std::uint16_t LBR_CRC_UNSET = 0xFFFF;   // a directory CRC some tools leave for "none"
// Day 0 of the LBR calendar, 1977-12-31, counted from 1970-01-01.
inline constexpr std::int64_t LBR_DAY0_SINCE_1970 = 2921;

// ---- Squeezed, crunched and CrLZH files ----
inline constexpr std::uint8_t CPM_FILE_MAGIC = 0x76;
inline constexpr std::uint8_t SQUEEZED_MAGIC = 0xFF;
inline constexpr std::uint8_t CRUNCHED_MAGIC = 0xFE;
inline constexpr std::uint8_t CRLZH_MAGIC = 0xFD;
inline constexpr int SQUEEZED_SUM_AT = 2;                // then the name field at 4
inline constexpr int SQUEEZED_NAME_AT = 4;
inline constexpr int CRUNCHED_NAME_AT = 2;               // then, after the field's zero, four info bytes:
inline constexpr int CRUNCHED_INFO_SIZE = 4;             // reference revision, significant revision,
inline constexpr int CRUNCHED_REVISION_AT = 1;           // error-detection type, spare
inline constexpr std::uint8_t CRUNCHED_VERSION2 = 0x20;  // a significant revision from here on: version 2
inline constexpr std::size_t CPM_NAME_FIELD_MAX = 256;   // a name field longer than this is no header
inline constexpr std::uint8_t CPM_STAMP_MARK = 0x01;     // then 15 BCD bytes: created, accessed, modified
inline constexpr std::uint8_t CPM_STAMP_MARK_OLD = 'D';  // the same, from a few old programs
inline constexpr std::size_t CPM_STAMP_SIZE = 15;        // three times yy mm dd hh mm
// The squeezed file's date trailer after the end code: 77 FF, DOS date,
// DOS time, the sum of those three words; then padding to the sector.
inline constexpr std::uint16_t SQUEEZED_TRAILER_MARK = 0xFF77;
inline constexpr std::size_t SQUEEZED_TRAILER_SIZE = 8;

// CRC-16/XMODEM (polynomial 0x1021, initial value 0, not reflected) of n
// bytes, continued from `crc`.
std::uint16_t crc16_xmodem(std::uint16_t crc, const std::uint8_t* bytes, std::size_t n);

}  // namespace quillex
