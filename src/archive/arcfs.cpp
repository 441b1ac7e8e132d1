// The catalogue of ArcFS archives: a 96-byte header, a flat list of 36-byte
// entries in depth-first order (a directory entry opens a directory, an
// entry with info byte 0 closes it), and a data area the file entries
// point into.
#include <algorithm>
#include <string>
#include <vector>

#include "archive/catalogue_read.h"
#include "archive/family_format.h"

namespace quillex {

namespace {

// The codec of a file entry's info byte; false for an info byte no
// reader knows.
bool arcfs_codec(std::uint8_t info, std::uint8_t& codec, bool& lzw) {
  lzw = false;
  switch (info) {
    case ARCFS_STORED: codec = METHOD_STORED; return true;
    case ARCFS_PACKED: codec = METHOD_PACKED; return true;
    case ARCFS_SQUASHED: codec = METHOD_SQUASHED; return true;
    case ARCFS_CRUNCHED: codec = CODEC_ARCFS_CRUNCHED; lzw = true; return true;
    case ARCFS_COMPRESSED: codec = CODEC_ARCFS_COMPRESS; lzw = true; return true;
    default: return false;
  }
}

}  // namespace

void read_arcfs_catalogue(ByteSource& src, Catalogue& catalogue, const CatalogueLimits& limits) {
  CatalogueSink sink = catalogue_sink(src, catalogue);
  auto finish = [&] { close_sink(sink, catalogue); };
  std::uint8_t header[ARCFS_HEADER_SIZE];
  if (!read_at(src, 0, header, ARCFS_HEADER_SIZE)) {
    note_problem(sink, CatalogueProblem::cut_header, 0);
    return finish();
  }
  const std::uint64_t catalogue_length = load_le32(header + ARCFS_CATALOGUE_LENGTH_AT);
  const std::uint64_t data_area = load_le32(header + ARCFS_DATA_OFFSET_AT);
  const std::uint64_t catalogue_end = ARCFS_HEADER_SIZE + catalogue_length;
  if (catalogue_length % ARCFS_ENTRY_SIZE != 0 || catalogue_end > src.size || data_area < catalogue_end ||
      data_area > src.size) {
    note_problem(sink, CatalogueProblem::bad_catalogue, ARCFS_CATALOGUE_LENGTH_AT);
    return finish();
  }
  std::vector<std::string> directories;   // the open directories' paths, innermost last
  std::uint64_t archive_end = catalogue_end;
  bool closed = false;
  for (std::uint64_t at = ARCFS_HEADER_SIZE; at < catalogue_end && !closed; at += ARCFS_ENTRY_SIZE) {
    if (sink.limit_reached) break;
    std::uint8_t e[ARCFS_ENTRY_SIZE];
    if (!read_at(src, at, e, ARCFS_ENTRY_SIZE)) break;   // cannot happen: the catalogue lies in the file
    const std::uint8_t info = e[ARCFS_INFO_AT];
    if (info == ARCFS_END_OF_DIRECTORY) {
      // The rest of the entry is leftovers. At the top level it ends the archive.
      if (directories.empty()) closed = true;
      else directories.pop_back();
      continue;
    }
    if (info == ARCFS_DELETED) continue;
    const std::uint32_t word = load_le32(e + ARCFS_WORD_AT);
    const std::uint32_t attributes = load_le32(e + ARCFS_ATTRIBUTES_AT);
    MemberInfo m;
    m.header_offset = at;
    m.method = info;
    m.name = field_text(e + ARCFS_NAME_AT, ARCFS_NAME_SIZE);
    m.path = (directories.empty() ? std::string() : directories.back() + "/") + riscos_leaf(m.name);
    m.depth = static_cast<std::uint16_t>(directories.size());
    m.has_dos_time = false;
    m.has_riscos = true;
    m.riscos = riscos_info(load_le32(e + ARCFS_LOAD_AT), load_le32(e + ARCFS_EXEC_AT), attributes);
    if (word & ARCFS_DIRECTORY_BIT) {
      // Its offset field points past the directory's end: not needed when
      // the entries are read in order.
      m.is_directory = true;
      m.has_crc = false;
      m.codec = CODEC_NONE;
      m.riscos.filetype = -1;   // a directory's load address holds the stamp, not a type
      if (directories.size() + 1 > depth_limit(limits)) {
        note_problem(sink, CatalogueProblem::too_deep, at);
        break;
      }
      directories.push_back(m.path);
      if (!add_member(sink, limits, std::move(m))) break;
      continue;
    }
    bool lzw = false;
    std::uint8_t codec = CODEC_NONE;
    const unsigned width = (attributes >> ARCFS_WIDTH_SHIFT) & 0xFF;
    if (!arcfs_codec(info, codec, lzw) || (lzw && (width < FAMILY_LZW_MIN_BITS || width > FAMILY_LZW_MAX_BITS))) {
      note_problem(sink, CatalogueProblem::unknown_entry, at);
      continue;
    }
    m.codec = codec;
    m.code_bits = lzw ? static_cast<std::uint8_t>(width) : 0;
    m.original_size = load_le32(e + ARCFS_LENGTH_AT);
    m.compressed_size = load_le32(e + ARCFS_STORED_AT);
    m.crc = static_cast<std::uint16_t>(attributes >> ARCFS_CRC_SHIFT);
    m.has_crc = m.crc != 0;   // 0: not recorded
    m.cut_to_size = true;     // crunched data may decode to a little more than the length
    m.data_offset = data_area + (word & ARCFS_OFFSET_MASK);
    if (m.data_offset > src.size || m.compressed_size > src.size - m.data_offset) {
      note_problem(sink, CatalogueProblem::data_past_end, at);
      continue;
    }
    archive_end = std::max(archive_end, m.data_offset + m.compressed_size);
    if (!add_member(sink, limits, std::move(m))) break;
  }
  catalogue.archive_end = archive_end;
  finish();
}

}  // namespace quillex
