// The run-length stage shared by packed members, squeezed members and the
// crunched methods: 0x90 n repeats the previous byte (the one at
// write - 1) to n occurrences in all; 0x90 0 is a literal 0x90; 0x90 1 is
// nothing. Here are its byte-at-a-time form (rle_put), the whole-buffer
// form (expand_runs) and the 16-byte escape searches the fast forms use.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "decode/history.h"
#include "output/output.h"

namespace quillex {

inline constexpr std::uint8_t RLE_ESCAPE = 0x90;

[[gnu::noinline]] void fill_long_run(std::uint8_t* at, std::uint8_t v, unsigned count);

// The longest run a count byte asks for beyond the byte already stored.
inline constexpr unsigned RUN_MAX = 254;
// fill_run stores at least this many bytes, whatever the run's length.
inline constexpr unsigned RUN_STORE_MIN = 32;

// Stores `count` copies of v at `at`, in 32-byte steps.
// Bounds: writes max(count, RUN_STORE_MIN) bytes from `at`. Every caller
// stores a run (of at most RUN_MAX bytes) at a write position below the
// threshold (for method 8, the raised one), so the bytes past the run land
// in the block's slack, which no one reads. (A string instruction, which a
// compiler may pick for memset, costs more to start than these runs take.)
inline void fill_run(std::uint8_t* at, std::uint8_t v, unsigned count) {
  const std::uint64_t pattern = v * 0x0101010101010101ull;
  std::memcpy(at, &pattern, 8);
  std::memcpy(at + 8, &pattern, 8);
  std::memcpy(at + 16, &pattern, 8);
  std::memcpy(at + 24, &pattern, 8);
  if (count > 32) [[unlikely]] fill_long_run(at + 32, v, count - 32);
}
static_assert(RUN_MAX == MAX_OVERSHOOT, "a run is the longest store between two threshold tests");
static_assert(OUTPUT_SLACK > RUN_MAX && OUTPUT_SLACK >= RUN_STORE_MIN, "a run's whole store fits in the slack");

// The byte after a 0x90: a literal 0x90, nothing, or the rest of a run.
// Runs are stored in one fill and the threshold tested after.
inline FlushStatus rle_put_count(OutputBuffer& out, std::uint8_t count) {
  if (count == 0) return put_output_byte(out, RLE_ESCAPE);
  if (count > 1) {
    std::uint8_t* at = out.block + out.write;
    fill_run(at, at[-1], count - 1u);
    out.write += count - 1u;
    if (out.write >= out.threshold) return flush_output(out);
  }
  return FlushStatus::more;
}

inline FlushStatus rle_put(OutputBuffer& out, std::uint8_t b) {
  if (out.rle_escape) {
    out.rle_escape = 0;
    return rle_put_count(out, b);
  }
  if (b == RLE_ESCAPE) {
    out.rle_escape = 1;
    return FlushStatus::more;
  }
  return put_output_byte(out, b);
}

// The reference form of a run: one byte at a time, threshold tested after.
inline FlushStatus rle_put_count_simple(OutputBuffer& out, std::uint8_t count) {
  if (count == 0) return put_output_byte(out, RLE_ESCAPE);
  if (count > 1) {
    const std::uint8_t v = out.block[out.write - 1];
    for (unsigned k = 1; k < count; ++k) out.block[out.write++] = v;
    if (out.write >= out.threshold) return flush_output(out);
  }
  return FlushStatus::more;
}

// The reference stage byte by byte, flushing after each byte or run that
// reaches the threshold (packed, squeezed and old crunched members).
inline FlushStatus rle_put_simple(OutputBuffer& out, std::uint8_t b) {
  if (out.rle_escape) {
    out.rle_escape = 0;
    return rle_put_count_simple(out, b);
  }
  if (b == RLE_ESCAPE) {
    out.rle_escape = 1;
    return FlushStatus::more;
  }
  return put_output_byte(out, b);
}

// The reference stage inside a crunched member's string: the threshold is
// tested after each run only; the caller tests it again after the string
// (the threshold is lowered to leave room for that).
inline FlushStatus rle_put_in_string_simple(OutputBuffer& out, std::uint8_t b) {
  if (out.rle_escape) {
    out.rle_escape = 0;
    if (b == 0) {
      out.block[out.write++] = RLE_ESCAPE;
    } else if (b > 1) {
      const std::uint8_t v = out.block[out.write - 1];
      for (unsigned k = 1; k < b; ++k) out.block[out.write++] = v;
      if (out.write >= out.threshold) return flush_output(out);
    }
  } else if (b == RLE_ESCAPE) {
    out.rle_escape = 1;
  } else {
    out.block[out.write++] = b;
  }
  return FlushStatus::more;
}

// The run-length stage over n bytes, as rle_put would store them one by one
// (the same flushes); none of the bytes is read past n. Stops at a flush
// that stops the sink.
FlushStatus expand_runs(OutputBuffer& out, const std::uint8_t* bytes, std::uint32_t n);

// Bit i set where v[i] is 0x90, for i below n (at most 16): byte by byte,
// compiled on every machine so that the 16-byte form can be checked
// against it.
inline unsigned escape_mask_scalar(const std::uint8_t* v, unsigned n) {
  unsigned hits = 0;
  for (unsigned i = 0; i < n; ++i) hits |= static_cast<unsigned>(v[i] == RLE_ESCAPE) << i;
  return hits;
}

// The same from one 16-byte load: all 16 bytes at v are read.
inline unsigned escape_mask(const std::uint8_t* v, unsigned n) {
#ifdef __SSE2__
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v));
  const unsigned hits =
      static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(static_cast<char>(RLE_ESCAPE)))));
  return hits & ((1u << n) - 1);
