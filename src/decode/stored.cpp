#include <algorithm>
#include <cstring>

#include "decode/decoders.h"
#include "decode/history.h"

// Stored members are copied in pieces bounded by the bytes in the input
// buffer, the member's bytes left and the room below the threshold, which
// flushes at exactly the points a byte-by-byte copy would. Once the input
// buffer is empty, an archive file's bytes are read straight into the
// output block (there is nothing to de-garble without a password), which
// leaves the file where a refill would have left it.
void copy_stored(InputBuffer& in, OutputBuffer& out) {
  for (;;) {
    if (in.member_left == 0) return;
    if (in.avail <= 0 && in.handle >= 0 && !in.garble_on) {
      const std::uint32_t want = std::min(in.member_left, out.threshold - out.write);
      const std::size_t got = input_read_direct(in, out.block + out.write, want);
      if (got == 0) {
        (void)refill_input(in);  // marks the end of the file as a refill does
        return;
      }
      in.pos = 0;
      in.avail = 0;
      in.member_left -= static_cast<std::uint32_t>(got);
      out.write += static_cast<std::uint32_t>(got);
      if (out.write >= out.threshold) flush_output(out);
      continue;
    }
    if (in.avail <= 0 && refill_input(in) < 0) return;
    std::uint32_t n = std::min<std::uint32_t>(static_cast<std::uint32_t>(in.avail), in.member_left);
    n = std::min(n, out.threshold - out.write);
    std::memcpy(out.block + out.write, in.data + in.pos, n);
    in.pos += n;
    in.avail -= static_cast<std::int32_t>(n);
    in.member_left -= n;
    out.write += n;
    if (out.write >= out.threshold) flush_output(out);
  }
}

void unpack(InputBuffer& in, OutputBuffer& out) {
  for (;;) {
    if (in.member_left == 0) return;
    if (in.avail <= 0 && refill_input(in) < 0) return;
    std::uint32_t n = std::min<std::uint32_t>(static_cast<std::uint32_t>(in.avail), in.member_left);
    const std::uint8_t* at = in.data + in.pos;
    in.pos += n;
    in.avail -= static_cast<std::int32_t>(n);
    in.member_left -= n;
    // Flushing never touches the input buffer, so the bytes already counted
    // as taken stay valid in data.
    expand_runs(out, at, n);
  }
}

// The bytes between escapes are copied in stretches that end at the
// threshold, so flushes fall exactly where rle_put byte by byte puts them.
void expand_runs(OutputBuffer& out, const std::uint8_t* at, std::uint32_t n) {
  if (n == 0) return;
  std::uint32_t i = 0;
  if (out.rle_escape) {
    out.rle_escape = 0;
    rle_put_count(out, at[0]);
    i = 1;
  }
  while (i < n) {
    {
      // While no flush can fall within a step (16 literal bytes, or the
      // bytes before an escape and its run of at most 254 more), steps go
      // from a 16-byte load and its escape mask, with the state in locals.
      std::uint8_t* const block = out.block;
      const std::uint32_t threshold = out.threshold;
      std::uint32_t write = out.write;
      std::uint8_t last = block[write - 1];  // kept here, not reloaded from a run just stored
      while (i + 32 <= n && write + 16 + 255 < threshold) {
        std::uint8_t v[16];
        std::memcpy(v, at + i, 16);
        const unsigned escapes = escape_mask(v, 16);
        if (!escapes) break;  // a longer stretch: searched and copied below
        i += expand_escapes_of_load(block, write, threshold, at + i, escapes, last);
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
      if (out.write >= out.threshold) flush_output(out);
    }
    if (j == n) break;
    if (j + 1 == n) {
      out.rle_escape = 1;  // the count is the first byte of the next load
      break;
    }
    rle_put_count(out, at[j + 1]);
    i = j + 2;
  }
}

void fill_long_run(std::uint8_t* at, std::uint8_t v, unsigned count) { std::memset(at, v, count); }
