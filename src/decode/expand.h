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

enum class [[nodiscard]] DecodeStatus : std::uint8_t {
  done,            // the data ended (or the end code came): every byte is flushed, out.member_crc is final
  unknown_method,  // no decoder expands this method: nothing was read
  bad_tree,        // a squeezed member's node count is past the limit: only its two bytes were read
  cut_tree,        // the archive ended inside a squeezed member's node table
  table_overflow,  // an old crunched string reached 4096 bytes (damaged data): the bytes since the last flush are dropped
  sink_stopped,    // the sink took no more bytes (a short file write, or a callback asked to stop)
};

// True for the methods expand_member can expand.
bool method_expandable(std::uint8_t method);

// Expands the member whose data starts at the input's position and is
// `compressed_size` bytes long, de-garbled with `password` (repeated whole,
// zero-terminated; null for none). Sets in.member_left, out.member_crc and
// out.disk_call_flags. The input is left where the decoder stopped: at the
// member's end, or (a squeezed member's end code coming early) at the byte
// holding the first bit it did not use.
DecodeStatus expand_member(InputBuffer& in, OutputBuffer& out, WorkArea& work, std::uint8_t method,
                           std::uint32_t compressed_size, const char* password);

// Expands a member of a catalogue (archive/catalogue.h) by its record
// alone: one seek to its data, then expand_member with its codec. A seek
// that fails leaves the member unread: the archive ended first.
DecodeStatus expand_catalogued(InputBuffer& in, OutputBuffer& out, WorkArea& work, const MemberInfo& member,
                               const char* password);

}  // namespace quillex
