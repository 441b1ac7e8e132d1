/*
 * Turns members, archives and the run's totals into single lines of JSON, and catalogue results
 * into the texts and names those lines use. Each line builder fills an ordered_json object, which
 * keeps keys in the order they are assigned, and dump_line serialises it. Reordering the
 * assignments therefore reorders the output. Some fields are written as null when there is no
 * value, others are left out; the two are different to a reader of the lines.
 */
#include "run/json_out.h"

#include <nlohmann/json.hpp>

#include "archive/codecs.h"
#include "archive/format.h"
#include "entry/member_time.h"

namespace quillex {

namespace {

using Json = nlohmann::ordered_json;

// Two lower-case digits per byte, high half first: byte 0xE9 gives "e9". The casts matter where
// char is signed, since such a byte would otherwise be negative and index outside HEX.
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

// An indent of -1 keeps the object on one line, and line breaks inside strings are escaped, so the
// final newline is the only one. Non-ASCII text stays as UTF-8; the replace handler puts U+FFFD
// for invalid bytes, where the default handler would throw.
std::string dump_line(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n"; }

const char* directory_check_name(DirectoryCheck check) {
  switch (check) {
    case DirectoryCheck::ok: return "ok";
    case DirectoryCheck::not_recorded: return "not_recorded";
    case DirectoryCheck::fails: return "fails";
    case DirectoryCheck::not_applicable: break;
  }
  return "not_applicable";
}

const char* check_json_name(CheckKind kind) {
  switch (kind) {
    case CheckKind::crc16: return "crc16";
    case CheckKind::crc16_xmodem: return "crc16_xmodem";
    case CheckKind::sum16: return "sum16";
    case CheckKind::sum16_trailing: return "sum16_trailing";
  }
  return "crc16";
}

}  // namespace

std::optional<std::string> member_iso_time(const MemberInfo& m) { return member_time_text(member_time(m)); }

const char* catalogue_status_name(CatalogueStatus status) {
  switch (status) {
    case CatalogueStatus::ok: return "ok";
    case CatalogueStatus::damaged: return "damaged";
    case CatalogueStatus::not_an_archive: return "not_an_archive";
    case CatalogueStatus::too_many: return "too_many";
    case CatalogueStatus::cannot_seek: return "cannot_seek";
    case CatalogueStatus::not_ours: return "not_ours";
  }
  return "damaged";
}

// A foreign file's text ends with what it was identified as. Otherwise the problem and its byte
// offset are appended, except for not_an_archive, where the status text stands alone even if a
// problem is recorded.
std::string catalogue_text(const Catalogue& c) {
  std::string text = status_text(c.status);
  if (c.status == CatalogueStatus::not_ours) return text + ": " + c.identified_as;
  if (c.problem != CatalogueProblem::none && c.status != CatalogueStatus::not_an_archive)
    text += std::string(": ") + status_text(c.problem) + " (at byte " + std::to_string(c.problem_offset) + ")";
  return text;
}

// A null outcome means the member was only listed: the line then has no status, crc_ok or error
// field at all.
std::string member_json_line(const std::string& archive, std::size_t index, const MemberInfo& m,
                             const MemberOutcome* outcome) {
  const NameCharset charset = member_charset(m);
  Json j;
  j["type"] = "member";
  j["archive"] = archive;
  j["index"] = index;
  j["header_offset"] = m.header_offset;
  j["name"] = name_to_utf8(m.name, charset);
  // The hex fields keep the stored bytes exactly, whatever the conversion to UTF-8 makes of them.
  j["name_hex"] = hex_of(m.name);
  j["path"] = name_to_utf8(m.path, charset);
  j["path_hex"] = hex_of(m.path);
  j["is_directory"] = m.is_directory;
  j["method"] = m.method;
  j["method_name"] = m.is_directory ? "Directory" : codec_name(m.codec);
  j["compressed_size"] = m.compressed_size;
  j["original_size"] = m.original_size;  // 0 where none is recorded (a squeezed, crunched or CrLZH file)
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
  // (A crunched or CrLZH file's sum follows its data: not known here.)
  if (m.has_crc && m.check_kind != CheckKind::sum16_trailing)
    j["crc"] = m.crc;
  else
    j["crc"] = nullptr;
  // Left out for the usual crc16, so a missing "check" means that kind. A trailing sum still gets
  // its name here although its "crc" is null.
  if (m.check_kind != CheckKind::crc16) j["check"] = check_json_name(m.check_kind);
  if (!m.comment.empty()) j["comment"] = name_to_utf8(m.comment, charset);
  if (m.has_riscos) {
    Json r;
    r["load"] = m.riscos.load;
    r["exec"] = m.riscos.exec;
    r["attributes"] = m.riscos.attributes;
    // Zero is a valid file type; only a negative value means the member has none.
    if (m.riscos.filetype >= 0) {
      r["filetype"] = m.riscos.filetype;
      r["stamp"] = *member_iso_time(m);  // a typed file: its time is its stamp
    } else {
      r["filetype"] = nullptr;
      r["stamp"] = nullptr;
    }
    j["riscos"] = r;
  }
  if (outcome) {
    j["status"] = outcome->status;
    // Three states: true, false, or null when no check was made, so an unchecked member is not
    // taken for one that failed.
    if (outcome->checked)
      j["crc_ok"] = outcome->crc_ok;
    else
      j["crc_ok"] = nullptr;
    if (outcome->error.empty())
      j["error"] = nullptr;
    else
      j["error"] = outcome->error;
    if (!outcome->warning.empty()) j["warning"] = outcome->warning;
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
  // False also when there is no catalogue. A damaged archive still counts as read and gets its
  // format name; for the two excluded statuses the format is null, while the offset and counts are
  // still written.
  const bool read = c && c->status != CatalogueStatus::not_ours && c->status != CatalogueStatus::not_an_archive;
  if (c) {
    if (read)
      j["format"] = archive_format_name(c->format);
    else
      j["format"] = nullptr;
    j["archive_offset"] = c->archive_offset;
    j["members"] = c->member_count;
    j["damaged_stretches"] = c->damaged_stretches;
    j["status"] = catalogue_status_name(c->status);
    if (c->problem != CatalogueProblem::none) {
      j["problem"] = status_text(c->problem);
      j["problem_offset"] = c->problem_offset;
    }
    if (!c->comment.empty()) j["comment"] = name_to_utf8(c->comment, NameCharset::cp437);
    if (!c->identified.empty()) j["identified"] = c->identified;
    if (c->directory_check != DirectoryCheck::not_applicable) j["directory_crc"] = directory_check_name(c->directory_check);
    if (!c->warning.empty()) j["warning"] = c->warning;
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

// The "failed_archives" field is the list of strings passed in `failed`, not the count of the same
// name in RunSummary.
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
