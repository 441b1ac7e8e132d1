// Expanding a catalogued member with its verdict: the CRC where the format
// records one, and for method 10 the choice between its two dialects.
// Method 10 is PAK's crushed or ARC 7's trimmed, and the archive around a
// member only hints at which (archive/family.cpp); when the hinted dialect
// fails its check on a member and the other one passes, the other one's
// bytes are delivered. The library and the command lines expand family
// members through this one function.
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
  bool crc_matches = false;     // done, and the bytes' CRC is the member's (or the member records none)
  bool other_dialect = false;   // method 10: the hinted dialect failed its check and the other one passed
};

// Expands `member` into `out` as expand_catalogued does. For a member with
// an alternative codec, both are first run into a counting sink (the
// caller's sink is put back after): the first whose run ends well, with the
// member's CRC and expanded size, is the one expanded into the caller's
// sink; when neither does, the hinted one is. Costs one extra decoding per
// method 10 member, two when the hint was wrong.
VerifiedExpansion expand_verified(InputBuffer& in, OutputBuffer& out, WorkArea& work, const MemberInfo& member,
                                  const char* password);

}  // namespace quillex
