// The codecs of the ARC family beyond the classic methods: what a family
// reader puts in MemberInfo::codec (archive/catalogue.h) for the members
// whose method byte alone does not say how to expand them. The classic
// methods keep their method values (METHOD_STORED .. METHOD_SQUASHED of
// archive/format.h); these values lie apart from every method byte, so no
// header can name one by accident, and the byte interface of expand_member
// (the one the DOS command line uses) refuses them.
//
// How a family reader maps its members:
//   PAK method 10                 CODEC_CRUSHED
//   ARC 7 method 10               CODEC_TRIMMED   (the header cannot tell the two
//                                  apart: run the other one when the CRC fails)
//   PAK method 11                 CODEC_DISTILLED
//   Spark 0x88 (width byte, RLE)  METHOD_CRUNCHED (the width byte is read and, as
//                                  in ARC, every sample says 12)
//   Spark 0x89                    METHOD_SQUASHED
//   Spark 0xFF (method 127)       CODEC_COMPRESS
//   ArcFS 0x88                    CODEC_ARCFS_CRUNCHED, code_bits from the attributes
//   ArcFS 0xFF                    CODEC_ARCFS_COMPRESS, code_bits from the attributes
#pragma once

#include <cstdint>

#include "archive/format.h"

namespace quillex {

// PAK's "crushed": LZW with literal flags, codes of 1 to 13 bits, slot
// reuse by least recent use, an end code; then the run-length stage.
inline constexpr std::uint8_t CODEC_CRUSHED = 0x40;
// ARC 7's "trimmed": LZ77 over a 4 KiB window with adaptive Huffman codes,
// an end symbol; then the run-length stage.
inline constexpr std::uint8_t CODEC_TRIMMED = 0x41;
// PAK's "distilled": LZ77 over an 8 KiB window filled with spaces, a static
// Huffman code at the start, an end symbol; no run-length stage.
inline constexpr std::uint8_t CODEC_DISTILLED = 0x42;
// Dynamic LZW with codes of 9 up to 16 bits and the groups-of-eight padding:
// a width byte first (Spark method 127), no run-length stage.
inline constexpr std::uint8_t CODEC_COMPRESS = 0x43;
// The same LZW with no width byte (the width comes in MemberCodec::code_bits),
// then the run-length stage (ArcFS "crunched").
inline constexpr std::uint8_t CODEC_ARCFS_CRUNCHED = 0x44;
// The same LZW with no width byte and no run-length stage (ArcFS "compressed").
inline constexpr std::uint8_t CODEC_ARCFS_COMPRESS = 0x45;

// The CP/M shelf's coders, for the items of squeezed-style files (76 FE,
// 76 FD) read as one-member archives, alone or inside an LBR. Each item's
// check is the 16-bit sum of its expanded bytes, stored after the end code
// (MemberInfo::check_kind is CheckKind::sum16_trailing).
// Crunch v1: hashed 12-bit LZW, codes most significant bit first, code 0 the
// end; then the run-length stage.
inline constexpr std::uint8_t CODEC_CRUNCH1 = 0x46;
// Crunch v2: dynamic 9-12-bit LZW, most significant bit first, no groups of
// eight; reset and filler codes; the table reused when full; then the
// run-length stage.
inline constexpr std::uint8_t CODEC_CRUNCH2 = 0x47;
// CrLZH v1 and v2: LZ77 over a 2 KiB window of spaces with adaptive Huffman
// codes (315 symbols); no run-length stage. They differ in the raw low bits
// of a match's position (six, five).
inline constexpr std::uint8_t CODEC_CRLZH1 = 0x48;
inline constexpr std::uint8_t CODEC_CRLZH2 = 0x49;

inline constexpr std::uint8_t CODEC_FIRST = CODEC_CRUSHED;
inline constexpr std::uint8_t CODEC_LAST = CODEC_CRLZH2;

// The code widths the family's LZW accepts (a width byte, or code_bits).
inline constexpr unsigned FAMILY_LZW_MIN_BITS = 9;
inline constexpr unsigned FAMILY_LZW_MAX_BITS = 16;

inline constexpr bool is_family_codec(std::uint8_t codec) { return codec >= CODEC_FIRST && codec <= CODEC_LAST; }

// A codec's word in listings: the classic listing's for methods 1 to 9,
// the family's own names for the rest ("Unknown" for anything else).
inline constexpr const char* codec_name(std::uint8_t codec) {
  switch (codec) {
    case CODEC_CRUSHED: return "Crushed";
    case CODEC_TRIMMED: return "Trimmed";
    case CODEC_DISTILLED: return "Distilled";
    case CODEC_COMPRESS:
    case CODEC_ARCFS_COMPRESS: return "Compressed";
    case CODEC_ARCFS_CRUNCHED: return "Crunched";
    case CODEC_CRUNCH1: return "Crunch v1";
    case CODEC_CRUNCH2: return "Crunch v2";
    case CODEC_CRLZH1: return "CrLZH v1";
    case CODEC_CRLZH2: return "CrLZH v2";
    default: return method_name(codec);
  }
}

}  // namespace quillex
