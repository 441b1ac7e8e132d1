// The one entry into the decoders: expands a member of any method from an
// InputBuffer into an OutputBuffer, with every method's set-up inside (the
// squeezed tree, the output offset, the lowered threshold of crunched
// members, de-garbling, the final flush). The program, the library, the
// tests, the benchmarks and the fuzz targets all expand members through it.
#pragma once

#include <cstdint>

#include "archive/catalogue.h"
#include "archive/input.h"
#include "decode/work_area.h"
#include "output/output.h"

namespace quillex {

// How a member expansion ends. The decoders of decode/decoders.h return
// `done`, `table_overflow` and `sink_stopped`; the tree statuses come from
// the squeezed set-up, `unknown_method` from expand_member itself.
enum class [[nodiscard]] DecodeStatus : std::uint8_t {
  done,            // the data ended (or the end code came): every byte is flushed, out.member_crc is final
  unknown_method,  // no decoder expands this method: nothing was read
  bad_tree,        // a squeezed member's node count is past the limit: only its two bytes were read
  cut_tree,        // the archive ended inside a squeezed member's node table
  table_overflow,  // an old crunched string reached 4096 bytes (damaged data): the bytes since the last flush are dropped
  cannot_seek,     // expand_catalogued: the source cannot seek to the member (a pipe, a FIFO): nothing was read
  sink_stopped,    // a flush found the sink taking no more bytes (a short file write, no printer, or a
                   // callback asking to stop): the decoder returned at that flush, the input is left
                   // where the decoder last handed its position back
};

enum class DecodePath : std::uint8_t {
  fast,       // the fast paths (the default; what the program and the library run)
  reference,  // every decoder's simple path (table walks, one symbol at a time, the run-length
              // stage byte by byte) and the CRC's table form: tests, fuzz targets and benchmarks
              // check the fast paths against it (same bytes, CRC, flushes, status and input use)
};

struct ExpandOptions {
  DecodePath path = DecodePath::fast;
};

// True for the methods expand_member can expand.
bool method_expandable(std::uint8_t method);

// Expands the member whose data starts at the input's position and is
// `compressed_size` bytes long, de-garbled with `password` (repeated whole,
// zero-terminated, as prepare_password makes it; null for none). Sets
// in.member_left, out.member_crc and out.disk_call_flags. The input is left
// where the decoder stopped: at the member's end, or (a squeezed member's
// end code coming early) at the byte holding the first bit it did not use.
DecodeStatus expand_member(InputBuffer& in, OutputBuffer& out, WorkArea& work, std::uint8_t method,
                           std::uint32_t compressed_size, const char* password, const ExpandOptions& options = {});

// Expands a member of a catalogue (archive/catalogue.h) by its record
// alone: one seek to its data, then expand_member with its codec. A source
// that cannot seek (a pipe, a FIFO) gives cannot_seek, with nothing read.
DecodeStatus expand_catalogued(InputBuffer& in, OutputBuffer& out, WorkArea& work, const MemberInfo& member,
                               const char* password, const ExpandOptions& options = {});

}  // namespace quillex
