// The member decoders, one per storage method. Each pulls compressed bytes
// from the InputBuffer and stores expanded bytes into the OutputBuffer,
// flushing at the threshold. None of them prints or throws: each returns a
// DecodeStatus (done, table_overflow or sink_stopped), and returns
// sink_stopped at the first flush that stops the sink. expand_member
// (decode/expand.h) sets each of them up; call them through it.
//
// A new decoder: a file of its own with one entry declared here, taking
// the input, the output, its tables in the work area (work_area.h) and the
// path to take; its set-up and call go in run_decoder (expand.cpp).
#pragma once

#include <cstdint>

#include "archive/input.h"
#include "decode/expand.h"
#include "decode/work_area.h"
#include "output/output.h"

namespace quillex {

// Runs a step that may flush (a FlushStatus) and returns sink_stopped from
// the decoder when the flush stopped the sink.
#define RETURN_IF_SINK_STOPPED(step)                                                      \
  do {                                                                                    \
    if ((step) == FlushStatus::stopped) [[unlikely]] return DecodeStatus::sink_stopped; \
  } while (0)

DecodeStatus copy_stored(InputBuffer& in, OutputBuffer& out, DecodePath path);
DecodeStatus unpack(InputBuffer& in, OutputBuffer& out, DecodePath path);
void build_squeeze_lookup(SqueezeTables& t);
// The fast path takes members of multi_min_member bytes or more (normally
// SQUEEZE_MULTI_MIN_MEMBER).
DecodeStatus unsqueeze(InputBuffer& in, OutputBuffer& out, SqueezeTables& t, DecodePath path, std::uint32_t multi_min_member);
DecodeStatus uncrunch_old(InputBuffer& in, OutputBuffer& out, OldCrunchTables& t, bool run_length, DecodePath path);
// Crunch v1: old crunched's table with code 0 kept as the end code, then
// the run-length stage. Ends at the end code (done, the input at the byte
// after the code's last bit), or cut_short when the data end first; also
// table_overflow and sink_stopped as uncrunch_old.
DecodeStatus uncrunch_v1(InputBuffer& in, OutputBuffer& out, OldCrunchTables& t, DecodePath path);
DecodeStatus expand_dynamic_lzw(InputBuffer& in, OutputBuffer& out, LzwTables& t, unsigned max_bits, DecodePath path);
// Crunch v2 (CODEC_CRUNCH2), through the same engine, with the threshold
// lowered as for method 8. Ends at its end code (done, the input at the
// byte after the code's last bit, where the item's sum lies), as cut_short
// when the data end first, or as bad_data at a code past the table.
DecodeStatus expand_crunch2(InputBuffer& in, OutputBuffer& out, Crunch2Tables& t, DecodePath path);

}  // namespace quillex
