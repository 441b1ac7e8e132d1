// The dynamic LZW of Spark's and ArcFS's "compressed" members (and ArcFS's
// crunched ones, with the run-length stage after it): codes of 9 bits
// growing to up to 16, the clear code 256, and the codes packed least
// significant bit first in groups of eight codes of one width. A width
// change or a clear drops the rest of its group, so the next code starts
// a group of its own.
#include <array>
#include <bit>
#include <cstring>

#include "decode/family.h"
#include "decode/history.h"

namespace quillex {

namespace {

constexpr unsigned MIN_WIDTH = 9;

// Every byte value, each as a string of its own, with 15 bytes more for
// the 16-byte loads of the strings.
constexpr std::array<std::uint8_t, 256 + 15> BYTE_VALUES = [] {
  std::array<std::uint8_t, 256 + 15> a{};
  for (unsigned b = 0; b < 256; ++b) a[b] = static_cast<std::uint8_t>(b);
  return a;
}();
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
      const BlockBits group = load_code_block(in, width);
      lo = group.lo;
      hi = group.hi;
      codes_left = 8 * group.got / width;
      if (codes_left == 0) return INPUT_END;
    }
    --codes_left;
    const unsigned code = static_cast<unsigned>(lo) & ((1u << width) - 1);
    lo = (lo >> width) | (hi << (64 - width));
    hi >>= width;
    return static_cast<int>(code);
  }
};

// What the two ways of decoding hand on.
struct CompressState {
  GroupReader r;
  unsigned next_free = FIRST_FREE;
  int prev = -1;           // none: the next code starts the table (the start, or after a clear)
  std::uint8_t first = 0;  // the first byte of the previous code's string

  void clear() {
    next_free = FIRST_FREE;
    prev = -1;
    r.new_group(MIN_WIDTH);
  }
};

inline bool put_string(BoundedOutput& o, const std::uint8_t* from, unsigned n, bool run_length) {
  return run_length ? put_rle_bytes(o, from, n) : put_bytes(o, from, n);
}

// put_rle_bytes, with the bytes that are neither an escape nor after one
// stored straight while no flush and no limit can fall at them (there
// put_rle would store them and do nothing else).
inline bool put_rle_bytes_fast(BoundedOutput& o, const std::uint8_t* from, unsigned n) {
  OutputBuffer& out = o.out;
  for (unsigned k = 0; k < n; ++k) {
    const std::uint8_t b = from[k];
    if (b != RLE_ESCAPE && !out.rle_escape && o.left > 0 && out.write + 1 < out.threshold) [[likely]] {
      out.block[out.write++] = b;
      --o.left;
    } else if (!put_rle(o, b)) {
      return false;
    }
  }
  return true;
}

// Table walks. Every entry's prefix is an earlier code than itself (the
// previous code is at most the entry being defined, less one), so a walk
// from a code below next_free ends at a byte within `code - 255` steps;
// the scratch area holds the longest string, 65280 bytes.
// Starts with `code`, the first code not yet handled.
DecodeStatus decode_by_walks(InputBuffer& in, BoundedOutput& o, CompressTables& t, unsigned max_bits, bool run_length,
                             CompressState& s, int code) {
  const unsigned table_end = 1u << max_bits;
  for (;; code = s.r.read(in)) {
    if (code == INPUT_END) return DecodeStatus::done;
    const unsigned c = static_cast<unsigned>(code);
    if (c == LZW_CLEAR) {
      s.clear();
      continue;
    }
    if (s.prev < 0) {
      if (c > 255) return DecodeStatus::bad_data;
      s.first = static_cast<std::uint8_t>(c);
      if (!put_string(o, &s.first, 1, run_length)) return stop_status(o);
      s.prev = code;
      continue;
    }
    if (c > s.next_free || (c == s.next_free && s.next_free == table_end)) return DecodeStatus::bad_data;
    // The string is collected from the top of the scratch area down, last
    // byte first, so that it reads forwards from p.
    std::uint8_t* const top = t.scratch + COMPRESS_TABLE_SIZE;
    std::uint8_t* p = top;
    unsigned x = c;
    if (c == s.next_free) {
      *--p = s.first;  // the previous string and its own first byte
      x = static_cast<unsigned>(s.prev);
    }
    while (x > 255) {
      *--p = t.suffix[x];
      x = t.prefix[x];
    }
    *--p = static_cast<std::uint8_t>(x);
    s.first = *p;
    if (s.next_free < table_end) {
      t.prefix[s.next_free] = static_cast<std::uint16_t>(s.prev);
      t.suffix[s.next_free] = s.first;
      ++s.next_free;
      if (s.next_free == (1u << s.r.width) && s.r.width < max_bits) s.r.new_group(s.r.width + 1);
    }
    s.prev = code;
    if (!put_string(o, p, static_cast<unsigned>(top - p), run_length)) return stop_status(o);
  }
}

