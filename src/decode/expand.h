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
  // The family codecs only (archive/codecs.h); the bytes before the fault are flushed, so
  // out.member_crc covers what was expanded.
  bad_width,       // the LZW code width (its byte, or MemberCodec::code_bits) is outside 9..16: nothing expanded
  bad_data,        // the data hold what no encoder writes: an undefined code, a broken code table, a
                   // symbol outside the alphabet
  cut_short,       // the data ended before the end code (crushed, trimmed, distilled, Crunch, CrLZH)
  too_long,        // the output would pass MemberCodec::original_size (without cut_to_size), or
                   // UNSIZED_OUTPUT_LIMIT for a member of no recorded size: the bytes up to it are
                   // flushed, nothing past it
};

enum class DecodePath : std::uint8_t {
  fast,       // the fast paths (the default; what the program and the library run)
  reference,  // every decoder's simple path (table walks, one symbol at a time, the run-length
              // stage byte by byte) and the CRC's table form: tests, fuzz targets and benchmarks
              // check the fast paths against it (same bytes, CRC, flushes, status and input use)
};

struct ExpandOptions {
  DecodePath path = DecodePath::fast;
  // Tests and fuzz targets: the fast paths that pass over short members
  // (a squeezed member's multi-symbol table costs more than it saves
  // there) take members of every size, so that short inputs reach them.
  bool fast_paths_for_short_members = false;
};

// True for the methods expand_member can expand by their method byte: the
// classic ones, 2 to 6, 8 and 9 (not 7, 10 or 11).
bool method_expandable(std::uint8_t method);

// How a family reader asks for a member (archive/catalogue.h MemberInfo has
// the same fields): a classic method value or a family codec, with what the
// format gives outside the data.
struct MemberCodec {
  std::uint8_t codec = 0;           // METHOD_STORED .. METHOD_SQUASHED (not 7), or CODEC_*
  std::uint8_t code_bits = 0;       // CODEC_ARCFS_*: the largest LZW code width, 9..16
  std::uint32_t original_size = 0;  // the family codecs' bound: their output never passes it
  bool cut_to_size = false;         // output past original_size is dropped and the member ends
                                    // as done (ArcFS); otherwise it ends as too_long
  bool size_known = true;           // false: no size is recorded (MemberInfo::size_known), and
                                    // every codec's output is bounded by UNSIZED_OUTPUT_LIMIT instead
                                    // (the classic methods are bounded only then)
  OutputCheck check = OutputCheck::crc16;  // what out.member_crc accumulates
};

// The bound on the output of a member whose format records no size (the
// squeezed, crunched and CrLZH files of CP/M): a file under CP/M 3 is at
// most 32 MiB, so twice that is generous for any real item and stops a
// decompression bomb (a run-length stage repeats a byte up to 254 times for
// two input bytes) from filling a disk.
inline constexpr std::uint32_t UNSIZED_OUTPUT_LIMIT = 64u << 20;

// Members whose check follows their data (MemberInfo::check_kind
// sum16_trailing: Crunch v1 and v2, CrLZH v1 and v2). CONTRACT: the decoder
// of such a codec, ending well (done), leaves the input at the first byte
// after the end code, that is at the byte after the one holding the end
// code's last bit, with in.member_left counting the bytes from there;
// expand_verified (decode/verified.h) reads the 16-bit little-endian sum
// there. A decoder that reads ahead hands the whole bytes it did not use
// back before returning (only bytes taken from the buffer since its last
// refill can be handed back: in.pos, in.avail and in.member_left together).

// True for the codecs the MemberCodec form of expand_member expands.
bool codec_expandable(std::uint8_t codec);

// Expands the member whose data starts at the input's position and is
// `compressed_size` bytes long, de-garbled with `password` (repeated whole,
// zero-terminated, as prepare_password makes it; null for none). Sets
// in.member_left, out.member_crc and out.disk_call_flags. The input is left
// where the decoder stopped: at the member's end, or (a squeezed member's
// end code coming early) at the byte holding the first bit it did not use.
DecodeStatus expand_member(InputBuffer& in, OutputBuffer& out, WorkArea& work, std::uint8_t method,
                           std::uint32_t compressed_size, const char* password, const ExpandOptions& options = {});

// The family form: the same, for a classic method or a family codec
// (codec_expandable). The classic methods ignore code_bits, original_size
// and cut_to_size and expand exactly as above.
DecodeStatus expand_member(InputBuffer& in, OutputBuffer& out, WorkArea& work, const MemberCodec& codec,
                           std::uint32_t compressed_size, const char* password, const ExpandOptions& options = {});

// Expands a member of a catalogue (archive/catalogue.h) by its record
// alone: one seek to its data, then expand_member with its codec, code_bits,
// original_size, cut_to_size, size_known and the check its check_kind
// names. A source that cannot seek (a pipe, a FIFO) gives cannot_seek,
// with nothing read. A member checked by CRC-16/XMODEM over its stored
// bytes (an LBR member) delivers its first original_size bytes, and its
// CRC (out.member_crc) then goes on over the rest of its stored bytes, the
// padding, which are read but not delivered.
DecodeStatus expand_catalogued(InputBuffer& in, OutputBuffer& out, WorkArea& work, const MemberInfo& member,
                               const char* password, const ExpandOptions& options = {});

}  // namespace quillex
