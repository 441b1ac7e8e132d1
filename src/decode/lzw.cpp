// The dynamic LZW engine's classic variants, crunched (method 8) and
// squashed (method 9) members, and the family's LZW of up to 16 bits (see
// lzw_engine.h; Crunch v2 is in crunch2.cpp).
#include "decode/lzw_engine.h"

namespace quillex {

DecodeStatus expand_dynamic_lzw(InputBuffer& in, OutputBuffer& out, LzwTables& t, unsigned max_bits, DecodePath path) {
  BoundedOutput unbounded{out, 0, false};  // not used by the classic methods
  if (max_bits == CRUNCHED_MAX_BITS) return expand_lzw<CrunchedVariant>(in, out, unbounded, t, max_bits, path);
  return expand_lzw<SquashedVariant>(in, out, unbounded, t, max_bits, path);
}

DecodeStatus uncompress_lzw(InputBuffer& in, BoundedOutput& o, CompressTables& t, unsigned max_bits, bool run_length,
                            DecodePath path) {
  if (run_length) return expand_lzw<FamilyVariant<true>>(in, o.out, o, t, max_bits, path);
  return expand_lzw<FamilyVariant<false>>(in, o.out, o, t, max_bits, path);
}

}  // namespace quillex
