/*
 * Cuts CP/M test items out of sample files and describes their headers. An item path is walked one
 * library at a time: the file is read whole, then each further part is looked up in the directory
 * of the bytes held so far, which that member's sectors replace. The record builder works on such
 * bytes alone. Input too short to parse gives a not-found entry, an empty vector or a record
 * without a codec.
 */
#include "cpm_items.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "archive/codecs.h"
#include "archive/format.h"

using namespace quillex;

CpmLbrEntry cpm_lbr_entry(const std::vector<std::uint8_t>& lbr, const std::string& name) {
  CpmLbrEntry e;
  if (lbr.size() < 32) return e;
  // The first 32-byte entry describes the directory itself, with its length in 128-byte sectors: 2
  // gives 256 bytes, so member entries sit at 32 to 224.
  const std::size_t directory = std::min(lbr.size(), load_le16(lbr.data() + 14) * std::size_t{128});
  auto field = [&](std::size_t from, std::size_t n) {
    std::string s(reinterpret_cast<const char*>(lbr.data() + from), n);
    for (char& c : s) c = static_cast<char>(c & 0x7F);
    return s.substr(0, s.find_last_not_of(' ') + 1);
  };
  for (std::size_t at = 32; at + 32 <= directory; at += 32) {
    if (lbr[at] != 0) continue;
    const std::string ext = field(at + 9, 3);
    if (field(at + 1, 8) + (ext.empty() ? "" : "." + ext) != name) continue;
    e.found = true;
    e.offset = std::min(lbr.size(), load_le16(lbr.data() + at + 12) * std::size_t{128});
    e.sectors = load_le16(lbr.data() + at + 14) * std::size_t{128};
    // The capped offset keeps this subtraction from wrapping. Index 3 and length 2 in a 500-byte
    // file give offset 384 and size 116.
    e.size = std::min(e.sectors, lbr.size() - e.offset);
    e.pad = lbr[at + 26] < 128 ? lbr[at + 26] : 0;
    e.crc = load_le16(lbr.data() + at + 16);
    return e;
  }
  return e;
}

std::vector<std::uint8_t> cpm_item_bytes(const std::string& dir, const std::string& item) {
  std::size_t cut = item.find("::");
  std::ifstream f(dir + "/" + item.substr(0, cut), std::ios::binary);
  std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  while (cut != std::string::npos) {
    const std::size_t next = item.find("::", cut + 2);
    const CpmLbrEntry e = cpm_lbr_entry(bytes, item.substr(cut + 2, next == std::string::npos ? next : next - cut - 2));
    if (!e.found) return {};
    bytes = std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(e.offset),
                                      bytes.begin() + static_cast<std::ptrdiff_t>(e.offset + e.size));
    cut = next;
  }
  return bytes;
}

MemberInfo cpm_item_record(const std::vector<std::uint8_t>& item) {
  MemberInfo m;
  m.size_known = false;
  m.original_size = 0;
  if (item.size() < 4 || item[0] != 0x76) return m;
  const bool squeezed = item[1] == 0xFF;
  std::size_t at = squeezed ? 4 : 2;
  while (at < item.size() && item[at] != 0) at += item[at] == 0x01 ? 16 : 1;
  ++at;  // past the zero
  if (squeezed) {
    m.codec = METHOD_SQUEEZED;
    m.check_kind = CheckKind::sum16;
    m.crc = load_le16(item.data() + 2);
  } else {
    const bool v1 = at + 1 < item.size() && item[at + 1] < 0x20;  // the significant revision
    m.codec = item[1] == 0xFE ? (v1 ? CODEC_CRUNCH1 : CODEC_CRUNCH2) : (v1 ? CODEC_CRLZH1 : CODEC_CRLZH2);
    m.check_kind = CheckKind::sum16_trailing;
    at += 4;
  }
  // A name without its zero can leave `at` past the end; uncapped, the size below would wrap.
  m.data_offset = std::min(at, item.size());
  m.compressed_size = static_cast<std::uint32_t>(item.size() - m.data_offset);
  return m;
}
