// The registry's table and the bids of the ARC family (ARC, PAK, ARC 6/7,
// self-extractors, Spark, ArcFS) and of the kinds that are not ours. The
// LBR and single-file readers bid in their own files.
//
// The confidences, highest first:
//   100  a signature, or a first header whose fields hold together
//    90  a single-file header (two magic bytes and a name that ends)
//    60  a CP/M self-extractor (a jump over the ARC header at offset 1)
//    40  a DOS .EXE (maybe a self-extractor)
//    20  0x1A first, but no header of ours follows it (not ours)
//    10  0x1A first with a header that does not hold together: a damaged
//        ARC archive, read only when nothing else bids
//     5  a plausible ARC header somewhere inside (a stub of any kind)
#include <cstring>

#include "archive/catalogue_read.h"
#include "archive/family_format.h"

namespace quillex {

namespace {

constexpr int BID_SIGNATURE = 100;
constexpr int BID_CPM_STUB = 60;
constexpr int BID_EXE_STUB = 40;
constexpr int BID_OTHER_1A = 20;
constexpr int BID_DAMAGED_ARC = 10;
constexpr int BID_SCANNED_STUB = 5;

// Bytes a CP/M file may be padded with to its last 128-byte sector.
constexpr std::uint64_t SECTOR_SIZE = 128;

bool starts_with(const BidInput& in, std::size_t at, const char* text) {
  const std::size_t n = std::strlen(text);
  return in.head_size >= at + n && std::memcmp(in.head + at, text, n) == 0;
}

// The header starting at `at` (marker, method, name field, ...) with a name
// field that holds a name: ended by a zero within the field, and not empty
// for a file's header. (Control bytes are the extracting side's to make
// safe: a hostile name is still a name.)
bool plausible_arc_name(const BidInput& in, std::size_t at, std::uint8_t method) {
  const std::size_t name_at = at + 2;
  if (in.head_size < name_at + NAME_FIELD_SIZE) return in.size <= name_at;  // a cut header: the reader says so
  std::size_t len = 0;
  while (len < NAME_FIELD_SIZE && in.head[name_at + len] != 0) ++len;
  if (len == NAME_FIELD_SIZE) return false;
  return len > 0 || method >= METHOD_ITEM_FIRST;
}

// An end marker alone: nothing after it but padding to the sector.
bool lone_end_marker(const BidInput& in) {
  if (in.size > SECTOR_SIZE) return false;
  for (std::size_t i = END_MARKER_SIZE; i < in.head_size; ++i)
    if (in.head[i] != 0 && in.head[i] != ARC_MARKER) return false;
  return true;
}

int bid_family(const BidInput& in) {
  const std::uint8_t* h = in.head;
  if (in.head_size >= 2 && h[0] == ARC_MARKER && (h[1] & SPARK_ACORN_BIT) == 0) {
    if (!family_header_method(h[1])) return BID_DAMAGED_ARC;
    if (h[1] == METHOD_END) return lone_end_marker(in) ? BID_SIGNATURE : BID_DAMAGED_ARC;
    return plausible_arc_name(in, 0, h[1]) ? BID_SIGNATURE : BID_DAMAGED_ARC;
  }
  // A CP/M self-extractor: a jump whose address bytes are the ARC header's
  // first two.
  if (in.head_size >= 3 && h[0] == 0xC3 && h[1] == ARC_MARKER && family_header_method(h[2]) && h[2] != METHOD_END &&
      plausible_arc_name(in, 1, h[2]))
    return BID_CPM_STUB;
  if (in.head_size >= 2 && h[0] == EXE_MAGIC[0] && h[1] == EXE_MAGIC[1]) return BID_EXE_STUB;
  return 0;
}

// Anything else with a header that holds together somewhere inside (a
// stub of another kind before the archive).
int bid_family_stub(const BidInput& in) { return has_plausible_family_header(in.src) ? BID_SCANNED_STUB : 0; }

void read_family(ByteSource& src, Catalogue& catalogue, const CatalogueLimits& limits) {
  // A delivery reads from where its survey settled, which may not be the
  // first choice (hold_to_classic_walk reads again from an earlier header).
  const std::uint64_t start = delivering(src) ? src.stream->archive_offset : find_family_archive(src);
  read_family_catalogue(src, start, catalogue, limits);
}

int bid_spark(const BidInput& in) {
  const std::uint8_t* h = in.head;
  if (in.head_size < 2 || h[0] != ARC_MARKER || (h[1] & SPARK_ACORN_BIT) == 0) return 0;
  const std::uint8_t method = h[1] & static_cast<std::uint8_t>(~SPARK_ACORN_BIT);
  if (method == METHOD_END) return lone_end_marker(in) ? BID_SIGNATURE : 0;
  return plausible_arc_name(in, 0, method) ? BID_SIGNATURE : BID_DAMAGED_ARC;
}

void read_spark(ByteSource& src, Catalogue& catalogue, const CatalogueLimits& limits) {
  catalogue.format = ArchiveFormat::spark;
  read_spark_catalogue(src, catalogue, limits);
}

int bid_arcfs(const BidInput& in) {
  return in.head_size >= sizeof ARCFS_SIGNATURE && std::memcmp(in.head, ARCFS_SIGNATURE, sizeof ARCFS_SIGNATURE) == 0
             ? BID_SIGNATURE
             : 0;
}

void read_arcfs(ByteSource& src, Catalogue& catalogue, const CatalogueLimits& limits) {
  catalogue.format = ArchiveFormat::arcfs;
  read_arcfs_catalogue(src, catalogue, limits);
}

// ---- Kinds that are not ours ----

int bid_zip(const BidInput& in) {
  return starts_with(in, 0, "PK\x03\x04") || starts_with(in, 0, "PK\x05\x06") || starts_with(in, 0, "PK\x07\x08")
             ? BID_SIGNATURE
             : 0;
}

// An LZH header: its size, its sum, then the method "-lh?-" or "-lz?-".
int bid_lzh(const BidInput& in) {
  if (in.head_size < 7 || in.head[2] != '-' || in.head[3] != 'l' || in.head[6] != '-') return 0;
  return in.head[4] == 'h' || in.head[4] == 'z' ? BID_SIGNATURE : 0;
}

// A Commodore ARC entry: version 1 or 2, a mode up to 5, the sum, the
// length, the file type letter at 9 and a counted name of PETSCII letters.
int bid_c64_arc(const BidInput& in) {
  const std::uint8_t* h = in.head;
  constexpr std::size_t TYPE_AT = 9, NAME_LENGTH_AT = 10, C64_NAME_MAX = 16;
  if (in.head_size < NAME_LENGTH_AT + 1 || (h[0] != 1 && h[0] != 2) || h[1] > 5) return 0;
  if (std::strchr("PSUR", h[TYPE_AT]) == nullptr || h[TYPE_AT] == 0) return 0;
  const std::size_t length = h[NAME_LENGTH_AT];
  if (length == 0 || length > C64_NAME_MAX || in.head_size < NAME_LENGTH_AT + 1 + length) return 0;
  for (std::size_t i = 0; i < length; ++i)
    if (h[NAME_LENGTH_AT + 1 + i] < 0x20 || h[NAME_LENGTH_AT + 1 + i] >= 0x7F) return 0;
  return BID_SIGNATURE;
}

// 0x1A first (CP/M's end-of-text byte) without a header of ours: the
// family and Spark bid less when one does not hold together, so this wins.
int bid_other_1a(const BidInput& in) { return in.head_size >= 1 && in.head[0] == ARC_MARKER ? BID_OTHER_1A : 0; }

// The table. On equal bids the earlier line wins.
constexpr RegistryReader REGISTRY[] = {
    {"arcfs", "an ArcFS archive", ContentKind::archive, BID_SIGNATURE, bid_arcfs, read_arcfs},
    {"spark", "a Spark archive", ContentKind::archive, BID_SIGNATURE, bid_spark, read_spark},
    {"arc", "an ARC archive", ContentKind::archive, BID_SIGNATURE, bid_family, read_family},
    {"lbr", "an LBR library", ContentKind::archive, BID_SIGNATURE, bid_lbr, read_lbr_catalogue},
    {"cpm_file", "a squeezed, crunched or CrLZH file", ContentKind::single_file, BID_SIGNATURE, bid_cpm_file,
     read_cpm_file_catalogue},
    {"zip", "a ZIP archive", ContentKind::not_ours, BID_SIGNATURE, bid_zip, nullptr},
    {"lzh", "an LZH archive", ContentKind::not_ours, BID_SIGNATURE, bid_lzh, nullptr},
    {"c64_arc", "a Commodore ARC archive", ContentKind::not_ours, BID_SIGNATURE, bid_c64_arc, nullptr},
    {"other_1a", "a file that starts with 0x1A but holds no ARC header", ContentKind::not_ours, BID_OTHER_1A,
     bid_other_1a, nullptr},
    {"arc", "an ARC archive", ContentKind::archive, BID_SCANNED_STUB, bid_family_stub, read_family},
};

}  // namespace

namespace {

const RegistryReader* best_bid(const BidInput& input, int& confidence) {
  const RegistryReader* best = nullptr;
  confidence = 0;
  // The highest bid first; a reader whose ceiling cannot beat it is not
  // asked (the family's search through the whole input is its last resort).
  for (const RegistryReader& r : REGISTRY) {
    if (r.ceiling <= confidence) continue;
    const int bid = r.bid(input);
    if (bid > confidence) {
      confidence = bid;
      best = &r;
    }
  }
  return best;
}

Identification identification_of(const RegistryReader* r, int confidence) {
  Identification id;
  if (r == nullptr) return id;
  id.kind = r->kind;
  id.key = r->key;
  id.description = r->description;
  id.confidence = confidence;
  return id;
}

}  // namespace

const RegistryReader* best_reader(ByteSource& src, int& confidence) {
  std::uint8_t head[BID_HEAD_SIZE];
  const std::size_t n = static_cast<std::size_t>(src.size < BID_HEAD_SIZE ? src.size : BID_HEAD_SIZE);
  confidence = 0;
  if (n == 0 || !read_at(src, 0, head, n)) return nullptr;
  return best_bid(BidInput{head, n, src.size, src}, confidence);
}

Identification identify_input(InputBuffer& in, std::uint64_t size) {
  ByteSource src{in, size};
  int confidence = 0;
  const RegistryReader* r = best_reader(src, confidence);
  empty_input(in);
  return identification_of(r, confidence);
}

Identification identify_head(const std::uint8_t* head, std::size_t n, std::uint64_t size) {
  if (n == 0) return {};
  InputBuffer in;
  input_attach_memory(in, head, n);
  ByteSource src{in, n};
  int confidence = 0;
  const RegistryReader* r = best_bid(BidInput{head, n < BID_HEAD_SIZE ? n : BID_HEAD_SIZE, size, src}, confidence);
  return identification_of(r, confidence);
}

}  // namespace quillex
