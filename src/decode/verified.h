// Expanding a catalogued member with its verdict: its own check where the
// format records one (the ARC CRC, an LBR member's XMODEM CRC, the sum of a
// squeezed, crunched or CrLZH file), and for method 10 the choice between
// its two dialects. Method 10 is PAK's crushed or ARC 7's trimmed, and the
// archive around a member only hints at which (archive/family.cpp); when
// the hinted dialect fails its check on a member and the other one passes,
// the other one's bytes are delivered. The library and the command lines
// expand family members through this one function.
#pragma once

#include <cstdint>

#include "archive/catalogue.h"
#include "archive/input.h"
#include "decode/expand.h"
#include "decode/work_area.h"
#include "output/output.h"

namespace quillex {

struct VerifiedExpansion {
  DecodeStatus status = DecodeStatus::done;
  std::uint8_t codec = 0;       // the codec whose bytes went to the sink
  bool crc_matches = false;     // done, and the member's check passed (or the member records none)
  bool other_dialect = false;   // method 10: the hinted dialect failed its check and the other one passed
  CheckKind check = CheckKind::crc16;  // the check taken (the member's check_kind)
  bool check_recorded = true;   // false: the member records no check ("not checked")
  std::uint16_t expected = 0;   // the recorded value (a trailing sum as read after the end code)
  std::uint16_t actual = 0;     // the value of the bytes (out.member_crc)
};

// A check's word for listings and messages: "crc" (the ARC and XMODEM CRCs)
// or "sum16"; surfaces say "crc ok", "sum16 ok", "sum16 FAILS", or "not
// checked" when check_recorded is false.
const char* check_kind_name(CheckKind kind);

// Expands `member` into `out` as expand_catalogued does, then checks it:
// sum16 against MemberInfo::crc; sum16_trailing against the two bytes
// (little-endian) where the decoder stopped, after its end code (missing:
// cut_short); crc16 and crc16_xmodem against MemberInfo::crc. For a member
// with an alternative codec, both are first run into a counting sink (the
// caller's sink is put back after): the first whose run ends well, with the
// member's CRC and expanded size, is the one expanded into the caller's
// sink; when neither does, the hinted one is. Costs one extra decoding per
// method 10 member, two when the hint was wrong.
VerifiedExpansion expand_verified(InputBuffer& in, OutputBuffer& out, WorkArea& work, const MemberInfo& member,
                                  const char* password);

}  // namespace quillex
