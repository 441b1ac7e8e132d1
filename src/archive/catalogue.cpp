#include "archive/catalogue.h"

#include "archive/format.h"
#include "archive/reader.h"

namespace quillex {

const char* archive_format_name(ArchiveFormat format) {
  switch (format) {
    case ArchiveFormat::arc: return "ARC";
    case ArchiveFormat::pak: return "PAK";
    case ArchiveFormat::arc7: return "ARC7";
    case ArchiveFormat::spark: return "Spark";
    case ArchiveFormat::arcfs: return "ArcFS";
  }
  return "ARC";
}

CatalogueStatus read_catalogue(InputBuffer& in, std::uint64_t size, Catalogue& catalogue,
                               const CatalogueLimits& limits) {
  catalogue = Catalogue{};
  ArchiveCursor cursor;
  if (read_archive_comment(in, cursor, size, catalogue.comment) == CommentStatus::cannot_seek)
    return catalogue.status = CatalogueStatus::cannot_seek;
  ArcEntryHeader h;
  for (;;) {
    if (!skip_entry_data(in, cursor)) return catalogue.status = CatalogueStatus::cannot_seek;
    const HeaderStatus hs = read_next_header(in, cursor, h);
    catalogue.damaged_stretches = cursor.damaged_stretches;
    if (hs == HeaderStatus::end_marker) break;
    if (hs != HeaderStatus::member) {
      catalogue.status = CatalogueStatus::damaged;
      break;
    }
    if (catalogue.members.size() >= limits.max_members) {
      catalogue.status = CatalogueStatus::too_many;
      break;
    }
    MemberInfo m;
    m.data_offset = input_position(in);
    m.header_offset = m.data_offset - h.header_size;
    m.compressed_size = h.compressed_size;
    m.original_size = h.expanded_size;
    m.method = h.method;
    m.codec = h.method;
    m.dos_date = h.date;
    m.dos_time = h.time;
    m.crc = h.crc;
    std::size_t len = 0;
    while (len < NAME_FIELD_SIZE && h.name[len] != 0) ++len;
    m.name.assign(h.name, len);
    m.path = m.name;
    catalogue.members.push_back(std::move(m));
  }
  if (catalogue.members.empty() && catalogue.status == CatalogueStatus::damaged && catalogue.damaged_stretches > 0)
    catalogue.status = CatalogueStatus::not_an_archive;
  return catalogue.status;
}

}  // namespace quillex
