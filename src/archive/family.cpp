// The catalogue of ARC, PAK and ARC 6/7 archives, also behind a
// self-extractor's stub: the member sequence with its information items and
// subdirectories, then what follows the end marker (PAK records, the PK
// comment trailer, the classic comment trailer).
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "archive/catalogue_read.h"
#include "archive/family_format.h"
#include "archive/reader.h"

namespace quillex {

namespace {

bool header_method(std::uint8_t method) { return family_header_method(method); }

bool file_method(std::uint8_t method) { return method >= METHOD_STORED_OLD && method <= METHOD_HIGHEST; }

int header_size_of(std::uint8_t method) { return method == METHOD_STORED_OLD ? SHORT_HEADER_SIZE : HEADER_SIZE; }

// The header at `at` (its marker and method already checked); false when
// it does not fit before `end`.
bool read_header(ByteSource& src, std::uint64_t at, std::uint64_t end, std::uint8_t method, ArcEntryHeader& h) {
  const int size = header_size_of(method);
  if (at > end || static_cast<std::uint64_t>(size) > end - at) return false;
  std::uint8_t bytes[HEADER_SIZE];
  if (!read_at(src, at, bytes, static_cast<std::size_t>(size))) return false;
  parse_header_body(bytes + 2, method, h);
  return true;
}

// A name as the classic reader takes it: up to the first zero, at most 12 bytes.
std::string header_name(const ArcEntryHeader& h) {
  return field_text(reinterpret_cast<const std::uint8_t*>(h.name), NAME_FIELD_SIZE - 1);
}

// What a file-information item says about the file member after it.
struct PendingFileInfo {
  std::string description;
  std::string long_name;
};

// Calls fn(type, payload) for each record of an information item's data,
// stopping at a length that is too short or runs past the data.
template <typename Fn>
void for_each_item_record(const std::vector<std::uint8_t>& data, Fn fn) {
  std::size_t at = 0;
  while (data.size() - at >= ITEM_RECORD_HEAD) {
    const std::size_t length = load_le16(data.data() + at);
    if (length < ITEM_RECORD_HEAD || length > data.size() - at) return;
    fn(data[at + 2], field_text(data.data() + at + ITEM_RECORD_HEAD, length - ITEM_RECORD_HEAD));
    at += length;
  }
}

// An information item's data, when it is of a sensible size.
bool read_item_data(ByteSource& src, std::uint64_t at, std::uint32_t size, std::vector<std::uint8_t>& data) {
  if (size > PAK_TEXT_MAX) return false;
  data.resize(size);
  return read_at(src, at, data.data(), size);
}

struct FamilyWalk {
  ByteSource& src;
  Catalogue& catalogue;
  const CatalogueLimits& limits;
  CatalogueSink sink;
  bool saw_items = false;       // an ARC 6/7 information or control item
  bool saw_pak_methods = false; // a member crushed or distilled (method 10 or 11)
};

// What a member's or a subdirectory's header at `pos` says of it.
MemberInfo entry_from_header(const ArcEntryHeader& h, std::uint8_t method, std::uint64_t pos, const std::string& prefix,
                             std::uint16_t depth) {
  MemberInfo m;
  m.header_offset = pos;
  m.data_offset = pos + static_cast<std::uint64_t>(h.header_size);
  m.compressed_size = h.compressed_size;
  m.original_size = h.expanded_size;
  m.method = method;
  m.dos_date = h.date;
  m.dos_time = h.time;
  m.crc = h.crc;
  m.name = header_name(h);
  m.path = prefix + m.name;
  m.depth = depth;
  return m;
}

// Reads the member sequence in [pos, end) whose members' paths begin with
// `prefix`. Returns true with `after` set past its end marker, false when
// the sequence ended without one (the problem is noted).
bool walk_sequence(FamilyWalk& w, std::uint64_t pos, std::uint64_t end, const std::string& prefix, std::uint16_t depth,
                   std::uint64_t& after) {
  PendingFileInfo pending;
  std::vector<std::uint8_t> item;
  for (;;) {
    if (w.sink.limit_reached) return false;
    std::uint8_t lead[2];
    if (end - pos < 2 || !read_at(w.src, pos, lead, 2)) {
      note_problem(w.sink, CatalogueProblem::no_end_marker, pos);
      return false;
    }
    if (depth == 0 && lead[0] == ARC_MARKER && lead[1] == (METHOD_END | SPARK_ACORN_BIT)) {
      // The end marker RISC OS writers put after classic members too.
      after = pos + END_MARKER_SIZE;
      return true;
    }
    if (lead[0] != ARC_MARKER || !header_method(lead[1])) {
      // Not a header where one is due: scan on for the next marker with a
      // method after it, as the classic reader does, but never past the range.
      // Over damaged bytes, an item's header (methods 20 and up, which no
      // classic archive holds) counts only when it and its data fit the
      // range: a stray marker in compressed data must not end the walk.
      const std::uint64_t m = find_marker(w.src, lead[0] == ARC_MARKER ? pos + 1 : pos, end,
                                          [&](std::uint64_t at, std::uint8_t method) {
                                            ArcEntryHeader probe;
                                            return header_method(method) &&
                                                   (method < METHOD_ITEM_FIRST ||
                                                    (read_header(w.src, at, end, method, probe) &&
                                                     probe.compressed_size <=
                                                         end - at - static_cast<std::uint64_t>(probe.header_size)));
                                          });
      ++w.sink.damaged_stretches;
      if (m >= end || !read_at(w.src, m + 1, &lead[1], 1)) {
        note_problem(w.sink, CatalogueProblem::no_end_marker, end);
        return false;
      }
      pos = m;
    }
    const std::uint8_t method = lead[1];
    if (method == METHOD_END || (method == METHOD_SUBDIRECTORY_END && depth > 0)) {
      after = pos + END_MARKER_SIZE;
      return true;
    }
    ArcEntryHeader h;
    if (!read_header(w.src, pos, end, method, h)) {
      note_problem(w.sink, CatalogueProblem::cut_header, pos);
      return false;
    }
    const std::uint64_t data = pos + static_cast<std::uint64_t>(h.header_size);
    const std::uint64_t next = data + h.compressed_size;
    const bool fits = next <= end;
    if (file_method(method) && (fits || depth == 0)) {
      // A member cut by the end of the file is still listed (its expansion
      // ends short and fails its check); inside a directory it is not.
      MemberInfo m = entry_from_header(h, method, pos, prefix, depth);
      m.codec = method == METHOD_STORED_OLD ? METHOD_STORED : method;
      if (method == METHOD_DISTILLED) m.codec = CODEC_DISTILLED;
      m.comment = std::move(pending.description);
      m.long_name = std::move(pending.long_name);
      pending = {};
      if (method == METHOD_CRUSHED_OR_TRIMMED || method == METHOD_DISTILLED) w.saw_pak_methods = true;
      if (!add_member(w.sink, w.limits, std::move(m))) return false;
    }
    if (!fits) {
      note_problem(w.sink, CatalogueProblem::data_past_end, pos);
      return false;
    }
    if (method >= METHOD_ITEM_FIRST) w.saw_items = true;
    if (method == METHOD_ARCHIVE_INFO && read_item_data(w.src, data, h.compressed_size, item)) {
      for_each_item_record(item, [&](std::uint8_t type, std::string text) {
        if (type == ARCHIVE_INFO_DESCRIPTION) w.catalogue.comment = std::move(text);
        else if (type == ARCHIVE_INFO_CREATOR) w.catalogue.creator = std::move(text);
        else if (type == ARCHIVE_INFO_MODIFIER) w.catalogue.modifier = std::move(text);
      });
    } else if (method == METHOD_FILE_INFO && read_item_data(w.src, data, h.compressed_size, item)) {
      for_each_item_record(item, [&](std::uint8_t type, std::string text) {
        if (type == FILE_INFO_DESCRIPTION) pending.description = std::move(text);
        else if (type == FILE_INFO_LONG_NAME) pending.long_name = std::move(text);
      });
    } else if (method == METHOD_SUBDIRECTORY) {
      MemberInfo dir = entry_from_header(h, method, pos, prefix, depth);
      dir.codec = CODEC_NONE;
      dir.is_directory = true;
      dir.has_crc = false;
      const std::string inner = dir.path + "/";
      if (depth + 1u > depth_limit(w.limits)) {
        note_problem(w.sink, CatalogueProblem::too_deep, pos);
        return false;
      }
      if (!add_member(w.sink, w.limits, std::move(dir))) return false;
      // The subdirectory's sequence is read within its own data: damage
      // inside it cannot swallow what follows it.
      std::uint64_t inner_after = 0;
      (void)walk_sequence(w, data, next, inner, static_cast<std::uint16_t>(depth + 1), inner_after);
    }
    pos = next;
  }
}

// PAK's records after the end marker at `at`; true when a chain was there.
// The archive's remark is read; the members' remarks and paths go to
// `finish`.
bool read_pak_records(ByteSource& src, std::uint64_t at, Catalogue& catalogue, FamilyFinish& finish) {
  std::uint8_t head[PAK_RECORD_HEAD];
  if (!read_at(src, at, head, 2) || head[0] != PAK_RECORD_MARK || head[1] > PAK_RECORD_HIGHEST_KNOWN) return false;
  std::vector<std::uint8_t> payload;
  for (;;) {
    if (!read_at(src, at, head, 2) || head[0] != PAK_RECORD_MARK) break;
    if (head[1] == PAK_RECORD_END) {
      at += 2;
      break;
    }
    if (!read_at(src, at, head, PAK_RECORD_HEAD)) break;
    const std::uint16_t file = load_le16(head + 2);
    const std::uint32_t length = load_le32(head + 4);
    const std::uint64_t payload_at = at + PAK_RECORD_HEAD;
    if (length > src.size - payload_at) break;
    const std::uint8_t type = head[1];
    const std::uint32_t kept = std::min<std::uint32_t>(length, PAK_TEXT_MAX);
    if (type == PAK_RECORD_REMARK && file == 0) {
      payload.resize(kept);
      if (!read_at(src, payload_at, payload.data(), payload.size())) break;
      catalogue.comment = field_text(payload.data(), payload.size());
    } else if ((type == PAK_RECORD_REMARK || type == PAK_RECORD_PATH) && file >= 1 && file <= catalogue.file_count) {
      finish.records.push_back(FamilyFinish::Record{payload_at, kept, file, type});
    }
    at = payload_at + length;
  }
  std::stable_sort(finish.records.begin(), finish.records.end(),
                   [](const FamilyFinish::Record& a, const FamilyFinish::Record& b) { return a.file < b.file; });
  return true;
}

// A 32-byte comment record without its padding (spaces and zeros).
std::string pk_comment(const std::uint8_t* record) {
  std::size_t len = PK_COMMENT_SIZE;
  while (len > 0 && (record[len - 1] == ' ' || record[len - 1] == 0)) --len;
  return std::string(reinterpret_cast<const char*>(record), len);
}

// The PK comment trailer whose signature lies at `signature_at`, when its
// descriptor fits after the archive's end (`members_end`); true when it was
// read.
bool read_pk_trailer_at(ByteSource& src, std::uint64_t archive_start, std::uint64_t members_end,
                        std::uint64_t signature_at, Catalogue& catalogue, FamilyFinish& finish) {
  std::uint8_t trailer[PK_TRAILER_SIZE];
  if (!read_at(src, signature_at, trailer, PK_TRAILER_SIZE) || std::memcmp(trailer, PK_TRAILER_SIGNATURE, 4) != 0)
    return false;
  const std::uint32_t d = load_le32(trailer + 4);
  // The offset counts from the archive's start (a stub put before a
  // finished archive), else from the file's.
  const std::uint64_t bases[2] = {archive_start, 0};
  for (int b = 0; b < (archive_start != 0 ? 2 : 1); ++b) {
    const std::uint64_t at = bases[b] + d;
    if (at < members_end || at + 4 > signature_at) continue;
    std::uint8_t descriptor[4];
    if (!read_at(src, at, descriptor, 4)) continue;
    if (descriptor[3] == 0 && at >= members_end + PK_COMMENT_SIZE) {
      std::uint8_t record[PK_COMMENT_SIZE];
      if (read_at(src, at - PK_COMMENT_SIZE, record, PK_COMMENT_SIZE)) catalogue.comment = pk_comment(record);
    }
    if (descriptor[0] == 1) {
      // One record per file member, as far as they come before the signature.
      finish.comments_at = at + PK_COMMENT_SIZE;
      finish.comments_end = signature_at;
    }
    return true;
  }
  return false;
}

// The PK comment trailer: at the file's end, or, for a file padded after
// it (a transfer that rounds files up to whole blocks), just after the
// archive's end plus whole 32-byte records, the earliest that reads. The
// records are the archive comment, the descriptor and one per member, so
// the search ends after that many. True when a trailer was read.
bool read_pk_trailer(ByteSource& src, std::uint64_t archive_start, std::uint64_t members_end, Catalogue& catalogue,
                     FamilyFinish& finish) {
  if (src.size < PK_TRAILER_SIZE) return false;
  const std::uint64_t at_end = src.size - PK_TRAILER_SIZE;
  if (read_pk_trailer_at(src, archive_start, members_end, at_end, catalogue, finish)) return true;
  const std::uint64_t records = catalogue.member_count + 2;
  for (std::uint64_t k = 0; k <= records; ++k) {
    const std::uint64_t signature_at = members_end + k * PK_COMMENT_SIZE;
    if (signature_at >= at_end) break;
    if (read_pk_trailer_at(src, archive_start, members_end, signature_at, catalogue, finish)) return true;
  }
  return false;
}

// A header at `at` that a self-extractor's stub is unlikely to hold by
// chance: a member or archive item whose data fit in the file and are
// followed by another header (or the end of the file, or PAK records,
// after an end marker).
bool plausible_header(ByteSource& src, std::uint64_t at) {
  std::uint8_t lead[2];
  if (!read_at(src, at, lead, 2) || lead[0] != ARC_MARKER) return false;
  const std::uint8_t method = lead[1];
  if (method == METHOD_END) {
    std::uint8_t next;
    return at + 2 == src.size || (read_at(src, at + 2, &next, 1) && next == PAK_RECORD_MARK);
  }
  if (!file_method(method) && method != METHOD_ARCHIVE_INFO) return false;
  ArcEntryHeader h;
  if (!read_header(src, at, src.size, method, h)) return false;
  if (file_method(method)) {
    const std::string name = header_name(h);
    if (name.empty()) return false;
    for (const char c : name)
      if (static_cast<std::uint8_t>(c) < 0x20) return false;
  }
  const std::uint64_t next = at + static_cast<std::uint64_t>(h.header_size) + h.compressed_size;
  std::uint8_t follow[2];
  if (!read_at(src, next, follow, 2) || follow[0] != ARC_MARKER) return false;
  const std::uint8_t m = follow[1];
  return m <= METHOD_HIGHEST || m == METHOD_ARCHIVE_INFO || m == METHOD_FILE_INFO || m == METHOD_OS_INFO ||
         m == METHOD_SUBDIRECTORY;
}

std::uint64_t scan_for_plausible(ByteSource& src, std::uint64_t from) {
  for (std::uint64_t at = from;; ++at) {
    at = find_byte(src, at, src.size, ARC_MARKER);
    if (at >= src.size) return src.size;
    if (plausible_header(src, at)) return at;
  }
}

}  // namespace

// A method byte that starts a header in this reader: the end marker, a
// member, or an item. 26 (0x1A) is left out: after a marker it is the
// next marker, as in the classic scan.
bool family_header_method(std::uint8_t method) {
  if (method <= METHOD_HIGHEST) return true;
  return method >= METHOD_ITEM_FIRST && method <= METHOD_ITEM_LAST && method != ARC_MARKER;
}

bool has_plausible_family_header(ByteSource& src) { return scan_for_plausible(src, 0) < src.size; }

std::uint64_t find_family_archive(ByteSource& src) {
  std::uint8_t head[EXE_PAGES_AT + 2];
  if (!read_at(src, 0, head, 2)) return 0;
  if (head[0] == ARC_MARKER && header_method(head[1])) return 0;
  std::uint64_t scan_from = 0;
  if (head[0] == EXE_MAGIC[0] && head[1] == EXE_MAGIC[1] && read_at(src, 0, head, sizeof head)) {
    // The end of the DOS load image: whole pages, less what the last one
    // leaves unused.
    const std::uint32_t last = load_le16(head + EXE_LAST_PAGE_AT);
    const std::uint32_t pages = load_le16(head + EXE_PAGES_AT);
    std::uint64_t image_end = std::uint64_t{pages} * EXE_PAGE_SIZE;
    if (last >= 1 && last < EXE_PAGE_SIZE && image_end >= EXE_PAGE_SIZE) image_end -= EXE_PAGE_SIZE - last;
    if (plausible_header(src, image_end)) return image_end;
    if (image_end >= EXE_EARLY_ARCHIVE && plausible_header(src, image_end - EXE_EARLY_ARCHIVE))
      return image_end - EXE_EARLY_ARCHIVE;
    if (image_end < src.size) scan_from = image_end;
  }
  std::uint64_t at = scan_for_plausible(src, scan_from);
  if (at >= src.size && scan_from != 0) at = scan_for_plausible(src, 0);
  return at < src.size ? at : 0;
}

namespace {

void read_family_from(ByteSource& src, std::uint64_t start, Catalogue& catalogue, const CatalogueLimits& limits) {
  catalogue.archive_offset = start;
  FamilyWalk w{src, catalogue, limits, catalogue_sink(src, catalogue)};
  std::uint64_t after = 0;
  const bool ended = walk_sequence(w, start, src.size, std::string(), 0, after);
  close_sink(w.sink, catalogue);
  // What the archive's end tells, its survey has already found.
  if (delivering(src)) return;
  FamilyFinish finish;
  bool pak_records = false;
  if (ended) {
    catalogue.archive_end = after;
    pak_records = read_pak_records(src, after, catalogue, finish);
    if (!pak_records) (void)read_pk_trailer(src, start, after, catalogue, finish);
  }
  if (catalogue.comment.empty()) {
    // The classic comment trailer, as the DOS command line reads it.
    ArchiveCursor cursor;
    drop_cache(src);
    if (read_archive_comment(src.in, cursor, src.size, catalogue.comment) == CommentStatus::cannot_seek)
      src.cannot_seek = true;
  }
  // Method 10 is ARC 7's trimmed in an archive with ARC 6/7 items and no
  // PAK records, PAK's crushed otherwise; the CRC has the last word
  // (alternative_codec).
  const bool trimmed = w.saw_items && !pak_records;
  if (trimmed) catalogue.format = ArchiveFormat::arc7;
  else if (pak_records || w.saw_pak_methods) catalogue.format = ArchiveFormat::pak;
  finish.method10_codec = trimmed ? CODEC_TRIMMED : CODEC_CRUSHED;
  finish.method10_alternative = trimmed ? CODEC_CRUSHED : CODEC_TRIMMED;
  if (src.stream == nullptr) {
    std::size_t file = 0, next_record = 0;
    for (MemberInfo& m : catalogue.members)
      if (!m.is_directory) finish_family_member(src, finish, ++file, next_record, m);
  } else {
    src.stream->finish = std::move(finish);
  }
  if (catalogue.member_count == 0 && catalogue.status == CatalogueStatus::damaged && catalogue.damaged_stretches > 0)
    catalogue.status = CatalogueStatus::not_an_archive;
}

}  // namespace

void finish_family_member(ByteSource& src, const FamilyFinish& finish, std::size_t file, std::size_t& next_record,
                          MemberInfo& m) {
  const std::vector<FamilyFinish::Record>& records = finish.records;
  while (next_record < records.size() && records[next_record].file < file) ++next_record;
  std::vector<std::uint8_t> payload;
  for (; next_record < records.size() && records[next_record].file == file; ++next_record) {
    const FamilyFinish::Record& r = records[next_record];
    payload.resize(r.length);
    if (!read_at(src, r.at, payload.data(), payload.size())) continue;
    std::string text = field_text(payload.data(), payload.size());
    if (r.type == PAK_RECORD_REMARK) {
      m.comment = std::move(text);
    } else if (!text.empty() && m.path.size() + text.size() < PAK_PATH_MAX) {
      // Each record goes before what the member's path already holds, up
      // to PAK_PATH_MAX bytes: records past it are passed over, so that
      // many of them cost time in proportion to their bytes, not more.
      std::replace(text.begin(), text.end(), '\\', '/');
      if (text.back() != '/') text += '/';
      m.path.insert(0, text);
    }
  }
  if (m.method == METHOD_CRUSHED_OR_TRIMMED && finish.method10_codec != CODEC_NONE) {
    m.codec = finish.method10_codec;
    m.alternative_codec = finish.method10_alternative;
  }
  if (finish.comments_end != 0) {
    const std::uint64_t at = finish.comments_at + std::uint64_t{PK_COMMENT_SIZE} * (file - 1);
    std::uint8_t record[PK_COMMENT_SIZE];
    if (at + PK_COMMENT_SIZE <= finish.comments_end && read_at(src, at, record, PK_COMMENT_SIZE))
      m.comment = pk_comment(record);
  }
}

// The catalogue never finds fewer members than the classic walk (the DOS
// command line's) while it says all is well. That walk goes from the
// file's start (from the archive's, behind an executable's stub, whose
// code is no member) and takes any marker with a classic method as a
// header; the catalogue starts where a plausible archive does and reads
// items too. When the walk meets more member headers, an ARC-family
// catalogue is read again from the walk's first header (bytes before a
// first member that the stub search passed over as not plausible), and
// kept when it then has them all; otherwise it is damaged, with the walk's
// first header as the place.
void hold_to_classic_walk(ByteSource& src, Catalogue& catalogue, const CatalogueLimits& limits) {
  if (catalogue.status != CatalogueStatus::ok) return;
  const std::uint64_t start = catalogue.archive_offset;
  std::uint8_t magic[2] = {};
  const bool stub = start > 0 && read_at(src, 0, magic, 2) && magic[0] == EXE_MAGIC[0] && magic[1] == EXE_MAGIC[1];
  const std::uint64_t walk_from = stub ? start : 0;
  const std::size_t limit = std::size_t{limits.max_members} + 1;
  const std::size_t walked = classic_walk_members(src, walk_from, src.size, limit);
  if (walked <= catalogue.file_count) return;
  const std::uint64_t first = find_marker(src, walk_from, src.size,
                                          [](std::uint64_t, std::uint8_t method) { return method <= METHOD_HIGHEST; });
  const bool family = catalogue.format != ArchiveFormat::spark && catalogue.format != ArchiveFormat::arcfs;
  if (family && first < start) {
    // A survey's overlap check and findings are the first reading's until
    // the second is kept.
    MemberStream* stream = src.stream;
    OverlapCheck overlap;
    FamilyFinish finish;
    if (stream != nullptr) {
      overlap.keep_all = stream->overlap.keep_all;
      std::swap(overlap, stream->overlap);
      std::swap(finish, stream->finish);
    }
    Catalogue again;
    read_family_from(src, first, again, limits);
    if (again.file_count >= walked && again.status == CatalogueStatus::ok) {
      catalogue = std::move(again);
      return;
    }
    if (stream != nullptr) {
      std::swap(overlap, stream->overlap);
      std::swap(finish, stream->finish);
    }
  }
  catalogue.status = CatalogueStatus::damaged;
  catalogue.problem = CatalogueProblem::missed_members;
  catalogue.problem_offset = first;
}

void read_family_catalogue(ByteSource& src, std::uint64_t start, Catalogue& catalogue, const CatalogueLimits& limits) {
  read_family_from(src, start, catalogue, limits);
}

}  // namespace quillex
