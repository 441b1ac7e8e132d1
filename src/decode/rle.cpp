#include "decode/rle.h"

#include <algorithm>
#include <cstring>

namespace quillex {

namespace {

// Windows without an escape copied whole, in a row, before a stretch of
// literal bytes is handed to memchr and memcpy.
constexpr unsigned RLE_QUIET_WINDOWS = 2;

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
      // Far from the threshold and the end of the bytes, 64-byte windows
      // and their escape masks, with the state in locals (see
      // expand_wide_windows for what they read and store).
      std::uint8_t* const block = out.block;
      const std::uint32_t threshold = out.threshold;
      std::uint32_t write = out.write;
      std::uint8_t last = block[write - 1];  // kept here, not reloaded from a run just stored
      const std::uint8_t* const from = at + i;
      i += static_cast<std::uint32_t>(
          expand_wide_windows(block, write, threshold, from, at + n, last, RLE_QUIET_WINDOWS) - from);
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
