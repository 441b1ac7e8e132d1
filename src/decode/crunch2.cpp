// Crunch v2 (CP/M's crunched files of significant revision 0x20 and up):
// the dynamic LZW engine's Crunch2Variant (see lzw_engine.h), compiled on
// its own.
#include "decode/lzw_engine.h"

namespace quillex {

DecodeStatus expand_crunch2(InputBuffer& in, OutputBuffer& out, Crunch2Tables& t, DecodePath path) {
  BoundedOutput unbounded{out, 0, false};  // not used: out.room bounds it
  return expand_lzw<Crunch2Variant>(in, out, unbounded, t, CRUNCHED_MAX_BITS, path);
}

}  // namespace quillex
