// LBR libraries: the directory at the start (itself entry 0, its length in
// sectors), one entry per member; the members stored in whole sectors.
#include <algorithm>
#include <string>
#include <vector>

#include "archive/calendar.h"
#include "archive/catalogue_read.h"
#include "archive/cpm_format.h"

namespace quillex {

namespace {

constexpr int BID_SIGNATURE = 100;
constexpr char SPACE = ' ';
// The years an LBR date is shown for: later or earlier ones are set wrong.
constexpr std::int64_t LBR_FIRST_YEAR = 1980;   // the first a DOS date holds
constexpr std::int64_t LBR_LAST_YEAR = 1999;

// A CP/M name part: attribute bits (bit 7) cleared, trailing spaces dropped.
std::string name_part(const std::uint8_t* bytes, std::size_t n) {
  std::string part;
  for (std::size_t i = 0; i < n; ++i) part += static_cast<char>(bytes[i] & 0x7F);
  while (!part.empty() && part.back() == SPACE) part.pop_back();
  return part;
}

// An entry's day (since 1977-12-31) as a DOS date; false for none or one
// outside the years that make sense.
bool lbr_dos_date(std::uint16_t days, std::uint16_t& dos_date) {
  if (days == 0) return false;
  std::int64_t year;
  unsigned month, day;
  civil_from_days(LBR_DAY0_SINCE_1970 + days, year, month, day);
  if (year < LBR_FIRST_YEAR || year > LBR_LAST_YEAR) return false;
  dos_date = static_cast<std::uint16_t>(((year - 1980) << 9) | (month << 5) | day);
  return true;
}

MemberInfo member_of_entry(const std::uint8_t* e, std::uint64_t entry_at, std::uint64_t size) {
  MemberInfo m;
  m.header_offset = entry_at;
  const std::string name = name_part(e + LBR_NAME_AT, LBR_NAME_SIZE);
  const std::string extension = name_part(e + LBR_EXTENSION_AT, LBR_EXTENSION_SIZE);
  m.name = extension.empty() ? name : name + "." + extension;
  m.path = m.name;
  m.method = METHOD_STORED;
  m.codec = METHOD_STORED;
  m.check_kind = CheckKind::crc16_xmodem;
  m.crc = load_le16(e + LBR_CRC_AT);
  m.has_crc = m.crc != 0;
  const std::uint64_t start = std::uint64_t{load_le16(e + LBR_START_AT)} * LBR_SECTOR_SIZE;
  const std::uint64_t length = std::uint64_t{load_le16(e + LBR_LENGTH_AT)} * LBR_SECTOR_SIZE;
  // What the file holds of its sectors: none when they start past its end
  // (its data then start at the end, never outside the file).
  m.data_offset = std::min(start, size);
  const std::uint64_t there = start < size ? std::min(length, size - start) : 0;
  m.compressed_size = static_cast<std::uint32_t>(there);
  // A pad count of a whole sector or more is a writer's mistake: none.
  const std::uint32_t pad = e[LBR_PAD_AT] < LBR_SECTOR_SIZE && length > 0 ? e[LBR_PAD_AT] : 0;
  m.original_size = static_cast<std::uint32_t>(std::min<std::uint64_t>(length - pad, there));
  // Its time: the change date, else the creation date.
  m.has_dos_time = false;
  if (lbr_dos_date(load_le16(e + LBR_CHANGED_DATE_AT), m.dos_date)) {
    m.dos_time = load_le16(e + LBR_CHANGED_TIME_AT);
    m.has_dos_time = true;
  } else if (lbr_dos_date(load_le16(e + LBR_CREATED_DATE_AT), m.dos_date)) {
    m.dos_time = load_le16(e + LBR_CREATED_TIME_AT);
    m.has_dos_time = true;
  }
  return m;
}

}  // namespace

std::uint16_t crc16_xmodem(std::uint16_t crc, const std::uint8_t* bytes, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    crc = static_cast<std::uint16_t>(crc ^ (bytes[i] << 8));
    for (int bit = 0; bit < 8; ++bit)
      crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

// Entry 0 describes the directory: active, a name of eleven spaces, at
// sector 0, at least one sector long.
int bid_lbr(const BidInput& in) {
  const std::uint8_t* h = in.head;
  if (in.head_size < LBR_ENTRY_SIZE || h[0] != LBR_ACTIVE) return 0;
  for (int i = LBR_NAME_AT; i < LBR_EXTENSION_AT + LBR_EXTENSION_SIZE; ++i)
    if (h[i] != SPACE) return 0;
  return load_le16(h + LBR_START_AT) == 0 && load_le16(h + LBR_LENGTH_AT) != 0 ? BID_SIGNATURE : 0;
}

void read_lbr_catalogue(ByteSource& src, Catalogue& catalogue, const CatalogueLimits& limits) {
  catalogue.format = ArchiveFormat::lbr;
  CatalogueSink sink = catalogue_sink(src, catalogue);
  std::uint8_t first[LBR_ENTRY_SIZE];
  if (!read_at(src, 0, first, LBR_ENTRY_SIZE)) {
    note_problem(sink, CatalogueProblem::cut_header, 0);
  } else {
    // The directory as far as the file holds it (at most 64 Ki sectors).
    std::uint64_t dir_size = std::uint64_t{load_le16(first + LBR_LENGTH_AT)} * LBR_SECTOR_SIZE;
    const bool whole = dir_size <= src.size;
    if (!whole) {
      note_problem(sink, CatalogueProblem::bad_catalogue, 0);
      dir_size = src.size / LBR_ENTRY_SIZE * LBR_ENTRY_SIZE;
    }
    std::vector<std::uint8_t> dir(static_cast<std::size_t>(dir_size));
    if (!read_at(src, 0, dir.data(), dir.size())) dir.clear();
    const std::uint16_t stored = load_le16(first + LBR_CRC_AT);
    if (stored == 0 || stored == LBR_CRC_UNSET) {
      catalogue.directory_check = DirectoryCheck::not_recorded;
    } else if (whole && !dir.empty()) {
      dir[LBR_CRC_AT] = dir[LBR_CRC_AT + 1] = 0;
      const bool ok = crc16_xmodem(0, dir.data(), dir.size()) == stored;
      catalogue.directory_check = ok ? DirectoryCheck::ok : DirectoryCheck::fails;
      if (!ok) catalogue.warning = "the directory's CRC fails: read on";
    }
    for (std::size_t at = LBR_ENTRY_SIZE; at + LBR_ENTRY_SIZE <= dir.size() && !sink.limit_reached;
         at += LBR_ENTRY_SIZE) {
      const std::uint8_t* e = dir.data() + at;
      if (e[0] != LBR_ACTIVE) continue;  // deleted or unused
      MemberInfo m = member_of_entry(e, at, src.size);
      const std::uint64_t length = std::uint64_t{load_le16(e + LBR_LENGTH_AT)} * LBR_SECTOR_SIZE;
      if (m.compressed_size < length) note_problem(sink, CatalogueProblem::data_past_end, at);
      if (!add_member(sink, limits, std::move(m))) break;
    }
  }
  close_sink(sink, catalogue);
  catalogue.archive_end = src.size;
}

}  // namespace quillex
