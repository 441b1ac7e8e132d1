// The dynamic LZW of Spark's and ArcFS's "compressed" members (and ArcFS's
// crunched ones, with the run-length stage after it): codes of 9 bits
// growing to up to 16, the clear code 256, and the codes packed least
// significant bit first in groups of eight codes of one width. A width
// change or a clear drops the rest of its group, so the next code starts
// a group of its own.
#include <bit>
#include <cstring>

#include "decode/family.h"

namespace quillex {

namespace {

constexpr unsigned MIN_WIDTH = 9;
constexpr unsigned FIRST_FREE = 257;

// A group of eight codes: `width` bytes, loaded whole (the data's last one
// may be short: it holds the codes that lie wholly within it).
struct GroupReader {
  unsigned width = MIN_WIDTH;
  unsigned codes_left = 0;  // codes still unread in the group
  std::uint64_t lo = 0;     // the group's unread bits, the next code's at bit 0
  std::uint64_t hi = 0;

  void new_group(unsigned w) {
    width = w;
    codes_left = 0;
  }
  // The next code, or INPUT_END once not even one code remains.
  int read(InputBuffer& in) {
    if (codes_left == 0) {
      std::uint8_t bytes[16] = {};
      unsigned got = 0;
      if (take_member_bytes(in, width)) {
        std::memcpy(bytes, in.data + in.pos - width, width);
        got = width;
      } else {
        for (int b; got < width && (b = read_member_byte(in)) != INPUT_END;) bytes[got++] = static_cast<std::uint8_t>(b);
      }
      std::memcpy(&lo, bytes, 8);
      std::memcpy(&hi, bytes + 8, 8);
      codes_left = 8 * got / width;
      if (codes_left == 0) return INPUT_END;
    }
    --codes_left;
    const unsigned code = static_cast<unsigned>(lo) & ((1u << width) - 1);
    lo = (lo >> width) | (hi << (64 - width));
    hi >>= width;
    return static_cast<int>(code);
  }
};
static_assert(std::endian::native == std::endian::little, "groups are loaded as little-endian words");

}  // namespace

// Every entry's prefix is an earlier code than itself (the previous code
// is at most the entry being defined, less one), so a walk from a code
// below next_free ends at a byte within `code - 255` steps; the scratch
// area holds the longest string, 65280 bytes.
DecodeStatus uncompress_lzw(InputBuffer& in, BoundedOutput& o, CompressTables& t, unsigned max_bits, bool run_length) {
  const unsigned table_end = 1u << max_bits;
  GroupReader r;
  unsigned next_free = FIRST_FREE;
  int prev = -1;  // none: the next code starts the table (the start, or after a clear)
  std::uint8_t first = 0;  // the first byte of the previous code's string
  auto put = [&](const std::uint8_t* from, unsigned n) {
    return run_length ? put_rle_bytes(o, from, n) : put_bytes(o, from, n);
  };
  for (;;) {
    const int code = r.read(in);
    if (code == INPUT_END) return DecodeStatus::done;
    const unsigned c = static_cast<unsigned>(code);
    if (c == LZW_CLEAR) {
      next_free = FIRST_FREE;
      prev = -1;
      r.new_group(MIN_WIDTH);
      continue;
    }
    if (prev < 0) {
      if (c > 255) return DecodeStatus::bad_data;
      first = static_cast<std::uint8_t>(c);
      if (!put(&first, 1)) return stop_status(o);
      prev = code;
      continue;
    }
    if (c > next_free || (c == next_free && next_free == table_end)) return DecodeStatus::bad_data;
    // The string is collected from the top of the scratch area down, last
    // byte first, so that it reads forwards from p.
    std::uint8_t* const top = t.scratch + COMPRESS_TABLE_SIZE;
    std::uint8_t* p = top;
    unsigned x = c;
    if (c == next_free) {
      *--p = first;  // the previous string and its own first byte
      x = static_cast<unsigned>(prev);
    }
    while (x > 255) {
      *--p = t.suffix[x];
      x = t.prefix[x];
    }
    *--p = static_cast<std::uint8_t>(x);
    first = *p;
    if (next_free < table_end) {
      t.prefix[next_free] = static_cast<std::uint16_t>(prev);
      t.suffix[next_free] = first;
      ++next_free;
      if (next_free == (1u << r.width) && r.width < max_bits) r.new_group(r.width + 1);
    }
    prev = code;
    if (!put(p, static_cast<unsigned>(top - p))) return stop_status(o);
  }
}

}  // namespace quillex
