#include <algorithm>
#include <cstring>

#include "decode/decoders.h"

// Stored members are copied in pieces bounded by the bytes in the input
// buffer, the member's bytes left and the room below the threshold, which
// flushes at exactly the points a byte-by-byte copy would.
void copy_stored(InputBuffer& in, OutputBuffer& out) {
  for (;;) {
    if (in.member_left == 0) return;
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
    // rle_put may flush, which never touches the input buffer, so the bytes
    // already counted as taken stay valid in data.
    for (std::uint32_t i = 0; i < n; ++i) rle_put(out, at[i]);
  }
}
