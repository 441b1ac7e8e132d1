#include "decode/rle.h"

#include <algorithm>
#include <cstring>

namespace quillex {

namespace {

// Windows without an escape copied whole, in a row, before a stretch of
// literal bytes is handed to memchr and memcpy.
constexpr unsigned RLE_QUIET_WINDOWS = 2;

// How far one step of the 64-byte window search may store from `write`:
// the literal bytes before an escape (at most 63, stored as two 32-byte
// copies), then a run of at most RUN_MAX bytes (or up to 40 literal 0x90s,
// stored in 16-byte steps). While write + WIDE_WINDOW_REACH is below the
// threshold, no flush can fall among a step's stores.
constexpr std::uint32_t WIDE_WINDOW_REACH = 64 + RUN_MAX + 1;
// Bytes read from a window's start: the window, a 32-byte copy starting at
// most at its last byte, the pairs' 16-byte loads.
constexpr std::uint32_t WIDE_WINDOW_READ = 96;

inline std::uint64_t escape_mask_64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(escape_mask(p, 16)) | static_cast<std::uint64_t>(escape_mask(p + 16, 16)) << 16 |
         static_cast<std::uint64_t>(escape_mask(p + 32, 16)) << 32 |
         static_cast<std::uint64_t>(escape_mask(p + 48, 16)) << 48;
}

// The run-length stage over the escapes of one 64-byte window at `p`
// (`escapes` its escape mask, not 0), each in turn, the next found from the
// mask: the literal bytes before it (one 32-byte copy, a second one past
// 32 bytes), then its run. A count of 1 stores a run of none. Literal
// 0x90s in a row are taken in steps of up to 8 from one 16-byte load, for
// as long as the window's readable bytes last. Returns how many bytes
// were taken (up to 80; the last count byte may lie past the window).
//
// On entry: write + WIDE_WINDOW_REACH < threshold; WIDE_WINDOW_READ bytes
// at p are readable.
// On return: every store lay below the threshold (each step is checked
// against WIDE_WINDOW_REACH before the next: literal copies reach at most
// write + 64, runs write + 63 + max(RUN_MAX, RUN_STORE_MIN), 0x90s
// write + 63 + 40 + 16); no byte at or past p + WIDE_WINDOW_READ was read.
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

}  // namespace

// The bytes between escapes are copied in stretches that end at the
// threshold, so flushes fall exactly where rle_put byte by byte puts them.
FlushStatus expand_runs(OutputBuffer& out, const std::uint8_t* at, std::uint32_t n) {
  if (n == 0) return FlushStatus::more;
  std::uint32_t i = 0;
  if (out.rle_escape) {
    out.rle_escape = 0;
    if (rle_put_count(out, at[0]) == FlushStatus::stopped) return FlushStatus::stopped;
    i = 1;
  }
  while (i < n) {
    {
      // Steps go from a 32-byte window and its escape mask, with the state
      // in locals.
      // On entry to each step: 48 bytes from at + i lie within the n bytes,
      // and write + RLE_WINDOW_REACH < threshold, so no flush can fall among
      // the step's stores and none of them reaches the threshold.
      // On return: out.write holds the position; no byte past at + i + 33
      // was read.
      std::uint8_t* const block = out.block;
      const std::uint32_t threshold = out.threshold;
      std::uint32_t write = out.write;
      std::uint8_t last = block[write - 1];  // kept here, not reloaded from a run just stored
      unsigned quiet = 0;  // windows in a row without an escape
      while (i + WIDE_WINDOW_READ <= n && write + WIDE_WINDOW_REACH < threshold) {
        const std::uint64_t escapes = escape_mask_64(at + i);
        if (!escapes) {
          // A window of literal bytes is copied whole; past a few of them
          // in a row, the stretch is searched and copied below instead.
          if (++quiet > RLE_QUIET_WINDOWS) break;
          std::memcpy(block + write, at + i, 64);
          write += 64;
          i += 64;
          last = at[i - 1];
          continue;
        }
        quiet = 0;
        std::uint8_t* o = block + write;
        i += expand_escapes_of_wide_window(o, block + threshold - WIDE_WINDOW_REACH, at + i, escapes, last);
        write = static_cast<std::uint32_t>(o - block);
      }
      out.write = write;
    }
    if (i >= n) break;
    // Escapes are often close together: look at a few bytes before
    // handing the search to memchr.
    std::uint32_t j = i;
    const std::uint32_t near_end = std::min(n, i + 16);
    while (j < near_end && at[j] != RLE_ESCAPE) ++j;
    if (j == near_end && j < n) {
      const void* hit = std::memchr(at + j, RLE_ESCAPE, n - j);
      j = hit ? static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(hit) - at) : n;
    }
    while (i < j) {
      const std::uint32_t k = std::min(j - i, out.threshold - out.write);
      if (k <= 16 && i + 16 <= n) {
        // One fixed-size copy: the block has slack past the threshold.
        std::memcpy(out.block + out.write, at + i, 16);
      } else {
        std::memcpy(out.block + out.write, at + i, k);
      }
      out.write += k;
      i += k;
      if (out.write >= out.threshold && flush_output(out) == FlushStatus::stopped) return FlushStatus::stopped;
    }
    if (j == n) break;
    if (j + 1 == n) {
      out.rle_escape = 1;  // the count is the first byte of the next load
      break;
    }
    if (rle_put_count(out, at[j + 1]) == FlushStatus::stopped) return FlushStatus::stopped;
    i = j + 2;
  }
  return FlushStatus::more;
}

void fill_long_run(std::uint8_t* at, std::uint8_t v, unsigned count) { std::memset(at, v, count); }

}  // namespace quillex