#else
  return escape_mask_scalar(v, n);
#endif
}

// How many of the pairs at v, up to `most` (at most 8), are 0x90 0 (a
// literal 0x90) one after another, from the first: a run of 0x90 bytes is
// stored as such pairs. Byte by byte, compiled on every machine so that
// the 16-byte form can be checked against it.
inline unsigned literal_escape_pairs_scalar(const std::uint8_t* v, unsigned most) {
  unsigned k = 0;
  while (k < most && v[2 * k] == RLE_ESCAPE && v[2 * k + 1] == 0) ++k;
  return k;
}

// The same from one 16-byte load: all 16 bytes at v are read.
inline unsigned literal_escape_pairs(const std::uint8_t* v, unsigned most) {
#ifdef __SSE2__
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v));
  const unsigned pairs = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(bytes, _mm_set1_epi16(RLE_ESCAPE))));
  return std::min(static_cast<unsigned>(__builtin_ctz(~pairs)) / 2, most);
#else
  return literal_escape_pairs_scalar(v, most);
#endif
}

// How far one step of the 64-byte window search may store from `write`:
// the literal bytes before an escape (at most 63, stored as two 32-byte
// copies), then a run of at most RUN_MAX bytes (or up to 48 literal
// 0x90s, stored in 16-byte steps). While write + WIDE_WINDOW_REACH is below the
// threshold, no flush can fall among a step's stores.
inline constexpr std::uint32_t WIDE_WINDOW_REACH = 64 + RUN_MAX + 1;
// Bytes read from a window's start: the window, a 32-byte copy starting
// at most at its last byte, the 16-byte loads of literal 0x90 pairs.
inline constexpr std::uint32_t WIDE_WINDOW_READ = 96;

// Bit i set where p[i] is 0x90, for the 64 bytes at p.
inline std::uint64_t escape_mask_64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(escape_mask(p, 16)) | static_cast<std::uint64_t>(escape_mask(p + 16, 16)) << 16 |
         static_cast<std::uint64_t>(escape_mask(p + 32, 16)) << 32 |
         static_cast<std::uint64_t>(escape_mask(p + 48, 16)) << 48;
}

// The run-length stage over the escapes of one 64-byte window at `p`
// (`escapes` its escape mask, not 0), each in turn, the next found from the
// mask: the literal bytes before it (one 32-byte copy, a second one past
// 32 bytes), then its run. A count of 1 is a run of none (fill_run's
// 32 bytes are stored past `write` all the same, and overwritten). Literal
// 0x90s in a row are taken in steps of up to 8 from one 16-byte load, for
// as long as the window's readable bytes last. Returns how many bytes
// were taken (up to 96: a count byte or pairs may lie past the window).
//
// On entry: write + WIDE_WINDOW_REACH < threshold; WIDE_WINDOW_READ bytes
// at p are readable.
// On return: every store lay below the threshold (each step is checked
// against WIDE_WINDOW_REACH before the next: the literal copies reach
// write + 64 at most, a run write + 63 + RUN_MAX, literal 0x90s (at most
// 48, the last 16-byte store starting 40 past the first)
// write + 63 + 56); no byte at or past p + WIDE_WINDOW_READ was read.
inline unsigned expand_escapes_of_wide_window(std::uint8_t*& to, const std::uint8_t* stop, const std::uint8_t* p,
                                              std::uint64_t escapes, std::uint8_t& last) {
  std::uint8_t* o = to;
  unsigned q = 0;
  do {
    const unsigned j = static_cast<unsigned>(__builtin_ctzll(escapes));
    std::memcpy(o, p + q, 32);  // reads up to p + 94
    if (j - q > 32) [[unlikely]]
      std::memcpy(o + 32, p + q + 32, 32);
    o += j - q;
    if (j > q) last = p[j - 1];
    const std::uint8_t count = p[j + 1];
    if (count == 0) {
      // 16-byte loads at p + j + 2 * taken, while they end within the readable bytes.
      unsigned taken = 0, k;
      do {
        k = literal_escape_pairs(p + j + 2 * taken, 8);
        std::memset(o, RLE_ESCAPE, 16);
        o += k;
        taken += k;
      } while (k == 8 && j + 2 * taken + 16 <= WIDE_WINDOW_READ);
      last = RLE_ESCAPE;
      q = j + 2 * taken;
    } else {
      fill_run(o, last, count - 1u);
      o += count - 1u;
      q = j + 2;
    }
    escapes = q < 64 ? escapes & (~0ull << (q & 63)) : 0;  // the escapes and their count bytes taken
  } while (escapes && o < stop);
  to = o;
  return q;
}

