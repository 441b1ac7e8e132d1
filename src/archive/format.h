// The ARC archive format: member headers, the end marker and the comment
// trailer. Every multi-byte field is little-endian.
#pragma once

#include <cstdint>
#include <bit>
#include <cstring>

namespace quillex {

inline constexpr std::uint8_t ARC_MARKER = 0x1A;
inline constexpr std::uint8_t METHOD_END = 0;
inline constexpr std::uint8_t METHOD_STORED_OLD = 1;  // 25-byte header, no expanded size
inline constexpr std::uint8_t METHOD_STORED = 2;
inline constexpr std::uint8_t METHOD_PACKED = 3;
inline constexpr std::uint8_t METHOD_SQUEEZED = 4;
inline constexpr std::uint8_t METHOD_OLD_CRUNCHED = 5;
inline constexpr std::uint8_t METHOD_OLD_CRUNCHED_RLE = 6;
inline constexpr std::uint8_t METHOD_OLD_CRUNCHED_7 = 7;   // recognised, not decoded
inline constexpr std::uint8_t METHOD_CRUNCHED = 8;
inline constexpr std::uint8_t METHOD_SQUASHED = 9;
inline constexpr std::uint8_t METHOD_HIGHEST = 11;        // 10 and 11 are headers we cannot expand

// A method's word in listings, without padding; the methods nothing here
// expands (7, 10, 11 and any other value) are "Unknown".
inline constexpr const char* method_name(std::uint8_t method) {
  switch (method) {
    case METHOD_STORED_OLD:
    case METHOD_STORED: return "Stored";
    case METHOD_PACKED: return "Packed";
    case METHOD_SQUEEZED: return "Squeezed";
    case METHOD_OLD_CRUNCHED:
    case METHOD_OLD_CRUNCHED_RLE: return "crunched";
    case METHOD_CRUNCHED: return "Crunched";
    case METHOD_SQUASHED: return "Squashed";
    default: return "Unknown";
  }
}
inline constexpr int METHOD_NAME_COLUMNS = 8;  // the longest word

inline constexpr int NAME_FIELD_SIZE = 13;                // 12 characters and a zero
inline constexpr int SHORT_HEADER_BODY = 23;              // name .. CRC
inline constexpr int HEADER_BODY = 27;                    // name .. expanded size

// Where each field lies in a header's body (the bytes after the marker and
// the method byte).
inline constexpr int NAME_AT = 0;
inline constexpr int COMPRESSED_SIZE_AT = 13;
inline constexpr int DATE_AT = 17;
inline constexpr int TIME_AT = 19;
inline constexpr int CRC_AT = 21;
inline constexpr int EXPANDED_SIZE_AT = 23;               // absent from method 1's short body
static_assert(CRC_AT + 2 == SHORT_HEADER_BODY && EXPANDED_SIZE_AT + 4 == HEADER_BODY);

inline constexpr std::uint8_t COMMENT_MAGIC[4] = {'Q', 'V', 0xAA, 0x55};
inline constexpr int COMMENT_SEARCH_SIZE = 1032;          // the trailer lies in the file's last bytes
inline constexpr int COMMENT_MIN_ARCHIVE = 74;
inline constexpr int COMMENT_TEXT_SIZE = 32;

struct ArcEntryHeader {
  char name[NAME_FIELD_SIZE] = {};  // stored case; bytes after the first zero are kept (the listing reads them)
  std::uint32_t compressed_size = 0;
  std::uint16_t date = 0;
  std::uint16_t time = 0;
  std::uint16_t crc = 0;
  std::uint32_t expanded_size = 0;
  std::uint8_t method = 0;          // method 1 is delivered as 2
  std::uint8_t header_size = 0;     // marker, method byte and body: 29 bytes, 25 for method 1
};

inline std::uint16_t load_le16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;  // the supported hosts are little-endian
}
inline std::uint32_t load_le32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
static_assert(std::endian::native == std::endian::little, "load_le16/load_le32 read host order");

// The one reading of a classic header's body (the bytes after the marker
// and the method byte: SHORT_HEADER_BODY of them for method 1, HEADER_BODY
// otherwise), used by the DOS walk, the family's catalogue and Spark. The
// name is kept as stored, bytes after its zero included; method 1 has no
// expanded size, which is then the compressed size; `method` is kept as
// given (the DOS walk delivers method 1 as 2 itself).
inline void parse_header_body(const std::uint8_t* body, std::uint8_t method, ArcEntryHeader& h) {
  const bool short_body = method == METHOD_STORED_OLD;
  std::memcpy(h.name, body + NAME_AT, NAME_FIELD_SIZE);
  h.compressed_size = load_le32(body + COMPRESSED_SIZE_AT);
  h.date = load_le16(body + DATE_AT);
  h.time = load_le16(body + TIME_AT);
  h.crc = load_le16(body + CRC_AT);
  h.expanded_size = short_body ? h.compressed_size : load_le32(body + EXPANDED_SIZE_AT);
  h.method = method;
  h.header_size = static_cast<std::uint8_t>(2 + (short_body ? SHORT_HEADER_BODY : HEADER_BODY));
}

}  // namespace quillex
