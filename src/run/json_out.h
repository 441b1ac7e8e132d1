// The JSON Lines of the long-option command line: one object per member,
// one per archive, one for the run's summary. The fields and their types are
// fixed by docs/quillex-listing.schema.json and described in the manual page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "archive/catalogue.h"
#include "decode/verified.h"
#include "entry/member_path.h"

namespace quillex {

// The member's time as shown (entry/member_time.h: its RISC OS stamp when it
// is a typed file, else its DOS date and time; nothing when neither).
std::optional<std::string> member_iso_time(const MemberInfo& m);

// What test and extract modes found for one member.
struct MemberOutcome {
  bool checked = false;        // the member was expanded (its CRC verdict below)
  bool crc_ok = false;
  std::string status = "ok";   // "ok", "failed" or "skipped"
  std::string error;           // why it failed or was skipped; empty when well
  std::string warning;         // what is wrong though the member is well (data past its size, cut there)
  MemberVerdict verdict = MemberVerdict::ok;  // the library's verdict, when the member was expanded
  std::string written;         // extract: the file or directory made, relative to the target
};

std::string member_json_line(const std::string& archive, std::size_t index, const MemberInfo& m,
                             const MemberOutcome* outcome);

struct ArchiveSummary {
  std::string archive;
  const Catalogue* catalogue = nullptr;  // null when the archive could not be read
  std::size_t selected = 0;
  std::size_t failed = 0;
  std::uint64_t bytes = 0;
  std::string target;                    // extract: the folder its members went to
  std::string error;                     // why the archive failed as a whole
};

std::string archive_json_line(const ArchiveSummary& s, const char* mode);

struct RunSummary {
  std::size_t archives = 0;
  std::size_t failed_archives = 0;
  std::size_t members = 0;
  std::size_t failed_members = 0;
  std::uint64_t bytes = 0;
  double seconds = 0;
};

std::string summary_json_line(const RunSummary& s, const std::vector<std::string>& failed);

// The archive's "error" text: why its catalogue is not whole, and where
// ("the archive is damaged: it ends inside a header (at byte 1234)"; ""
// when it is whole). A member's texts are status_text's (decode/verified.h).
// The browser page shows the same texts.
std::string catalogue_text(const Catalogue& c);

// "ok", "damaged", "not_an_archive", "too_many" or "cannot_seek".
const char* catalogue_status_name(CatalogueStatus status);

}  // namespace quillex