// The run-length stage over 64-byte windows from p while no flush can
// fall among the bytes it stores: a window without an escape is copied
// whole (up to `quiet_limit` of them in a row: then it stops, for a long
// literal stretch to be searched and copied otherwise). `last` is the
// byte a run repeats. Returns where it stopped.
// On entry: no escape is pending; [p, end) are readable.
// On return: no escape is pending; every load lay below `end` (it stops
// when fewer than WIDE_WINDOW_READ bytes are left) and every store below
// the threshold (it stops once write + WIDE_WINDOW_REACH reaches it).
inline const std::uint8_t* expand_wide_windows(std::uint8_t* obuf, std::uint32_t& write, std::uint32_t threshold,
                                               const std::uint8_t* p, const std::uint8_t* end, std::uint8_t& last,
                                               unsigned quiet_limit) {
  unsigned quiet = 0;  // windows in a row without an escape
  while (end - p >= WIDE_WINDOW_READ && write + WIDE_WINDOW_REACH < threshold) {
    const std::uint64_t escapes = escape_mask_64(p);
    if (!escapes) {
      if (++quiet > quiet_limit) break;
      std::memcpy(obuf + write, p, 64);
      write += 64;
      p += 64;
      last = p[-1];
      continue;
    }
    quiet = 0;
    std::uint8_t* o = obuf + write;
    p += expand_escapes_of_wide_window(o, obuf + threshold - WIDE_WINDOW_REACH, p, escapes, last);
    write = static_cast<std::uint32_t>(o - obuf);
  }
  return p;
}

// The position of the first 0x90 in bytes[i .. n), or n, byte by byte
// (compiled on every machine, the check of the 16-byte form).
inline unsigned find_escape_scalar(const std::uint8_t* bytes, unsigned i, unsigned n) {
  while (i < n && bytes[i] != RLE_ESCAPE) ++i;
  return i;
}

// The same in 16-byte loads. Up to 15 bytes past n may be read; what they
// hold is masked off before it is looked at (they may never have been
// written).
inline unsigned find_escape(const std::uint8_t* bytes, unsigned i, unsigned n) {
#ifdef __SSE2__
  const __m128i escape = _mm_set1_epi8(static_cast<char>(RLE_ESCAPE));
  for (; i < n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
    unsigned hits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, escape)));
    if (n - i < 16) hits &= (1u << (n - i)) - 1;
    if (hits) return i + static_cast<unsigned>(__builtin_ctz(hits));
  }
  return n;
#else
  return find_escape_scalar(bytes, i, n);
#endif
}

// The run-length stage over n bytes, with the threshold tested after each
// run (method 8; the caller tests it again after the string).
//
// On entry: the caller lowered the threshold by LZW_THRESHOLD_DROP, so a
// whole string of literal bytes and a run past it fit below the block's
// real threshold; up to 15 bytes past bytes[n] are readable (the history
// and the scratch area have that room).
// On return: literal stretches were copied in 16-byte steps, so up to 15
// bytes past `write` may have been stored; they lie below the real
// threshold plus OUTPUT_SLACK and are overwritten before they are read.
inline FlushStatus rle_string(OutputBuffer& out, const std::uint8_t* bytes, unsigned n, std::uint32_t& write,
                              std::uint8_t& rle_escape) {
  std::uint8_t* const obuf = out.block;
  unsigned i = 0;
  if (rle_escape) {
    if (n == 0) return FlushStatus::more;
    rle_escape = 0;
    i = 1;
    goto count;
  }
  for (;;) {
    {
      const unsigned j = find_escape(bytes, i, n);
      copy_in_steps(obuf + write, bytes + i, j - i);
      write += j - i;
      if (j + 1 >= n) {
        if (j < n) rle_escape = 1;  // the count comes with the next string
        return FlushStatus::more;
      }
      i = j + 2;
    }
  count: {
      const std::uint8_t b = bytes[i - 1];
      if (b == 0) {
        obuf[write++] = RLE_ESCAPE;
      } else if (b > 1) {
        fill_run(obuf + write, obuf[write - 1], b - 1u);
        write += b - 1u;
        if (write >= out.threshold && flush_at(out, write) == FlushStatus::stopped) return FlushStatus::stopped;
      }
    }
    if (i >= n) return FlushStatus::more;
  }
}

}  // namespace quillex
