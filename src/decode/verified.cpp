#include "decode/verified.h"

namespace quillex {

namespace {

// The trial sink: counts the bytes and stops a member that goes past its
// expanded size (damaged data, or the wrong dialect, can run on).
struct TrialCount {
  std::uint64_t bytes = 0;
  std::uint64_t limit = 0;
};

int count_trial_bytes(void* user, const void*, std::size_t size) {
  auto* count = static_cast<TrialCount*>(user);
  count->bytes += size;
  return count->bytes > count->limit ? 1 : 0;
}

// True when `codec` expands the member to its recorded size and CRC.
bool trial_passes(InputBuffer& in, OutputBuffer& out, WorkArea& work, const MemberInfo& member, std::uint8_t codec,
                  const char* password) {
  MemberInfo trial = member;
  trial.codec = codec;
  TrialCount count{0, member.original_size};
  const Sink saved = out.sink;
  const bool scan = out.scan_disk_calls;
  out.sink = Sink{};
  out.sink.kind = SinkKind::callback;
  out.sink.write_fn = count_trial_bytes;
  out.sink.user = &count;
  out.scan_disk_calls = false;
  const DecodeStatus status = expand_catalogued(in, out, work, trial, password);
  out.sink = saved;
  out.scan_disk_calls = scan;
  return status == DecodeStatus::done && count.bytes == member.original_size &&
         (!member.has_crc || out.member_crc == member.crc);
}

}  // namespace

const char* check_kind_name(CheckKind kind) {
  switch (kind) {
    case CheckKind::crc16:
    case CheckKind::crc16_xmodem:
      return "crc";
    case CheckKind::sum16:
    case CheckKind::sum16_trailing:
      return "sum16";
  }
  return "crc";
}

VerifiedExpansion expand_verified(InputBuffer& in, OutputBuffer& out, WorkArea& work, const MemberInfo& member,
                                  const char* password) {
  VerifiedExpansion result;
  result.codec = member.codec;
  result.check = member.check_kind;
  result.check_recorded = member.has_crc;
  const std::uint8_t other = member.alternative_codec;
  if (other != 0 && other != member.codec && !trial_passes(in, out, work, member, member.codec, password) &&
      trial_passes(in, out, work, member, other, password)) {
    result.codec = other;
    result.other_dialect = true;
  }
  MemberInfo chosen = member;
  chosen.codec = result.codec;
  result.status = expand_catalogued(in, out, work, chosen, password);
  result.actual = out.member_crc;
  result.expected = member.crc;
  if (result.status == DecodeStatus::done && member.check_kind == CheckKind::sum16_trailing && member.has_crc) {
    const int low = read_member_byte(in);
    const int high = low == INPUT_END ? INPUT_END : read_member_byte(in);
    if (high == INPUT_END)
      result.status = DecodeStatus::cut_short;
    else
      result.expected = static_cast<std::uint16_t>(low | high << 8);
  }
  result.crc_matches = result.status == DecodeStatus::done && (!member.has_crc || result.actual == result.expected);
  return result;
}

}  // namespace quillex
