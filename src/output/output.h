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
//   so `write` may pass `threshold` by up to OUTPUT_SLACK - 1 bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct Messages;
struct SysEnv;

// The block is this many bytes longer than the threshold: the longest store
// between two threshold tests is a run of 254 bytes (a 255-count run) after
// a write one byte below the threshold.
inline constexpr std::uint32_t OUTPUT_SLACK = 272;
static_assert(OUTPUT_SLACK >= 255 + 1, "a whole run must fit past the threshold");

inline constexpr std::uint32_t DATA_START = 2;            // methods 1 to 7
inline constexpr std::uint32_t LZW_DATA_START = 8194;     // methods 8 and 9: 8192 bytes of scratch, then the carried byte
inline constexpr std::uint32_t LZW_THRESHOLD_DROP = 4096; // method 8 decodes with the threshold lowered by this

inline constexpr unsigned DISK_CALL_BIOS = 1;
inline constexpr unsigned DISK_CALL_DOS = 2;

enum class SinkKind : std::uint8_t {
  file,      // a created target file; a short write is fatal
  null,      // test mode: bytes are counted and dropped
  console,   // descriptor 1
  printer,   // descriptor 4 or the spooler
  memory,    // tests, benchmarks and fuzzing: bytes are appended to `captured`
};

struct Sink {
  SinkKind kind = SinkKind::null;
  int handle = -1;               // the file of SinkKind::file
  bool paged = false;            // console text goes through the pager
  std::string target_path;       // shown in messages, deleted by discard_target
  std::vector<std::uint8_t>* captured = nullptr;
};

struct PagerState {
  std::uint8_t column = 0;
  std::uint8_t line = 0;
  bool skipping = false;
};

struct OutputBuffer {
  std::uint8_t* block = nullptr;  // threshold + OUTPUT_SLACK bytes, held for the whole run
  std::uint32_t threshold = 0;
  std::uint32_t start = DATA_START;
  std::uint32_t write = DATA_START;
  std::uint8_t rle_escape = 0;    // the run-length stage saw 0x90 and awaits its count
  std::uint16_t member_crc = 0;
  bool scan_disk_calls = false;
  unsigned disk_call_flags = 0;
  Sink sink;
  PagerState pager;
  Messages* messages = nullptr;   // for the pager's prompt and the disk-full ending
  SysEnv* sys = nullptr;
};

void reset_output(OutputBuffer& out, std::uint32_t offset);
void flush_output(OutputBuffer& out);
void discard_target(OutputBuffer& out);

inline void put_output_byte(OutputBuffer& out, std::uint8_t b) {
  out.block[out.write++] = b;
  if (out.write >= out.threshold) [[unlikely]] flush_output(out);
}

// Hands bytes to the printer. When there is none at all (descriptor 4 was
// closed at start and lp cannot be run) the run ends with exit status 1, so
// that printed text is never lost without a word; write errors on a printer
// that exists are ignored.
void print_bytes(OutputBuffer& out, const std::uint8_t* bytes, std::size_t count);

// Writes console text to `handle` (descriptor 1): as it is, or, when the
// console is a UTF-8 terminal, with each byte from 0x80 up as its code page
// 437 character (see output/cp437.h).
void write_console(int handle, bool cp437_as_utf8, const std::uint8_t* bytes, std::size_t count);

// The disk-call scan over bytes b[0 .. length-1] (b[0] is the carried byte).
unsigned scan_for_disk_calls(const std::uint8_t* b, std::uint32_t length);
void report_disk_calls(Messages& m, OutputBuffer& out, const char* name);

// The console pager.
inline constexpr char MORE_PROMPT[] =
    "\rMore: Space for next screen, \x11\xC4\xD9 for next line, Esc to skip file";
static_assert(sizeof MORE_PROMPT - 1 == 65, "the prompt is 65 bytes, 64 of them visible");
void page_block(OutputBuffer& out, const std::uint8_t* bytes, std::uint32_t count);
