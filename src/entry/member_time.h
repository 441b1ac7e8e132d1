// A member's time: one rule, used by every surface that shows a member's
// time or gives it to a file (the long-option command line's listing, JSON
// and extracted files, the C interface and through it the Python module).
//
// The rule: a RISC OS typed and stamped file (Spark's Acorn headers, ArcFS)
// takes its stamp, which is UTC and counts centiseconds; any other member
// takes its DOS date and time, read as local time, when every field is in
// range; otherwise the member has no time. A Spark member carries both, and
// its stamp is the more precise of the two (the DOS fields lose odd seconds
// and the zone).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "archive/catalogue.h"

namespace quillex {

enum class MemberTimeSource : std::uint8_t {
  none,    // no time: the member's file keeps the time it is made at
  dos,     // the DOS date and time, local time
  riscos,  // the RISC OS stamp, UTC
};

struct MemberTime {
  MemberTimeSource source = MemberTimeSource::none;
  std::int64_t seconds = 0;      // since 1970-01-01 UTC
  unsigned centiseconds = 0;     // below the second (a RISC OS stamp only)
  // The civil date and time shown: the DOS fields as stored, or the stamp
  // in UTC.
  std::int64_t year = 0;
  unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// Seconds from the RISC OS epoch (1900-01-01 UTC) to the Unix one.
inline constexpr std::int64_t RISCOS_EPOCH_TO_UNIX = 2208988800;

MemberTime member_time(const MemberInfo& m);

// "YYYY-MM-DDTHH:MM:SS" for a DOS time (local, no zone), "...Z" for a RISC
// OS stamp (UTC); nothing when the member has no time.
std::optional<std::string> member_time_text(const MemberTime& t);

}  // namespace quillex
