/*
 * Works out a member's time from its RISC OS stamp or its DOS fields and formats it as text. The
 * source field is what tells callers whether the rest is valid: it stays none on each early return
 * that rejects the DOS fields, and member_time_text then gives nothing.
 */
#include "entry/member_time.h"

#include "archive/calendar.h"
#include "sys/sys.h"

namespace quillex {

namespace {

std::string two(unsigned v) { return {static_cast<char>('0' + v / 10 % 10), static_cast<char>('0' + v % 10)}; }

}  // namespace

MemberTime member_time(const MemberInfo& m) {
  MemberTime t;
  if (m.has_riscos && m.riscos.filetype >= 0) {
    t.source = MemberTimeSource::riscos;
    t.seconds = static_cast<std::int64_t>(m.riscos.centiseconds / 100) - RISCOS_EPOCH_TO_UNIX;
    t.centiseconds = static_cast<unsigned>(m.riscos.centiseconds % 100);
    std::int64_t days = t.seconds / 86400, rest = t.seconds % 86400;
    // Stamps before 1970 leave a negative remainder. Second -1 gives day 0 and rest -1, corrected
    // to day -1 and rest 86399, which is 23:59:59.
    if (rest < 0) {
      rest += 86400;
      --days;
    }
    civil_from_days(days, t.year, t.month, t.day);
    const auto r = static_cast<unsigned>(rest);
    t.hour = r / 3600;
    t.minute = r / 60 % 60;
    t.second = r % 60;
    return t;
  }
  if (!m.has_dos_time) return t;
  const unsigned month = (m.dos_date >> 5) & 0x0F, day = m.dos_date & 0x1F;
  const unsigned hour = m.dos_time >> 11, minute = (m.dos_time >> 5) & 0x3F, second = 2 * (m.dos_time & 0x1F);
  // Packed fields can hold impossible values: a seconds field of 30 doubles to 60 and is rejected.
  if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) return t;
  std::int64_t seconds = 0;
  if (sys_packed_time_to_epoch(m.dos_date, m.dos_time, seconds) != 0) return t;
  t.source = MemberTimeSource::dos;
  t.seconds = seconds;
  t.year = 1980 + (m.dos_date >> 9);
  t.month = month;
  t.day = day;
  t.hour = hour;
  t.minute = minute;
  t.second = second;
  return t;
}

std::optional<std::string> member_time_text(const MemberTime& t) {
  if (t.source == MemberTimeSource::none) return std::nullopt;
  return std::to_string(t.year) + "-" + two(t.month) + "-" + two(t.day) + "T" + two(t.hour) + ":" + two(t.minute) +
         ":" + two(t.second) + (t.source == MemberTimeSource::riscos ? "Z" : "");
}

}  // namespace quillex
