#include "decode/verified.h"

#include <limits>

#include "output/crc16.h"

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

// The check of `bytes` continued from `value`, as the output computes it.
std::uint16_t check_update(OutputCheck check, std::uint16_t value, std::span<const std::uint8_t> bytes) {
  switch (check) {
    case OutputCheck::crc16: return crc16_update(value, bytes);
    case OutputCheck::crc16_xmodem: return crc16_xmodem_update(value, bytes);
    case OutputCheck::sum16: return sum16_update(value, bytes);
  }
  return crc16_update(value, bytes);
}

// The caller's sink behind the header's size: the bytes up to it are handed
// on; the flush that passes it hands on its first part and stops the
// member. `value` follows the check of the bytes handed on (the output's,
// which a flush updates before it calls its sink, up to the last whole
// block).
struct BoundedSink {
  Sink inner;
  const OutputBuffer* out = nullptr;
  std::uint64_t limit = 0;
  std::uint64_t delivered = 0;
  std::uint16_t value = 0;
  bool over = false;           // bytes past the limit came: the member was stopped there
  bool inner_stopped = false;  // the caller's sink took no more bytes
};

int write_bounded(void* user, const void* data, std::size_t size) {
  auto& b = *static_cast<BoundedSink*>(user);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  const std::uint64_t room = b.limit - b.delivered;
  std::size_t take = size;
  if (size > room) {
    take = static_cast<std::size_t>(room);
    b.value = check_update(b.out->check, b.value, {bytes, take});
    b.over = true;
  } else {
    b.value = b.out->member_crc;
  }
  if (take > 0 && sink_write(b.inner, bytes, static_cast<std::uint32_t>(take)) == FlushStatus::stopped) {
    b.inner_stopped = true;
    return 1;
  }
  b.delivered += take;
  return b.over ? 1 : 0;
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

  BoundedSink bound;
  bound.inner = out.sink;
  bound.out = &out;
  bound.limit = member.size_known ? member.original_size : std::numeric_limits<std::uint64_t>::max();
  out.sink = Sink{};
  out.sink.kind = SinkKind::callback;
  out.sink.write_fn = write_bounded;
  out.sink.user = &bound;
  DecodeStatus status = expand_catalogued(in, out, work, chosen, password);
  out.sink = bound.inner;
  result.expanded = bound.delivered;
  result.actual = out.member_crc;
  result.expected = member.crc;
  if (bound.inner_stopped) {
    status = DecodeStatus::sink_stopped;
  } else if (bound.over) {
    // Stopped by the bound (or the last flush passed it): the bytes up to
    // the header's size are the member.
    status = DecodeStatus::done;
    result.cut = true;
    result.actual = bound.value;
  } else if (status == DecodeStatus::too_long && member.size_known) {
    // A family decoder stopped itself at the size, every byte up to it flushed.
    status = DecodeStatus::done;
    result.cut = true;
  }
  if (status == DecodeStatus::done && !result.cut && member.check_kind == CheckKind::sum16_trailing && member.has_crc) {
    const int low = read_member_byte(in);
    const int high = low == INPUT_END ? INPUT_END : read_member_byte(in);
    if (high == INPUT_END)
      status = DecodeStatus::cut_short;
    else
      result.expected = static_cast<std::uint16_t>(low | high << 8);
  }
  result.status = status;
  if (status == DecodeStatus::sink_stopped) {
    result.verdict = MemberVerdict::write_failed;
  } else if (status != DecodeStatus::done) {
    result.verdict = MemberVerdict::decode_failed;
  } else if (member.size_known && result.expanded < member.original_size) {
    result.verdict = MemberVerdict::short_length;
  } else if (member.has_crc && result.actual != result.expected) {
    result.verdict = MemberVerdict::check_failed;
  } else {
    result.verdict = result.cut ? MemberVerdict::ok_cut : MemberVerdict::ok;
  }
  result.crc_matches = verdict_ok(result.verdict);
  return result;
}

const char* status_text(DecodeStatus status) {
  switch (status) {
    case DecodeStatus::done: return "";
    case DecodeStatus::unknown_method: return "unknown compression method";
    case DecodeStatus::bad_tree: return "invalid decode tree";
    case DecodeStatus::cut_tree: return "the archive ends inside the member";
    case DecodeStatus::table_overflow: return "internal table overflow (damaged data)";
    case DecodeStatus::cannot_seek: return "the archive cannot be read where it must seek (a pipe or a device)";
    case DecodeStatus::sink_stopped: return "write error";
    case DecodeStatus::bad_width: return "invalid code width";
    case DecodeStatus::bad_data: return "damaged data";
    case DecodeStatus::cut_short: return "the data end before the member does";
    case DecodeStatus::too_long: return "the data expand past the member's size";
  }
  return "damaged data";  // an ending added later: still a failure, named generally
}

const char* status_text(CatalogueStatus status) {
  switch (status) {
    case CatalogueStatus::ok: return "";
    case CatalogueStatus::damaged: return "the archive is damaged";
    case CatalogueStatus::not_an_archive: return "not an archive";
    case CatalogueStatus::too_many: return "too many members or directories too deep: the rest is not read";
    case CatalogueStatus::cannot_seek: return "the archive cannot be read where it must seek (a pipe or a device)";
    case CatalogueStatus::not_ours: return "not an ARC archive";
  }
  return "the archive is damaged";
}

const char* status_text(CatalogueProblem problem) {
  switch (problem) {
    case CatalogueProblem::none: return "";
    case CatalogueProblem::no_end_marker: return "it ends early, without its end marker";
    case CatalogueProblem::cut_header: return "it ends inside a header";
    case CatalogueProblem::data_past_end: return "a member's data run past its end";
    case CatalogueProblem::bad_header: return "no header where one must start";
    case CatalogueProblem::bad_catalogue: return "its catalogue's length or data offset is impossible";
    case CatalogueProblem::unknown_entry: return "an entry of an unknown kind was left out";
    case CatalogueProblem::too_deep: return "directories nested too deep";
    case CatalogueProblem::too_many_members: return "too many members";
    case CatalogueProblem::overlapping_data: return "members' data overlap: the later ones are left out";
    case CatalogueProblem::missed_members: return "member headers among bytes passed over";
  }
  return "";
}

std::string status_text(const VerifiedExpansion& result, const MemberInfo& member) {
  switch (result.verdict) {
    case MemberVerdict::ok: return "";
    case MemberVerdict::ok_cut:
      return "the data run on past the header's size of " + std::to_string(member.original_size) +
             " bytes: cut there";
    case MemberVerdict::check_failed: return "CRC check failed";
    case MemberVerdict::short_length:
      return "expanded to " + std::to_string(result.expanded) + " bytes, the header says " +
             std::to_string(member.original_size);
    case MemberVerdict::decode_failed:
    case MemberVerdict::write_failed: return status_text(result.status);
  }
  return status_text(result.status);
}

}  // namespace quillex
