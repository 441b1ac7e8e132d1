// The archive read buffer. Every byte of an archive passes through it: raw
// bytes for headers and the marker scan, member bytes (counted down in
// member_left and de-garbled as they enter) for the decoders.
//
// Invariant: member_left counts exactly the current member's compressed
// bytes that no reader has taken yet. Readers that take member bytes without
// read_member_byte lower it themselves before any refill can happen, so a
// refill de-garbles precisely the member's bytes and nothing after them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sys/sys.h"

namespace quillex {

inline constexpr int INPUT_BLOCK_SIZE = 30720;
inline constexpr int INPUT_END = -1;   // the end indication of the byte readers

struct InputBuffer {
  std::uint8_t data[INPUT_BLOCK_SIZE];
  std::uint32_t pos = 0;          // next byte to take
  std::int32_t avail = 0;         // bytes left from pos; 0 when emptied; -1 once a refill met the end
  std::uint32_t member_left = 0;  // current member's compressed bytes not yet taken
  // The archive: a descriptor, or (for tests, benchmarks and fuzzing) bytes
  // in memory read as if they were a file.
  int handle = -1;
  const std::uint8_t* memory = nullptr;
  std::size_t memory_size = 0;
  std::size_t memory_pos = 0;
  std::uint64_t source_pos = 0;   // the source's offset of the byte after the last one read into data
  // De-garbling: the password (repeated whole, zero-terminated) and the
  // cursor; garble_on is false outside a member's expansion.
  const char* password = nullptr;
  std::uint32_t garble_cursor = 0;
  bool garble_on = false;
};

void input_attach_handle(InputBuffer& in, int handle);
void input_attach_memory(InputBuffer& in, const std::uint8_t* bytes, std::size_t size);
void empty_input(InputBuffer& in);
// Moves the source to `offset` (source_pos follows); 0, or the error of a
// source that cannot seek (a pipe or a FIFO), which is left where it was.
// The buffer is not touched: callers empty it.
int input_seek(InputBuffer& in, std::int64_t offset, SeekOrigin origin);
// The source offset of the next byte a reader takes.
inline std::uint64_t input_position(const InputBuffer& in) {
  return in.source_pos - static_cast<std::uint64_t>(in.avail > 0 ? in.avail : 0);
}
// Read straight from the source, bypassing the buffer (comment trailer).
std::size_t input_read_direct(InputBuffer& in, std::uint8_t* to, std::size_t count);

int refill_input(InputBuffer& in);
void degarble_input(InputBuffer& in);
void start_garble(InputBuffer& in, const char* password);
inline void stop_garble(InputBuffer& in) { in.garble_on = false; }

inline int read_raw_byte(InputBuffer& in) {
  if (in.avail <= 0) [[unlikely]] {
    if (refill_input(in) < 0) return INPUT_END;
  }
  --in.avail;
  return in.data[in.pos++];
}

inline int read_member_byte(InputBuffer& in) {
  if (in.member_left == 0) return INPUT_END;
  if (in.avail <= 0) [[unlikely]] {
    if (refill_input(in) < 0) return INPUT_END;
  }
  --in.avail;
  --in.member_left;
  return in.data[in.pos++];
}

// True when n member bytes lie in the buffer; the caller copies them from
// data + pos before the call's effects (pos += n) are used. Nothing changes
// when false.
inline bool take_member_bytes(InputBuffer& in, std::uint32_t n) {
  if (in.avail < static_cast<std::int32_t>(n) || in.member_left < n) return false;
  in.pos += n;
  in.avail -= static_cast<std::int32_t>(n);
  in.member_left -= n;
  return true;
}

}  // namespace quillex