// Each string decoded into a history of decoded bytes, copied from where
// its entry's string was last decoded while that place is still in the
// history (a table walk otherwise), then stored as the walks store it.
// The bytes, flushes, endings and table (prefix and suffix) are the
// walks'; the input is read the same way.
//
// Bounds, for each string of n bytes: on entry `to` lies at least
// COMPRESS_LONGEST_STRING + 16 bytes before the history's end (else the
// history slides first, keeping the last COMPRESS_HISTORY_KEEP bytes,
// which hold the previous string), and the history has HISTORY_OVERRUN
// bytes past its end. copy_string reads and stores up to 15 bytes past the
// string, all below the history's end plus HISTORY_OVERRUN; the bytes
// stored past it are overwritten by the next string. A string of up to 16
// bytes that goes to the block whole is one 16-byte copy: up to 16 - n
// bytes past it are read from the history and stored in the block's slack.
// Positions are 32-bit: past HISTORY_POSITION_LIMIT decoded bytes the
// member goes on by walks.
DecodeStatus decode_from_history(InputBuffer& in, BoundedOutput& o, CompressTables& t, unsigned max_bits,
                                 bool run_length, CompressState& s) {
  const unsigned table_end = 1u << max_bits;
  std::uint8_t* const history = t.history;
  std::uint32_t history_base = 0;  // the position of history[0]
  std::uint8_t* to = history;
  unsigned prev_length = 0;  // the previous string lies just before `to`
  for (;;) {
    const int code = s.r.read(in);
    if (code == INPUT_END) return DecodeStatus::done;
    const unsigned c = static_cast<unsigned>(code);
    if (c == LZW_CLEAR) {
      s.clear();
      continue;
    }
    if (to > history + (COMPRESS_HISTORY_SIZE - COMPRESS_LONGEST_STRING - 16)) [[unlikely]] {
      const std::uint32_t drop = static_cast<std::uint32_t>(to - history) - COMPRESS_HISTORY_KEEP;
      std::memmove(history, history + drop, COMPRESS_HISTORY_KEEP);
      to -= drop;
      history_base += drop;
      if (history_base > HISTORY_POSITION_LIMIT) return decode_by_walks(in, o, t, max_bits, run_length, s, code);
    }
    const std::uint32_t now = history_base + static_cast<std::uint32_t>(to - history);
    // The string's bytes are at `src` (for the code being defined, the
    // previous string, to which its own first byte is added).
    const std::uint8_t* src;
    unsigned n;
    bool defining = false;
    if (s.prev < 0 || c < 256) {
      if (c > 255) return DecodeStatus::bad_data;
      src = BYTE_VALUES.data() + c;
      n = 1;
    } else if (c < s.next_free) {
      n = t.length[c];
      const std::uint32_t at = t.at[c];
      t.at[c] = now;  // its latest place, which keeps it in the history
      if (at >= history_base) [[likely]] {
        src = history + (at - history_base);
      } else {
        walk_string_into(to, n, c, t.prefix, t.suffix);
        src = to;
      }
    } else if (c == s.next_free && s.next_free < table_end) {
      n = prev_length + 1;
      src = to - prev_length;
      defining = true;
    } else {
      return DecodeStatus::bad_data;
    }
    const std::uint8_t first = src[0];
    const std::uint8_t last = defining ? first : 0;  // the defined entry's own first byte
    if (s.prev >= 0 && s.next_free < table_end) {
      const unsigned e = s.next_free++;
      t.prefix[e] = static_cast<std::uint16_t>(s.prev);
      t.suffix[e] = first;
      t.at[e] = now - prev_length;
      t.length[e] = static_cast<std::uint16_t>(prev_length + 1);
      if (s.next_free == (1u << s.r.width) && s.r.width < max_bits) s.r.new_group(s.r.width + 1);
    }
    s.first = first;
    s.prev = code;
    OutputBuffer& out = o.out;
    if (!run_length && n <= 16 && n <= o.left && out.write + n < out.threshold) [[likely]] {
      // No flush and no limit among these bytes: into the history and the
      // block from one 16-byte load (up to 16 - n bytes past the string
      // stored in the history, overwritten by the next string, and in the
      // block's slack, below threshold + 16).
      copy_short_string_twice(to, out.block + out.write, src, n, defining, last);
      out.write += n;
      o.left -= n;
    } else {
      if (src != to) copy_string(to, src, n, defining, last);
      if (!(run_length ? put_rle_bytes_fast(o, to, n) : put_bytes(o, to, n))) return stop_status(o);
    }
    prev_length = n;
    to += n;
  }
}

}  // namespace

DecodeStatus uncompress_lzw(InputBuffer& in, BoundedOutput& o, CompressTables& t, unsigned max_bits, bool run_length,
                            DecodePath path) {
  CompressState s;
  if (path == DecodePath::reference) return decode_by_walks(in, o, t, max_bits, run_length, s, s.r.read(in));
  return decode_from_history(in, o, t, max_bits, run_length, s);
}

}  // namespace quillex
