// The decoders of the ARC family's codecs (archive/codecs.h): crushed,
// trimmed, distilled and the dynamic LZW of up to 16 bits. Each pulls its
// member's bytes (never more) and stores what it expands through a
// BoundedOutput, which counts every byte against the member's original
// size: damaged data can neither run away nor pass it. expand_member
// (decode/expand.h) sets them up; call them through it.
#pragma once

#include <algorithm>
#include <cstdint>

#include "archive/input.h"
#include "decode/expand.h"
#include "decode/rle.h"
#include "decode/work_area.h"
#include "output/output.h"

namespace quillex {

// The output of a family codec. Every store is counted in `left`; a store
// that does not fit keeps the bytes that do and answers false, and so does
// one whose flush found the sink stopped; the decoder then returns
// stop_status at once.
struct BoundedOutput {
  OutputBuffer& out;
  std::uint32_t left;         // bytes that may still be stored: the original size less those stored
  bool cut_to_size;           // output past the original size is the format's (ArcFS), not damage
  bool sink_stopped = false;  // a flush found the sink taking no more
};

inline DecodeStatus stop_status(const BoundedOutput& o) {
  if (o.sink_stopped) return DecodeStatus::sink_stopped;
  return o.cut_to_size ? DecodeStatus::done : DecodeStatus::too_long;
}

inline bool put_byte(BoundedOutput& o, std::uint8_t b) {
  if (o.left == 0) [[unlikely]]
    return false;
  --o.left;
  if (put_output_byte(o.out, b) == FlushStatus::stopped) [[unlikely]] {
    o.sink_stopped = true;
    return false;
  }
  return true;
}

inline bool put_bytes(BoundedOutput& o, const std::uint8_t* from, std::uint32_t n) {
  const std::uint32_t fit = std::min(n, o.left);
  std::uint32_t write = o.out.write;
  const FlushStatus flushed = store_in_pieces(o.out, write, from, fit);
  o.out.write = write;
  o.left -= fit;
  if (flushed == FlushStatus::stopped) [[unlikely]] {
    o.sink_stopped = true;
    return false;
  }
  return fit == n;
}

// The run-length stage before a BoundedOutput, a byte at a time; the
// pending escape lives in out.rle_escape and the byte a run repeats is the
// block's last (OutputBuffer keeps it across flushes, 0 before the first).
inline bool put_rle(BoundedOutput& o, std::uint8_t b) {
  OutputBuffer& out = o.out;
  if (out.rle_escape) {
    out.rle_escape = 0;
    if (b == 0) return put_byte(o, RLE_ESCAPE);
    for (unsigned k = 1; k < b; ++k)
      if (!put_byte(o, out.block[out.write - 1])) return false;
    return true;
  }
  if (b == RLE_ESCAPE) {
    out.rle_escape = 1;
    return true;
  }
  return put_byte(o, b);
}

inline bool put_rle_bytes(BoundedOutput& o, const std::uint8_t* from, std::uint32_t n) {
  for (std::uint32_t k = 0; k < n; ++k)
    if (!put_rle(o, from[k])) return false;
  return true;
}

// Fields read least significant bit first (crushed, distilled): the
// first bit of the data is bit 0 of its first byte.
struct LsbBits {
  std::uint64_t bits = 0;  // the unused bits, the next one at bit 0
  unsigned count = 0;      // how many

  // Makes sure n bits (at most 32) are held; false when the member's data
  // end first. Takes no byte beyond the member.
  bool need(InputBuffer& in, unsigned n) {
    while (count < n) {
      const int b = read_member_byte(in);
      if (b == INPUT_END) return false;
      bits |= static_cast<std::uint64_t>(b) << count;
      count += 8;
    }
    return true;
  }
  unsigned peek(unsigned n) const { return static_cast<unsigned>(bits & ((std::uint64_t{1} << n) - 1)); }
  void drop(unsigned n) {
    bits >>= n;
    count -= n;
  }
  unsigned take(unsigned n) {
    const unsigned v = peek(n);
    drop(n);
    return v;
  }
};

// PAK's crushed: ends at its end code (done), or with bad_data, cut_short,
// or stop_status.
DecodeStatus uncrush(InputBuffer& in, BoundedOutput& o, CrushedTables& t);
// The adaptive-Huffman LZ77 decoder (trimmed.cpp) and its dialects: ARC
// 7's trimmed, CrLZH v1 and v2. Ends at its end symbol (done), or with
// cut_short or stop_status; at done the input is at the byte after the
// one holding the end symbol's last bit (where CrLZH's sum lies).
enum class AdaptiveLzh : std::uint8_t { trimmed, crlzh1, crlzh2 };
DecodeStatus expand_adaptive_lzh(InputBuffer& in, BoundedOutput& o, TrimmedTables& t, AdaptiveLzh dialect);
// PAK's distilled; the fast path decodes codes of up to
// DISTILLED_LOOKUP_BITS bits by one look-up and copies matches that fit
// before the next flush without a test a byte.
DecodeStatus undistill(InputBuffer& in, BoundedOutput& o, DistilledTables& t, DecodePath path);
// The dynamic LZW with codes of 9 up to max_bits (9..16) bits, the groups
// of eight dropped at each width change and clear; run_length sends its
// bytes through the run-length stage. It ends (done) where the data do.
// The fast path copies strings from a history of decoded bytes; the
// reference path walks the table for each.
DecodeStatus uncompress_lzw(InputBuffer& in, BoundedOutput& o, CompressTables& t, unsigned max_bits, bool run_length,
                            DecodePath path);

}  // namespace quillex
