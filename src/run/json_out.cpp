#include "run/json_out.h"

#include <nlohmann/json.hpp>

#include "archive/codecs.h"
#include "archive/format.h"

namespace quillex {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::int64_t SECONDS_1900_TO_1970 = 2208988800;

std::string hex_of(const std::string& bytes) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    out += HEX[static_cast<std::uint8_t>(c) >> 4];
    out += HEX[static_cast<std::uint8_t>(c) & 0xF];
  }
  return out;
}

std::string two(unsigned v) { return {static_cast<char>('0' + v / 10 % 10), static_cast<char>('0' + v % 10)}; }

// The civil date of a day count from 1970-01-01 (proleptic Gregorian).
void civil_from_days(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2);
}

std::string dump_line(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n"; }

}  // namespace

std::optional<std::string> dos_iso_time(std::uint16_t date, std::uint16_t time) {
  const unsigned year = 1980 + (date >> 9), month = (date >> 5) & 0x0F, day = date & 0x1F;
  const unsigned hour = time >> 11, minute = (time >> 5) & 0x3F, second = 2 * (time & 0x1F);
  if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return std::to_string(year) + "-" + two(month) + "-" + two(day) + "T" + two(hour) + ":" + two(minute) + ":" +
         two(second);
}

std::int64_t riscos_epoch_seconds(std::uint64_t centiseconds) {
  return static_cast<std::int64_t>(centiseconds / 100) - SECONDS_1900_TO_1970;
}

std::string riscos_iso_time(std::uint64_t centiseconds) {
  const std::int64_t seconds = riscos_epoch_seconds(centiseconds);
  std::int64_t days = seconds / 86400, rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  std::int64_t year;
  unsigned month, day;
  civil_from_days(days, year, month, day);
  const auto r = static_cast<unsigned>(rest);
  return std::to_string(year) + "-" + two(month) + "-" + two(day) + "T" + two(r / 3600) + ":" + two(r / 60 % 60) +
         ":" + two(r % 60) + "Z";
}

std::optional<std::string> member_iso_time(const MemberInfo& m) {
  if (m.has_dos_time) return dos_iso_time(m.dos_date, m.dos_time);
  if (m.has_riscos && m.riscos.filetype >= 0) return riscos_iso_time(m.riscos.centiseconds);
  return std::nullopt;
}

const char* catalogue_status_name(CatalogueStatus status) {
  switch (status) {
    case CatalogueStatus::ok: return "ok";
    case CatalogueStatus::damaged: return "damaged";
    case CatalogueStatus::not_an_archive: return "not_an_archive";
    case CatalogueStatus::too_many: return "too_many";
    case CatalogueStatus::cannot_seek: return "cannot_seek";
  }
  return "damaged";
}

const char* catalogue_failure(CatalogueStatus status) {
  switch (status) {
    case CatalogueStatus::ok: return "";
    case CatalogueStatus::damaged: return "the archive is damaged: it ends early";
    case CatalogueStatus::not_an_archive: return "not an archive";
    case CatalogueStatus::too_many: return "too many members or directories too deep: the rest is not read";
    case CatalogueStatus::cannot_seek: return "the archive cannot be read where it must seek (a pipe or a device)";
  }
  return "";
}

const char* decode_failure(DecodeStatus status) {
  switch (status) {
    case DecodeStatus::done: return "";
    case DecodeStatus::unknown_method: return "unknown compression method";
    case DecodeStatus::bad_tree: return "invalid decode tree";
    case DecodeStatus::cut_tree: return "the archive ends inside the member";
    case DecodeStatus::table_overflow: return "internal table overflow (damaged data)";
    case DecodeStatus::sink_stopped: return "write error";
    case DecodeStatus::bad_width: return "invalid code width";
    case DecodeStatus::bad_data: return "damaged data";
    case DecodeStatus::cut_short: return "the data end before the member does";
    case DecodeStatus::too_long: return "the data expand past the member's size";
    default: return "damaged data";  // an ending added later: still a failure, named generally
  }
}

