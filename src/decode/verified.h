// A catalogued member's verdict, decided here once for every surface (the
// long-option command line, libquillex, the Python module; the DOS command
// line keeps its own walk, which checks only the CRC):
// - its own check where the format records one (the ARC CRC, an LBR
//   member's XMODEM CRC, the sum of a squeezed, crunched or CrLZH file);
// - the length, wherever the format records the expanded size: the output
//   is bounded by it; a member whose data run on past it is cut there, the
//   check of the bytes up to it decides, and the bytes left over are a
//   warning; a member that falls short of it is a failure of its own;
// - method 10's dialect: PAK's crushed or ARC 7's trimmed, which the
//   archive around a member only hints at (archive/family.cpp); when the
//   hinted dialect fails its check on a member and the other one passes,
//   the other one's bytes are delivered.
// status_text turns any status (decode, catalogue, verdict) into the words
// every surface shows.
#pragma once

#include <cstdint>
#include <string>

#include "archive/catalogue.h"
#include "archive/input.h"
#include "decode/expand.h"
#include "decode/work_area.h"
#include "output/output.h"

namespace quillex {

enum class MemberVerdict : std::uint8_t {
  ok,             // every byte the header records came out, and the check passed (or none is recorded)
  ok_cut,         // as ok, but the data ran on past the header's size: cut there (a warning)
  check_failed,   // the check of the bytes is not the header's (cut: of the bytes up to the header's size)
  short_length,   // the data ended well, but with fewer bytes than the header's size
  decode_failed,  // the decoder ended with VerifiedExpansion::status (damaged data, unknown method, ...)
  write_failed,   // the caller's sink took no more bytes (status sink_stopped)
};

struct VerifiedExpansion {
  DecodeStatus status = DecodeStatus::done;
  MemberVerdict verdict = MemberVerdict::ok;
  std::uint8_t codec = 0;       // the codec whose bytes went to the sink
  bool crc_matches = false;     // verdict ok or ok_cut
  bool cut = false;             // the data ran on past the header's size; nothing past it reached the sink
  std::uint64_t expanded = 0;   // bytes handed to the caller's sink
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

// True for the verdicts under which the member's bytes are the member.
inline bool verdict_ok(MemberVerdict verdict) {
  return verdict == MemberVerdict::ok || verdict == MemberVerdict::ok_cut;
}

// Expands `member` into `out` as expand_catalogued does, with the verdict
// above (the caller's sink never gets more than the header's size), then
// checks it:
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

// The words for a status, without a capital or a full stop ("CRC check
// failed"); empty for done, ok and none.
const char* status_text(DecodeStatus status);
const char* status_text(CatalogueStatus status);
const char* status_text(CatalogueProblem problem);
// The verdict's words: empty for ok; the warning for ok_cut; "expanded to N
// bytes, the header says M" for short_length; the decoder's for decode_failed.
std::string status_text(const VerifiedExpansion& result, const MemberInfo& member);

}  // namespace quillex
