#include <algorithm>
#include <cstring>

#include "decode/decoders.h"

namespace quillex {

// Stored members are copied in pieces bounded by the bytes in the input
// buffer, the member's bytes left and the room below the threshold, which
// flushes at exactly the points a byte-by-byte copy would. Once the input
// buffer is empty, an archive file's bytes are read straight into the
// output block (there is nothing to de-garble without a password), which
// leaves the file where a refill would have left it.
DecodeStatus copy_stored(InputBuffer& in, OutputBuffer& out, DecodePath path) {
  if (path == DecodePath::reference) {
    for (int b; (b = read_member_byte(in)) != INPUT_END;)
      RETURN_IF_SINK_STOPPED(put_output_byte(out, static_cast<std::uint8_t>(b)));
    return DecodeStatus::done;
  }
  for (;;) {
    if (in.member_left == 0) return DecodeStatus::done;
    if (in.avail <= 0 && in.handle >= 0 && !in.garble_on) {
      const std::uint32_t want = std::min(in.member_left, out.threshold - out.write);
      const std::size_t got = input_read_direct(in, out.block + out.write, want);
      if (got == 0) {
        (void)refill_input(in);  // marks the end of the file as a refill does
        return DecodeStatus::done;
      }
      in.pos = 0;
      in.avail = 0;
      in.member_left -= static_cast<std::uint32_t>(got);
      out.write += static_cast<std::uint32_t>(got);
      if (out.write >= out.threshold) RETURN_IF_SINK_STOPPED(flush_output(out));
      continue;
    }
    if (in.avail <= 0 && refill_input(in) < 0) return DecodeStatus::done;
    std::uint32_t n = std::min<std::uint32_t>(static_cast<std::uint32_t>(in.avail), in.member_left);
    n = std::min(n, out.threshold - out.write);
    std::memcpy(out.block + out.write, in.data + in.pos, n);
    in.pos += n;
    in.avail -= static_cast<std::int32_t>(n);
    in.member_left -= n;
    out.write += n;
    if (out.write >= out.threshold) RETURN_IF_SINK_STOPPED(flush_output(out));
  }
}

}  // namespace quillex
