// String copies, escape masks and the run-length stage shared by the
// decoders: the dictionary decoders that copy strings from a history of
// decoded bytes (dynamic LZW and old crunched) and packed members.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "decode/decoders.h"

// Copies n bytes in 16-byte steps; up to 15 bytes past the end of both
// ranges are read and written. The ranges may overlap only where `from`
// ends at or before `to`; one step may still overlap itself (a string
// shorter than 16 bytes repeated right after itself), hence memmove, which
// compiles to the same load and store.
inline void copy_in_steps(std::uint8_t* to, const std::uint8_t* from, unsigned n) {
  for (unsigned i = 0; i < n; i += 16) std::memmove(to + i, from + i, 16);
}

// The position of the first 0x90 in bytes[i .. n), or n. Up to 15 bytes
// past n may be read; what they hold is masked off before it is looked at
// (they may never have been written).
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
  while (i < n && bytes[i] != RLE_ESCAPE) ++i;
  return i;
#endif
}

// The run-length stage over n bytes, with the threshold tested after each
// run (method 8; the caller tests it again after the string). Literal
// stretches between escapes are copied whole, in 16-byte steps: the bytes
// (in the history or the scratch area) and the output block have room for
// the overrun.
inline void rle_string(OutputBuffer& out, const std::uint8_t* bytes, unsigned n, std::uint32_t& write,
                       std::uint8_t& rle_escape) {
  std::uint8_t* const obuf = out.block;
  unsigned i = 0;
  if (rle_escape) {
    if (n == 0) return;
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
        return;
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
        if (write >= out.threshold) {
          out.write = write;
          flush_output(out);
          write = out.write;
        }
      }
    }
    if (i >= n) return;
  }
}

// Bit i set where v[i] is 0x90, for i below n (at most 16).
inline unsigned escape_mask(const std::uint8_t* v, unsigned n) {
  unsigned hits = 0;
#ifdef __SSE2__
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v));
  hits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(static_cast<char>(RLE_ESCAPE)))));
#else
  for (unsigned i = 0; i < 16; ++i) hits |= static_cast<unsigned>(v[i] == RLE_ESCAPE) << i;
#endif
  return hits & ((1u << n) - 1);
}

// The run-length stage over the escapes of one 16-byte load at `p`
// (`escapes` its escape mask, not 0), each in turn, the next found from the
// mask rather than from a new load: the literal bytes before it, then its
// run. `last` is the byte a run repeats. Stops after the load's last escape,
// or once `write` comes within a step's reach of the threshold (a step
// stores at most 16 + 254 bytes, so no flush can fall among these).
// Returns how many of the load's bytes were taken (up to 17, the last
// count byte lying just past the load). 32 bytes at p must be readable.
inline unsigned expand_escapes_of_load(std::uint8_t* obuf, std::uint32_t& write, std::uint32_t threshold,
                                       const std::uint8_t* p, unsigned escapes, std::uint8_t& last) {
  unsigned q = 0;
  do {
    const unsigned j = static_cast<unsigned>(__builtin_ctz(escapes));
    if (j > q) {
      std::memcpy(obuf + write, p + q, 16);
      write += j - q;
      last = p[j - 1];
    }
    const std::uint8_t count = p[j + 1];
    if (count == 0) {
      obuf[write++] = RLE_ESCAPE;
      last = RLE_ESCAPE;
    } else if (count > 1) {
      fill_run(obuf + write, last, count - 1u);
      write += count - 1u;
    }
    q = j + 2;
    escapes &= ~((2u << (j + 1)) - 1);  // the escape and its count byte
  } while (escapes && write + 16 + 255 < threshold);
  return q;
}
