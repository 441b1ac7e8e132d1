// Packed members: the run-length stage alone over the member's bytes.
#include "decode/decoders.h"
#include "decode/rle.h"

namespace quillex {

DecodeStatus unpack(InputBuffer& in, OutputBuffer& out, DecodePath path) {
  if (path == DecodePath::reference) {
    for (int b; (b = read_member_byte(in)) != INPUT_END;)
      RETURN_IF_SINK_STOPPED(rle_put_simple(out, static_cast<std::uint8_t>(b)));
    return DecodeStatus::done;
  }
  for (;;) {
    if (in.member_left == 0) return DecodeStatus::done;
    if (in.avail <= 0 && refill_input(in) < 0) return DecodeStatus::done;
    std::uint32_t n = std::min<std::uint32_t>(static_cast<std::uint32_t>(in.avail), in.member_left);
    const std::uint8_t* at = in.data + in.pos;
    in.pos += n;
    in.avail -= static_cast<std::int32_t>(n);
    in.member_left -= n;
    // Flushing never touches the input buffer, so the bytes already counted
    // as taken stay valid in data.
    RETURN_IF_SINK_STOPPED(expand_runs(out, at, n));
  }
}

}  // namespace quillex
