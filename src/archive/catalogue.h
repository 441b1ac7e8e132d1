// The catalogue of an archive: every member it holds, each with the offset
// of its header as its identity, read in one pass before any member is
// expanded. This is the family reader used by libquillex, the Python module
// and the long-option command line; the DOS command line keeps the classic
// walk of archive/reader.h, which expands members as it meets them.
//
// A member is expanded by its record alone (decode/expand.h,
// expand_catalogued): one seek to its data, no walk, so no member's bytes
// can ever be labelled with another member's name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive/input.h"
#include "archive/password.h"

namespace quillex {

enum class ArchiveFormat : std::uint8_t {
  arc,    // the classic member sequence (methods 1 to 9)
  pak,    // ARC with PAK's methods 10 (crushed) and 11 (distilled), extended records
  arc7,   // ARC 6/7: information and subdirectory items, method 10 as trimmed
  spark,  // ARC headers with RISC OS metadata, nested archives as directories
  arcfs,  // a catalogue at the start, data after it
  lbr,       // a directory of 32-byte entries in 128-byte sectors, members stored
  squeezed,  // one squeezed file (76 FF): a one-member catalogue
  crunched,  // one crunched file (76 FE), either version
  crlzh,     // one CrLZH file (76 FD), either version
};

// The name of a format in listings and JSON: "ARC", "PAK", "ARC7", "Spark",
// "ArcFS", "LBR", "Squeezed", "Crunched", "CrLZH".
const char* archive_format_name(ArchiveFormat format);

// The key that de-garbles the members of an archive of `format`: the
// password upper-cased for ARC, PAK and ARC 6/7, as given for Spark and
// ArcFS; null when there is no password.
inline const char* password_key(const PasswordKeys& keys, ArchiveFormat format) {
  if (!keys.set) return nullptr;
  return format == ArchiveFormat::spark || format == ArchiveFormat::arcfs ? keys.as_given : keys.upper;
}

enum class CatalogueStatus : std::uint8_t {
  ok,              // the archive's end was found where the format puts it
  damaged,         // the archive ended early (no end marker, a cut header or catalogue), or an entry had to be
                   // left out (Catalogue::problem says which); the members that could be read are listed
  not_an_archive,  // nothing here is an archive of any format read
  too_many,        // a limit (members, depth) was reached; the members before it are listed
  cannot_seek,     // the source cannot seek (a pipe, a FIFO), which a catalogue needs; the members before are listed
  not_ours,        // an archive or file of a kind that looks like ours but is not (Catalogue::identified
                   // says which): nothing is read
};

// What an LBR's directory check says (the other formats: not_applicable).
enum class DirectoryCheck : std::uint8_t {
  not_applicable,
  ok,            // the stored CRC-16/XMODEM is the directory's
  not_recorded,  // stored as 0 or 0xFFFF
  fails,         // it is not: the directory is read on, and Catalogue::warning says so
};

// The first thing that made the catalogue damaged or too_many, for the
// caller's message (Catalogue::problem, at Catalogue::problem_offset).
enum class CatalogueProblem : std::uint8_t {
  none,
  no_end_marker,      // the archive (or a directory inside it) ended without its end marker
  cut_header,         // the file or the enclosing directory ended inside a header
  data_past_end,      // a member's data runs past the end of the file or of its enclosing directory
  bad_header,         // a byte that cannot start a header where one must (Spark, inside directories)
  bad_catalogue,      // ArcFS: the catalogue's length or the data offset is impossible; LBR: a directory that
                      // does not fit the file
  unknown_entry,      // ArcFS: an entry of an unknown kind (info byte), or a code width outside 9..16; left out
  too_deep,           // directories nested past CatalogueLimits::max_depth
  too_many_members,   // more members than CatalogueLimits::max_members
  overlapping_data,   // a member's data overlap another's (the same bytes listed twice): the later ones left out
  missed_members,     // the classic walk (the DOS command line's) meets member headers the catalogue does not
};

// What a RISC OS catalogue keeps for a file (Spark's Acorn headers, every
// ArcFS entry). When the load address has its top 12 bits set, the file is
// typed and stamped: bits 8..19 of `load` are its file type, and the low
// byte of `load` above the whole of `exec` is a 40-bit time in centiseconds
// since 1900-01-01 (UTC on RISC OS 3 and later). Otherwise load and exec are
// memory addresses and there is neither type nor time.
struct RiscOsInfo {
  std::uint32_t load = 0;
  std::uint32_t exec = 0;
  std::uint32_t attributes = 0;   // as stored; only the low byte is access bits (ArcFS keeps its width and CRC above)
  int filetype = -1;              // 0..0xFFF for a typed and stamped file, -1 when untyped
  std::uint64_t centiseconds = 0; // the 40-bit stamp (since 1900-01-01 UTC) when typed, else 0
};

// What a member's own check is and where its value comes from. `has_crc`
// says whether one is recorded at all; the value is MemberInfo::crc, except
// for sum16_trailing, whose value expand_verified reads after the end code
// (has_crc true: the format always stores it).
//
// What the CP/M readers record:
// - a squeezed file (76 FF): codec METHOD_SQUEEZED, data_offset at its node
//   count, compressed_size to the end of the file or LBR member, size_known
//   false, check_kind sum16 with the header's sum in crc;
// - Crunch v1/v2 and CrLZH v1/v2 (76 FE, 76 FD): codec CODEC_*, data_offset
//   after the four information bytes, compressed_size to the end of the
//   file or LBR member, size_known false, check_kind sum16_trailing;
// - an LBR member: codec METHOD_STORED, check_kind crc16_xmodem (has_crc
//   false when the entry's CRC is 0), compressed_size its whole sectors,
//   original_size those less the pad count.
enum class CheckKind : std::uint8_t {
  crc16,           // ARC's CRC-16 of the expanded bytes
  crc16_xmodem,    // CRC-16/XMODEM (0x1021, initial 0, not reflected) over every stored byte, padding
                   // included (LBR members: compressed_size is the whole sectors, original_size
                   // those less the pad count; the first original_size bytes are the member)
  sum16,           // the sum of the expanded bytes modulo 65536 (squeezed files: from the header)
  sum16_trailing,  // the same sum, stored as 16 bits little-endian after the end code (Crunch, CrLZH)
};

struct MemberInfo {
  std::uint64_t header_offset = 0;  // where its header (ArcFS: its catalogue entry) starts: its identity
  std::uint64_t data_offset = 0;    // its first stored byte
  std::uint32_t compressed_size = 0;
  std::uint32_t original_size = 0;
  std::uint8_t method = 0;          // the method byte as stored (Spark: its low 7 bits; ArcFS: the info byte)
  std::uint8_t codec = 0;           // what expand_catalogued runs (archive/format.h METHOD_* and family codecs)
  std::uint8_t code_bits = 0;       // the largest LZW code width where the format gives it outside the data (ArcFS)
  bool is_directory = false;        // a directory entry: no data of its own, no CRC verdict
  bool has_dos_time = true;         // ArcFS members carry only the RISC OS stamp
  std::uint16_t dos_date = 0;
  std::uint16_t dos_time = 0;
  bool has_crc = true;              // false where the format records none (ArcFS CRC 0, directories)
  std::uint16_t crc = 0;            // the CRC-16 from the header (the check value, check_kind says which)
  CheckKind check_kind = CheckKind::crc16;
  bool cut_to_size = false;         // the decoder's output past original_size is dropped (ArcFS)
  // False where the format records no expanded size (the squeezed, crunched
  // and CrLZH files of CP/M, alone or in an LBR: original_size is then 0 and
  // means nothing). No length verdict applies to such a member; its output
  // is bounded by UNSIZED_OUTPUT_LIMIT (decode/expand.h) instead, past which
  // it ends as too_long.
  bool size_known = true;
  std::string name;                 // the stored name's bytes, up to its first zero
  std::string path;                 // raw bytes: enclosing directories and name joined with '/' (RISC OS '/' and '.' exchanged); not yet made safe
  std::string comment;              // the member's comment or description, if any (PAK remark, ARC 6 file
                                    // description, PK trailer comment with its padding spaces removed)
  std::string long_name;            // ARC 6/7: the long name a file-information item gives, raw; else empty
  bool has_riscos = false;          // riscos holds what the entry carried (Acorn headers and ArcFS only)
  RiscOsInfo riscos;
  std::uint16_t depth = 0;          // enclosing directories: 0 at the top level
  std::uint8_t alternative_codec = 0;  // method 10: the other dialect's codec, tried when `codec` fails
                                       // its CRC (expand_verified, decode/verified.h); 0 for none
};

struct Catalogue {
  ArchiveFormat format = ArchiveFormat::arc;
  CatalogueStatus status = CatalogueStatus::ok;
  CatalogueProblem problem = CatalogueProblem::none;  // why status is not ok (the first cause met)
  std::uint64_t problem_offset = 0;  // where in the file that was found
  std::uint64_t archive_offset = 0;  // where the archive starts in the file (after a self-extractor's stub)
  std::uint64_t archive_end = 0;     // the byte after its end marker (ArcFS: after its last stored byte); 0 when never found
  std::string comment;               // the archive's comment or description, if any
  std::string creator;               // ARC 6/7: the programs that made and last changed the archive, if given
  std::string modifier;
  unsigned damaged_stretches = 0;    // stretches of bytes passed over to find a header
  std::vector<MemberInfo> members;   // in archive order, directories included (a directory before what it holds)
  std::size_t member_count = 0;      // members listed: members.size(), or those handed over (read_catalogue_streamed)
  std::size_t file_count = 0;        // of them, those that are not directories
  DirectoryCheck directory_check = DirectoryCheck::not_applicable;
  // Something the reader read past that the user should hear of although
  // the catalogue is usable (an LBR directory whose CRC fails); empty when
  // there is nothing to say.
  std::string warning;
  // not_ours: the registry's key for what the input is ("lzh", "zip",
  // "c64_arc", "other_1a") and its description for messages ("an LZH
  // archive"); empty otherwise.
  std::string identified;
  std::string identified_as;
};

struct CatalogueLimits {
  std::uint32_t max_members = 1u << 20;  // past it: CatalogueStatus::too_many
  std::uint32_t max_depth = 32;          // nested directories
};

// Reads the catalogue of the archive in `in` (a file or bytes in memory of
// `size` bytes). The format is chosen by content: every reader of the
// registry (archive/registry.h) bids on the first bytes and the size, and
// the highest bid reads; a kind that is not ours is named (not_ours), and
// an input no reader bids on is not_an_archive. Recognises archives behind
// a self-extractor's stub. Never expands a member; leaves the input at no
// particular place. Every offset and size is checked in 64 bits against the
// range that encloses it (the file, or the directory holding it); nothing
// outside the file is read, and no member's data runs past the directory
// it is listed in.
//
// What the formats' readers deliver (docs/FORMATS.md says more):
// - ARC, PAK, ARC 6/7: members 1..11 (method 7, 10 and 11 with their own
//   codecs or none), information items as comments, subdirectory items as
//   directories whose members follow them, PAK records and the PK comment
//   trailer after the end marker, archives behind a .COM or .EXE stub.
// - Spark: Acorn headers with their RISC OS words, plain ARC headers among
//   them, nested archives (stored members of type 0xDDC) as directories.
// - ArcFS: the catalogue, directories, deleted entries left out.
// - LBR: the active directory entries (labels of length 0 included), each
//   stored, with its XMODEM CRC over whole sectors and its pad count.
// - Squeezed, crunched and CrLZH files: one member, named by the name
//   stored inside, running to the end of the input.
// A member's `path` is raw: it is not yet checked for "..", absolute names
// or anything else; the extracting side makes it safe.
CatalogueStatus read_catalogue(InputBuffer& in, std::uint64_t size, Catalogue& catalogue,
                               const CatalogueLimits& limits = {});

// What read_catalogue_streamed hands its members to: `ready` once the
// catalogue is known but for its members (status, format, problem,
// member_count), then `take` for each member in archive order with its
// index, as read_catalogue would list them. `take` may read the input the
// catalogue is read from (to expand the member); false stops the reading.
struct MemberTaker {
  void (*ready)(void* user, const Catalogue& catalogue) = nullptr;
  bool (*take)(void* user, std::size_t index, const MemberInfo& member) = nullptr;
  void* user = nullptr;
};

// Inputs up to this size are read whole by read_catalogue_streamed; larger
// ones, which may hold more members than are worth keeping, are surveyed.
inline constexpr std::uint64_t STREAM_ABOVE = std::uint64_t{1} << 20;

// Reads the catalogue as read_catalogue does (the same members, status and
// problem) but hands each member over instead of keeping it, so that memory
// stays flat in the member count: an input larger than STREAM_ABOVE is read
// twice, first for what can only be known at its end (the members' count,
// what PAK records and trailers add to them, which overlap), then member by
// member (`stream_above` other than STREAM_ABOVE is for tests). `catalogue`
// ends with no members; member_count says how many were listed.
CatalogueStatus read_catalogue_streamed(InputBuffer& in, std::uint64_t size, Catalogue& catalogue,
                                        const MemberTaker& taker, const CatalogueLimits& limits = {},
                                        std::uint64_t stream_above = STREAM_ABOVE);

}  // namespace quillex
