// The member decoders, one per storage method. Each pulls compressed bytes
// from the InputBuffer and stores expanded bytes into the OutputBuffer,
// flushing at the threshold. None of them prints; the one condition that
// ends a run (the old crunched string table overflowing) is returned as a
// result. expand_member (decode/expand.h) sets each of them up; call them
// through it.
#pragma once

#include <cstdint>

#include "archive/input.h"
#include "decode/work_area.h"
#include "output/output.h"

namespace quillex {

enum class [[nodiscard]] DecodeResult {
  done,            // the member's data (or the archive) ended, or its end code was met
  table_overflow,  // an old crunched string reached 4096 bytes: damaged data, fatal for the run
};

void copy_stored(InputBuffer& in, OutputBuffer& out);
void unpack(InputBuffer& in, OutputBuffer& out);
void build_squeeze_lookup(SqueezeTables& t);
void unsqueeze(InputBuffer& in, OutputBuffer& out, SqueezeTables& t);
DecodeResult uncrunch_old(InputBuffer& in, OutputBuffer& out, OldCrunchTables& t, bool run_length);
void expand_dynamic_lzw(InputBuffer& in, OutputBuffer& out, LzwTables& t, int max_bits);

}  // namespace quillex