std::string member_json_line(const std::string& archive, std::size_t index, const MemberInfo& m,
                             const MemberOutcome* outcome) {
  const NameCharset charset = member_charset(m);
  Json j;
  j["type"] = "member";
  j["archive"] = archive;
  j["index"] = index;
  j["header_offset"] = m.header_offset;
  j["name"] = name_to_utf8(m.name, charset);
  j["name_hex"] = hex_of(m.name);
  j["path"] = name_to_utf8(m.path, charset);
  j["path_hex"] = hex_of(m.path);
  j["is_directory"] = m.is_directory;
  j["method"] = m.method;
  j["method_name"] = m.is_directory ? "Directory" : codec_name(m.codec);
  j["compressed_size"] = m.compressed_size;
  j["original_size"] = m.original_size;
  if (m.has_dos_time) {
    j["dos_date"] = m.dos_date;
    j["dos_time"] = m.dos_time;
  } else {
    j["dos_date"] = nullptr;
    j["dos_time"] = nullptr;
  }
  const std::optional<std::string> iso = member_iso_time(m);
  if (iso)
    j["time"] = *iso;
  else
    j["time"] = nullptr;
  if (m.has_crc)
    j["crc"] = m.crc;
  else
    j["crc"] = nullptr;
  if (!m.comment.empty()) j["comment"] = name_to_utf8(m.comment, charset);
  if (m.has_riscos) {
    Json r;
    r["load"] = m.riscos.load;
    r["exec"] = m.riscos.exec;
    r["attributes"] = m.riscos.attributes;
    if (m.riscos.filetype >= 0) {
      r["filetype"] = m.riscos.filetype;
      r["stamp"] = riscos_iso_time(m.riscos.centiseconds);
    } else {
      r["filetype"] = nullptr;
      r["stamp"] = nullptr;
    }
    j["riscos"] = r;
  }
  if (outcome) {
    j["status"] = outcome->status;
    if (outcome->checked)
      j["crc_ok"] = outcome->crc_ok;
    else
      j["crc_ok"] = nullptr;
    if (outcome->error.empty())
      j["error"] = nullptr;
    else
      j["error"] = outcome->error;
    if (!outcome->written.empty()) j["written"] = outcome->written;
  }
  return dump_line(j);
}

std::string archive_json_line(const ArchiveSummary& s, const char* mode) {
  Json j;
  j["type"] = "archive";
  j["archive"] = s.archive;
  j["mode"] = mode;
  const Catalogue* c = s.catalogue;
  if (c) {
    j["format"] = archive_format_name(c->format);
    j["archive_offset"] = c->archive_offset;
    j["members"] = c->members.size();
    j["damaged_stretches"] = c->damaged_stretches;
    j["status"] = catalogue_status_name(c->status);
    if (!c->comment.empty()) j["comment"] = name_to_utf8(c->comment, NameCharset::cp437);
  } else {
    j["format"] = nullptr;
    j["archive_offset"] = nullptr;
    j["members"] = 0;
    j["damaged_stretches"] = 0;
    j["status"] = "cannot_open";
  }
  j["selected"] = s.selected;
  j["failed"] = s.failed;
  j["bytes"] = s.bytes;
  if (!s.target.empty()) j["target"] = s.target;
  if (s.error.empty())
    j["error"] = nullptr;
  else
    j["error"] = s.error;
  return dump_line(j);
}

std::string summary_json_line(const RunSummary& s, const std::vector<std::string>& failed) {
  Json j;
  j["type"] = "summary";
  j["archives"] = s.archives;
  j["failed_archives"] = failed;
  j["members"] = s.members;
  j["failed_members"] = s.failed_members;
  j["bytes"] = s.bytes;
  j["seconds"] = s.seconds;
  return dump_line(j);
}

}  // namespace quillex
