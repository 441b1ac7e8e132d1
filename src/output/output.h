// The expansion buffer. Decoders store expanded bytes at `write` and call
// flush_output once `write` reaches `threshold`; the flush adds the block to
// the member's CRC, scans it for disk calls when asked, and hands it to the
// sink with one write.
//
// Invariants:
// - block[start - 1] is the member's last expanded byte before `write`
//   (the carried byte after a flush, 0 before the first byte), so the
//   run-length stage may always repeat block[write - 1].
// - Decoders test the threshold only after a byte, a run or a whole string,
//   so at a flush `write` may lie up to MAX_OVERSHOOT bytes past the
//   threshold; every store lands below threshold + OUTPUT_SLACK.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quillex {

// The longest store between two threshold tests is a run of 254 bytes (a
// count of 255) after a write one below the threshold.
inline constexpr std::uint32_t MAX_OVERSHOOT = 254;
// The block is this many bytes longer than the threshold.
inline constexpr std::uint32_t OUTPUT_SLACK = 272;
static_assert(OUTPUT_SLACK > MAX_OVERSHOOT, "a whole run fits past the threshold");
static_assert(OUTPUT_SLACK % 16 == 0, "the block is allocated in paragraphs");

// The largest output block the program takes (and the library always
// takes): 3968 paragraphs of 16 bytes, a threshold of 63488 bytes.
inline constexpr std::uint32_t LARGEST_BLOCK_PARAGRAPHS = 3968;
inline constexpr std::uint32_t LARGEST_THRESHOLD = LARGEST_BLOCK_PARAGRAPHS * 16;

// Where a member's first expanded byte goes in the block; the byte before
// it is the carried byte. The dynamic LZW methods start further in, a
// layout kept from the program's first form (the bytes before the carried
// byte are never read or written).
inline constexpr std::uint32_t DATA_START = 2;            // methods 1 to 7
inline constexpr std::uint32_t LZW_DATA_START = 8194;     // methods 8 and 9
inline constexpr std::uint32_t LZW_THRESHOLD_DROP = 4096; // method 8 decodes with the threshold lowered by this

inline constexpr unsigned DISK_CALL_BIOS = 1;
inline constexpr unsigned DISK_CALL_DOS = 2;

enum class SinkKind : std::uint8_t {
  file,      // a created target file; a short write stops the member
  null,      // test mode: bytes are counted and dropped
  memory,    // tests, benchmarks and fuzzing: bytes are appended to `captured`
  callback,  // a function and its user pointer: the library's caller, or the
             // terminal of the run (console, pager, printer); a nonzero
             // return stops the member
};

// Called once per flush with the block's bytes (never per byte); returns 0
// to go on, nonzero to stop the member.
using SinkWriteFn = int (*)(void* user, const void* data, std::size_t size);

// Where flushed bytes go. Set by whoever starts a member (entry/ for the
// program, api/ for the library, the tests); flush_output only reads it,
// but for a file sink whose write fell short, which it closes and deletes.
struct Sink {
  SinkKind kind = SinkKind::null;
  int handle = -1;               // the file of SinkKind::file
  std::string target_path;       // shown in messages, deleted by discard_target
  std::vector<std::uint8_t>* captured = nullptr;  // SinkKind::memory
  SinkWriteFn write_fn = nullptr;                 // SinkKind::callback
  void* user = nullptr;
};

// What a flush tells the decoder that called it.
enum class [[nodiscard]] FlushStatus : std::uint8_t {
  more,     // the sink took the block: go on
  stopped,  // the sink takes no more bytes (a short file write, whose target
            // is then removed, no printer at all, or a callback that asks
            // to stop): the decoder returns DecodeStatus::sink_stopped at once
};

// What flush_output keeps in OutputBuffer::member_crc: the ARC CRC of the
// flushed bytes (every archive of the ARC family), the XMODEM CRC (LBR
// members), or their 16-bit sum (squeezed, crunched and CrLZH files).
enum class OutputCheck : std::uint8_t { crc16, crc16_xmodem, sum16 };

// OutputBuffer::room when nothing bounds what a member may flush.
inline constexpr std::uint64_t UNBOUNDED_ROOM = ~std::uint64_t{0};

struct OutputBuffer {
  std::uint8_t* block = nullptr;  // threshold + OUTPUT_SLACK bytes, held for the whole run
  std::uint32_t threshold = 0;
  std::uint32_t write_limit = 0;  // the highest `write` a flush may see (checked in debug builds)
  std::uint32_t start = DATA_START;
  std::uint32_t write = DATA_START;
  std::uint8_t rle_escape = 0;    // the run-length stage saw 0x90 and awaits its count
  std::uint16_t member_crc = 0;    // the running check value of the flushed bytes (`check` says which)
  OutputCheck check = OutputCheck::crc16;
  // The bytes the member may still flush (members of formats that record no
  // size). A flush past it hands the sink the bytes up to it, sets
  // past_room (unless the sink stops the member at that very flush) and
  // stops the member as a stopped sink does.
  std::uint64_t room = UNBOUNDED_ROOM;
  bool past_room = false;
  bool scan_disk_calls = false;
  unsigned disk_call_flags = 0;
  bool crc_by_table = false;       // the CRC's reference form (set by expand_member's options)
  Sink sink;
};

// Gives the buffer its block of threshold + OUTPUT_SLACK bytes.
void attach_output_block(OutputBuffer& out, std::uint8_t* block, std::uint32_t threshold);
void reset_output(OutputBuffer& out, std::uint32_t offset);
// Adds the bytes from `start` to `write` to the CRC and the disk-call scan,
// hands them to the sink in one write and moves `write` back to `start`
// (keeping the last byte as the carried byte).
FlushStatus flush_output(OutputBuffer& out);
// Closes and deletes a file sink's target.
void discard_target(OutputBuffer& out);
void discard_sink_target(Sink& sink);

// Hands `count` bytes to `sink` as a flush does (a file sink whose write
// falls short is closed and deleted); flush_output's last step, and the way
// a sink wrapped by another (decode/verified.cpp) is written to.
FlushStatus sink_write(Sink& sink, const std::uint8_t* bytes, std::uint32_t count);

// Stores one byte; flushes when it reaches the threshold.
inline FlushStatus put_output_byte(OutputBuffer& out, std::uint8_t b) {
  out.block[out.write++] = b;
  if (out.write >= out.threshold) [[unlikely]]
    return flush_output(out);
  return FlushStatus::more;
}

// For decoders that keep the write position in a local: flushes at `write`
// and takes the position the flush leaves.
inline FlushStatus flush_at(OutputBuffer& out, std::uint32_t& write) {
  out.write = write;
  const FlushStatus status = flush_output(out);
  write = out.write;
  return status;
}

// Stores n bytes at `write` in pieces that end exactly at the threshold,
// flushing after each one that reaches it: the flushes fall where storing
// byte by byte puts them. Nothing past the n bytes is read or written.
// Stops at the first flush that stops the sink.
FlushStatus store_in_pieces(OutputBuffer& out, std::uint32_t& write, const std::uint8_t* from, std::uint32_t n);

// The disk-call scan over bytes b[0 .. length-1] (b[0] is the carried byte).
unsigned scan_for_disk_calls(const std::uint8_t* b, std::uint32_t length);

}  // namespace quillex
