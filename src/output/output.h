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

#include <cstdint>
#include <string>
#include <vector>

#include "output/pager.h"

namespace quillex {

struct Messages;
struct SysEnv;

// The longest store between two threshold tests is a run of 254 bytes (a
// count of 255) after a write one below the threshold.
inline constexpr std::uint32_t MAX_OVERSHOOT = 254;
// The block is this many bytes longer than the threshold.
inline constexpr std::uint32_t OUTPUT_SLACK = 272;
static_assert(OUTPUT_SLACK > MAX_OVERSHOOT, "a whole run fits past the threshold");
static_assert(OUTPUT_SLACK % 16 == 0, "the block is allocated in paragraphs");

inline constexpr std::uint32_t DATA_START = 2;            // methods 1 to 7
inline constexpr std::uint32_t LZW_DATA_START = 8194;     // methods 8 and 9: 8192 bytes of scratch, then the carried byte
inline constexpr std::uint32_t LZW_THRESHOLD_DROP = 4096; // method 8 decodes with the threshold lowered by this

inline constexpr unsigned DISK_CALL_BIOS = 1;
inline constexpr unsigned DISK_CALL_DOS = 2;

enum class SinkKind : std::uint8_t {
  file,      // a created target file; a short write stops the member
  null,      // test mode: bytes are counted and dropped
  console,   // descriptor 1
  printer,   // descriptor 4 or the spooler
  memory,    // tests, benchmarks and fuzzing: bytes are appended to `captured`
  callback,  // a caller's function; a nonzero return stops the member
};

using SinkWriteFn = int (*)(void* user, const void* data, std::size_t size);

struct Sink {
  SinkKind kind = SinkKind::null;
  int handle = -1;               // the file of SinkKind::file
  bool paged = false;            // console text goes through the pager
  std::string target_path;       // shown in messages, deleted by discard_target
  std::vector<std::uint8_t>* captured = nullptr;
  SinkWriteFn write_fn = nullptr;
  void* user = nullptr;
};

// Thrown by flush_output when the sink takes no more bytes: a short write to
// a file (whose target is then removed), no printer at all, or a callback
// that asks to stop. It
// never leaves the decode layer: expand_member turns it into a status.
struct SinkStopped {};

struct OutputBuffer {
  std::uint8_t* block = nullptr;  // threshold + OUTPUT_SLACK bytes, held for the whole run
  std::uint32_t threshold = 0;
  std::uint32_t write_limit = 0;  // the highest `write` a flush may see (checked in debug builds)
  std::uint32_t start = DATA_START;
  std::uint32_t write = DATA_START;
  std::uint8_t rle_escape = 0;    // the run-length stage saw 0x90 and awaits its count
  std::uint16_t member_crc = 0;
  bool scan_disk_calls = false;
  unsigned disk_call_flags = 0;
  // The reference switch (tests, fuzz targets and benchmarks; no command
  // line option sets it): every decoder takes its simple path (table walks,
  // one symbol at a time, the run-length stage byte by byte) and the CRC its
  // table version. Both paths give the same bytes, CRC, flushes and input
  // use; the fast ones are checked against these.
  bool reference_path = false;
  Sink sink;
  PagerState pager;
  Messages* messages = nullptr;   // console and printer text keep their order with the messages
  SysEnv* sys = nullptr;
};

// Gives the buffer its block of threshold + OUTPUT_SLACK bytes.
void attach_output_block(OutputBuffer& out, std::uint8_t* block, std::uint32_t threshold);
void reset_output(OutputBuffer& out, std::uint32_t offset);
void flush_output(OutputBuffer& out);
void discard_target(OutputBuffer& out);

inline void put_output_byte(OutputBuffer& out, std::uint8_t b) {
  out.block[out.write++] = b;
  if (out.write >= out.threshold) [[unlikely]] flush_output(out);
}

// For decoders that keep the write position in a local: flushes at `write`
// and takes the position the flush leaves.
inline void flush_at(OutputBuffer& out, std::uint32_t& write) {
  out.write = write;
  flush_output(out);
  write = out.write;
}

// Stores n bytes at `write` in pieces that end exactly at the threshold,
// flushing after each one that reaches it: the flushes fall where storing
// byte by byte puts them. Nothing past the n bytes is read or written.
void store_in_pieces(OutputBuffer& out, std::uint32_t& write, const std::uint8_t* from, std::uint32_t n);

// Hands bytes to the printer; false when there is none at all (descriptor 4
// was closed at start and lp cannot be run), so that printed text is never
// lost without a word (a printer sink then stops the member). Write errors
// on a printer that exists are ignored.
[[nodiscard]] bool print_bytes(OutputBuffer& out, const std::uint8_t* bytes, std::size_t count);

// Writes console text to `handle` (descriptor 1): as it is, or, when the
// console is a UTF-8 terminal, with each byte from 0x80 up as its code page
// 437 character (see output/cp437.h).
void write_console(int handle, bool cp437_as_utf8, const std::uint8_t* bytes, std::size_t count);

// The disk-call scan over bytes b[0 .. length-1] (b[0] is the carried byte).
unsigned scan_for_disk_calls(const std::uint8_t* b, std::uint32_t length);

}  // namespace quillex
