// The layouts of the ARC family beyond the classic header (format.h):
// ARC 6/7 information and control items, PAK's records after the end
// marker, the PK comment trailer, the .EXE header of self-extractors,
// Spark's Acorn headers and ArcFS's catalogue. docs/FORMATS.md describes
// them; every multi-byte field is little-endian.
#pragma once

#include <cstdint>

#include "archive/format.h"

namespace quillex {

// ---- Method bytes of the family ----
inline constexpr std::uint8_t METHOD_CRUSHED_OR_TRIMMED = 10;  // PAK "crushed" or ARC 7 "trimmed": the archive decides
inline constexpr std::uint8_t METHOD_DISTILLED = 11;           // PAK 2.x
inline constexpr std::uint8_t METHOD_ARCHIVE_INFO = 20;        // ARC 6/7 information items: 20..29
inline constexpr std::uint8_t METHOD_FILE_INFO = 21;
inline constexpr std::uint8_t METHOD_OS_INFO = 22;
inline constexpr std::uint8_t METHOD_SUBDIRECTORY = 30;        // ARC 6/7 control items: 30..39
inline constexpr std::uint8_t METHOD_SUBDIRECTORY_END = 31;    // taken as an end marker inside a subdirectory
inline constexpr std::uint8_t METHOD_ITEM_FIRST = 20;
inline constexpr std::uint8_t METHOD_ITEM_LAST = 39;

inline constexpr int END_MARKER_SIZE = 2;                      // 0x1A and method 0
inline constexpr int SHORT_HEADER_SIZE = 2 + SHORT_HEADER_BODY;  // method 1: 25 bytes
inline constexpr int HEADER_SIZE = 2 + HEADER_BODY;              // 29 bytes
static_assert(SHORT_HEADER_SIZE == 25 && HEADER_SIZE == 29);

// An information item's data: records of [length: 2][type: 1][payload],
// the length counting its own three bytes.
inline constexpr int ITEM_RECORD_HEAD = 3;
inline constexpr std::uint8_t ARCHIVE_INFO_DESCRIPTION = 0;
inline constexpr std::uint8_t ARCHIVE_INFO_CREATOR = 1;
inline constexpr std::uint8_t ARCHIVE_INFO_MODIFIER = 2;
inline constexpr std::uint8_t FILE_INFO_DESCRIPTION = 0;
inline constexpr std::uint8_t FILE_INFO_LONG_NAME = 1;

// ---- PAK records after the outer end marker ----
// [0xFE][type] then, for every type but the end record, [file: 2][length: 4][payload].
inline constexpr std::uint8_t PAK_RECORD_MARK = 0xFE;
inline constexpr std::uint8_t PAK_RECORD_END = 0;
inline constexpr std::uint8_t PAK_RECORD_REMARK = 1;     // file 0: the archive's comment
inline constexpr std::uint8_t PAK_RECORD_PATH = 2;       // the member's directory, '\' separated
inline constexpr std::uint8_t PAK_RECORD_HIGHEST_KNOWN = 4;  // a chain starts only with types 0..4
inline constexpr int PAK_RECORD_HEAD = 8;
inline constexpr std::uint32_t PAK_TEXT_MAX = 65536;     // longer remarks and paths are cut here
inline constexpr std::size_t PAK_PATH_MAX = 4096;        // a member's path grows by path records up to this

// ---- The PK comment trailer: 32-byte records, then [signature][descriptor offset] ----
inline constexpr std::uint8_t PK_TRAILER_SIGNATURE[4] = {'P', 'K', 0xAA, 0x55};
inline constexpr int PK_TRAILER_SIZE = 8;
inline constexpr int PK_COMMENT_SIZE = 32;

// ---- Self-extractors: the DOS .EXE header ----
inline constexpr std::uint8_t EXE_MAGIC[2] = {'M', 'Z'};
inline constexpr int EXE_LAST_PAGE_AT = 2;   // bytes used in the last 512-byte page (0: all of it)
inline constexpr int EXE_PAGES_AT = 4;       // 512-byte pages in the load image
inline constexpr std::uint32_t EXE_PAGE_SIZE = 512;
inline constexpr std::uint32_t EXE_EARLY_ARCHIVE = 480;  // one self-extractor maker puts the archive this far before the image's end

// ---- Spark: ARC headers with bit 7 of the method byte set carry 12 more bytes ----
inline constexpr std::uint8_t SPARK_ACORN_BIT = 0x80;
inline constexpr std::uint8_t SPARK_METHOD_MASK = 0x7F;
inline constexpr std::uint8_t SPARK_METHOD_COMPRESSED = 127;  // header type 0xFF: LZW with its width byte first, no run-length stage
inline constexpr int SPARK_RISCOS_SIZE = 12;                  // load, exec, attributes
inline constexpr int RISCOS_FILETYPE_ARCHIVE = 0xDDC;         // a Spark archive; stored, it is a directory

// ---- RISC OS load addresses ----
inline constexpr std::uint32_t RISCOS_STAMPED_MASK = 0xFFF00000u;  // all set: typed and stamped
inline constexpr unsigned RISCOS_FILETYPE_SHIFT = 8;
inline constexpr std::uint32_t RISCOS_FILETYPE_MASK = 0xFFF;

// ---- ArcFS ----
inline constexpr std::uint8_t ARCFS_SIGNATURE[8] = {'A', 'r', 'c', 'h', 'i', 'v', 'e', 0};
inline constexpr int ARCFS_HEADER_SIZE = 96;
inline constexpr int ARCFS_CATALOGUE_LENGTH_AT = 8;
inline constexpr int ARCFS_DATA_OFFSET_AT = 12;
inline constexpr int ARCFS_ENTRY_SIZE = 36;
inline constexpr int ARCFS_NAME_SIZE = 11;
// Where each field lies in a catalogue entry.
inline constexpr int ARCFS_INFO_AT = 0;
inline constexpr int ARCFS_NAME_AT = 1;
inline constexpr int ARCFS_LENGTH_AT = 12;
inline constexpr int ARCFS_LOAD_AT = 16;
inline constexpr int ARCFS_EXEC_AT = 20;
inline constexpr int ARCFS_ATTRIBUTES_AT = 24;
inline constexpr int ARCFS_STORED_AT = 28;
inline constexpr int ARCFS_WORD_AT = 32;
static_assert(ARCFS_WORD_AT + 4 == ARCFS_ENTRY_SIZE);
inline constexpr std::uint32_t ARCFS_DIRECTORY_BIT = 0x80000000u;  // in the information word
inline constexpr std::uint32_t ARCFS_OFFSET_MASK = 0x7FFFFFFFu;    // a file's data offset from the data area
// Info bytes.
inline constexpr std::uint8_t ARCFS_END_OF_DIRECTORY = 0x00;
inline constexpr std::uint8_t ARCFS_DELETED = 0x01;
inline constexpr std::uint8_t ARCFS_STORED = 0x82;
inline constexpr std::uint8_t ARCFS_PACKED = 0x83;
inline constexpr std::uint8_t ARCFS_CRUNCHED = 0x88;   // LZW (width from the attributes, no width byte), then the run-length stage
inline constexpr std::uint8_t ARCFS_SQUASHED = 0x89;
inline constexpr std::uint8_t ARCFS_COMPRESSED = 0xFF; // LZW (width from the attributes), no run-length stage
// The attributes word: access bits, then the LZW width, then the CRC-16.
inline constexpr unsigned ARCFS_WIDTH_SHIFT = 8;
inline constexpr unsigned ARCFS_CRC_SHIFT = 16;

}  // namespace quillex
