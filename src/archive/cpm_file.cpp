// Squeezed (76 FF), crunched (76 FE) and CrLZH (76 FD) files: one member
// each, named by the name stored in the header, its data running to the
// end of the input.
#include <algorithm>
#include <string>

#include "archive/catalogue_read.h"
#include "archive/codecs.h"
#include "archive/cpm_format.h"

namespace quillex {

namespace {

constexpr int BID_SINGLE_FILE = 90;

bool is_bcd(std::uint8_t b) { return (b >> 4) <= 9 && (b & 0x0F) <= 9; }
unsigned bcd(std::uint8_t b) { return (b >> 4) * 10u + (b & 0x0Fu); }

// What a name field holds: the name, then maybe a [comment] and a date
// stamp (whose BCD bytes may be zero, so the field's end is looked for
// after it).
struct NameField {
  std::size_t end = 0;      // the offset of the zero that ends the field
  std::string name;
  std::string comment;
  const std::uint8_t* stamp = nullptr;  // CPM_STAMP_SIZE bytes, or null
};

// `field` holds `n` bytes from the field's start; false when no end is found.
bool parse_name_field(const std::uint8_t* field, std::size_t n, NameField& f) {
  std::string text;
  std::size_t i = 0;
  for (;;) {
    if (i >= n || i >= CPM_NAME_FIELD_MAX) return false;
    const std::uint8_t b = field[i];
    if (b == 0) break;
    const bool stamp_fits = i + 1 + CPM_STAMP_SIZE < n;
    const bool all_bcd = stamp_fits && std::all_of(field + i + 1, field + i + 1 + CPM_STAMP_SIZE, is_bcd);
    if ((b == CPM_STAMP_MARK && stamp_fits) ||
        (b == CPM_STAMP_MARK_OLD && all_bcd && field[i + 1 + CPM_STAMP_SIZE] == 0)) {
      if (f.stamp == nullptr) f.stamp = field + i + 1;
      i += 1 + CPM_STAMP_SIZE;
      continue;
    }
    if (f.stamp == nullptr) text += static_cast<char>(b & 0x7F);
    ++i;
  }
  f.end = i;
  const std::size_t open = text.find('[');
  if (open != std::string::npos) {
    const std::size_t close = text.find(']', open);
    f.comment = text.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
    text.resize(open);
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  f.name = std::move(text);
  return true;
}

// One yy mm dd hh mm group of a stamp as a DOS date and time.
bool stamp_dos_time(const std::uint8_t* g, std::uint16_t& date, std::uint16_t& time) {
  for (int k = 0; k < 5; ++k)
    if (!is_bcd(g[k])) return false;
  const unsigned yy = bcd(g[0]), month = bcd(g[1]), day = bcd(g[2]), hour = bcd(g[3]), minute = bcd(g[4]);
  const unsigned year = yy >= 78 ? 1900 + yy : 2000 + yy;
  if (year < 1980 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59) return false;
  date = static_cast<std::uint16_t>(((year - 1980) << 9) | (month << 5) | day);
  time = static_cast<std::uint16_t>((hour << 11) | (minute << 5));
  return true;
}

// The squeezed file's date trailer, looked for in the last sector and a
// trailer's length of the input: the last 77 FF whose sum holds and whose
// date is one. Where the end code falls is known only to the decoder, so
// this is a look, not a reading.
bool squeezed_trailer(ByteSource& src, std::uint64_t data_at, std::uint16_t& date, std::uint16_t& time) {
  const std::uint64_t window = LBR_SECTOR_SIZE + SQUEEZED_TRAILER_SIZE;
  const std::uint64_t from = std::max(data_at, src.size > window ? src.size - window : 0);
  std::uint8_t tail[LBR_SECTOR_SIZE + SQUEEZED_TRAILER_SIZE];
  const std::size_t n = static_cast<std::size_t>(src.size - from);
  if (n < SQUEEZED_TRAILER_SIZE || !read_at(src, from, tail, n)) return false;
  for (std::size_t at = n - SQUEEZED_TRAILER_SIZE + 1; at-- > 0;) {
    if (load_le16(tail + at) != SQUEEZED_TRAILER_MARK) continue;
    const std::uint16_t d = load_le16(tail + at + 2), t = load_le16(tail + at + 4);
    const unsigned month = (d >> 5) & 0x0F, day = d & 0x1F;
    if (static_cast<std::uint16_t>(SQUEEZED_TRAILER_MARK + d + t) != load_le16(tail + at + 6)) continue;
    if (month < 1 || month > 12 || day < 1 || (t >> 11) > 23 || ((t >> 5) & 0x3F) > 59) continue;
    date = d;
    time = t;
    return true;
  }
  return false;
}

std::size_t name_at(std::uint8_t magic) { return magic == SQUEEZED_MAGIC ? SQUEEZED_NAME_AT : CRUNCHED_NAME_AT; }

}  // namespace

int bid_cpm_file(const BidInput& in) {
  const std::uint8_t* h = in.head;
  if (in.head_size < 2 || h[0] != CPM_FILE_MAGIC) return 0;
  if (h[1] != SQUEEZED_MAGIC && h[1] != CRUNCHED_MAGIC && h[1] != CRLZH_MAGIC) return 0;
  const std::size_t at = name_at(h[1]);
  NameField f;
  if (in.head_size <= at || !parse_name_field(h + at, in.head_size - at, f)) return 0;
  return f.name.empty() ? 0 : BID_SINGLE_FILE;
}

void read_cpm_file_catalogue(ByteSource& src, Catalogue& catalogue, const CatalogueLimits& limits) {
  CatalogueSink sink = catalogue_sink(src, catalogue);
  std::uint8_t head[CRUNCHED_NAME_AT + CPM_NAME_FIELD_MAX + 1 + CRUNCHED_INFO_SIZE];
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(src.size, sizeof head));
  NameField f;
  if (n < 2 || !read_at(src, 0, head, n)) {
    note_problem(sink, CatalogueProblem::cut_header, 0);
  } else {
    const std::uint8_t magic = head[1];
    catalogue.format = magic == SQUEEZED_MAGIC  ? ArchiveFormat::squeezed
                       : magic == CRLZH_MAGIC   ? ArchiveFormat::crlzh
                                                : ArchiveFormat::crunched;
    const std::size_t at = name_at(magic);
    MemberInfo m;
    m.method = magic;
    m.has_crc = true;
    std::uint64_t data_at = 0;
    if (n > at && parse_name_field(head + at, n - at, f)) {
      data_at = at + f.end + 1;
      if (magic == SQUEEZED_MAGIC) {
        // The squeezed decoder reads the node count and the tree itself.
        m.codec = METHOD_SQUEEZED;
        m.check_kind = CheckKind::sum16;
        m.crc = load_le16(head + SQUEEZED_SUM_AT);
      } else if (data_at + CRUNCHED_INFO_SIZE <= n) {
        const bool v2 = head[data_at + CRUNCHED_REVISION_AT] >= CRUNCHED_VERSION2;
        m.codec = magic == CRLZH_MAGIC ? (v2 ? CODEC_CRLZH2 : CODEC_CRLZH1) : (v2 ? CODEC_CRUNCH2 : CODEC_CRUNCH1);
        m.check_kind = CheckKind::sum16_trailing;
        data_at += CRUNCHED_INFO_SIZE;
      } else {
        data_at = 0;
      }
    }
    if (data_at == 0 || data_at > src.size) {
      note_problem(sink, CatalogueProblem::cut_header, 0);
    } else {
      m.name = f.name;
      m.path = f.name;
      m.comment = f.comment;
      m.data_offset = data_at;
      m.compressed_size = static_cast<std::uint32_t>(std::min<std::uint64_t>(src.size - data_at, UINT32_MAX));
      m.size_known = false;  // no expanded size is recorded
      m.has_dos_time = (f.stamp && (stamp_dos_time(f.stamp + 10, m.dos_date, m.dos_time) ||
                                    stamp_dos_time(f.stamp, m.dos_date, m.dos_time))) ||
                       (magic == SQUEEZED_MAGIC && squeezed_trailer(src, data_at, m.dos_date, m.dos_time));
      (void)add_member(sink, limits, std::move(m));
    }
  }
  close_sink(sink, catalogue);
  catalogue.archive_end = src.size;
}

}  // namespace quillex
