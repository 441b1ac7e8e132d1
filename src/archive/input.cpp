/*
 * Feeds the byte readers from a descriptor or a memory block through one buffer, undoing the
 * password XOR in place as blocks arrive. Each refill overwrites data from its start, then hands
 * the new block to degarble_input. member_left must be set before start_garble or such a refill,
 * because it bounds how many bytes are changed.
 */
#include "archive/input.h"

#include <algorithm>
#include <cstring>

#include "sys/sys.h"

namespace quillex {

void input_attach_handle(InputBuffer& in, int handle) {
  in.handle = handle;
  in.memory = nullptr;
  in.memory_size = in.memory_pos = 0;
  in.source_pos = 0;
  empty_input(in);
}

void input_attach_memory(InputBuffer& in, const std::uint8_t* bytes, std::size_t size) {
  in.handle = -1;
  in.memory = bytes;
  in.memory_size = size;
  in.memory_pos = 0;
  in.source_pos = 0;
  empty_input(in);
}

void empty_input(InputBuffer& in) {
  in.pos = 0;
  in.avail = 0;
}

int input_seek(InputBuffer& in, std::int64_t offset, SeekOrigin origin) {
  if (in.handle >= 0) return sys_seek(in.handle, offset, origin, in.source_pos);
  std::int64_t base = origin == SeekOrigin::end ? static_cast<std::int64_t>(in.memory_size) : 0;
  std::int64_t at = base + offset;
  // A place before the start becomes 0; one past the end is kept, and reads there yield nothing.
  if (at < 0) at = 0;
  in.memory_pos = static_cast<std::size_t>(at);
  in.source_pos = static_cast<std::uint64_t>(at);
  return 0;
}

std::size_t input_read_direct(InputBuffer& in, std::uint8_t* to, std::size_t count) {
  std::size_t n = 0;
  if (in.handle >= 0) {
    n = sys_read(in.handle, to, count);
  } else if (in.memory && in.memory_pos < in.memory_size) {
    n = std::min(count, in.memory_size - in.memory_pos);
    std::memcpy(to, in.memory + in.memory_pos, n);
    in.memory_pos += n;
  }
  in.source_pos += n;
  return n;
}

int refill_input(InputBuffer& in) {
  in.pos = 0;
  std::size_t got = input_read_direct(in, in.data, INPUT_BLOCK_SIZE);
  if (got == 0) {
    // input_position counts -1 as no bytes left, so the position stays right at the end.
    in.avail = -1;
    return -1;
  }
  in.avail = static_cast<std::int32_t>(got);
  degarble_input(in);
  return in.avail;
}

void degarble_input(InputBuffer& in) {
  if (!in.garble_on || in.avail <= 0) return;
  std::uint32_t n = std::min<std::uint32_t>(static_cast<std::uint32_t>(in.avail), in.member_left);
  std::uint8_t* at = in.data + in.pos;
  const char* password = in.password;
  std::uint32_t cursor = in.garble_cursor;
  for (std::uint32_t i = 0; i < n; ++i) {
    // The cursor is saved between calls, so the key runs on across refills: "AB" meets the bytes
    // as A, B, A, B.
    if (password[cursor] == 0) cursor = 0;
    at[i] ^= static_cast<std::uint8_t>(password[cursor]);
    ++cursor;
  }
  in.garble_cursor = cursor;
}

void start_garble(InputBuffer& in, const char* password) {
  in.password = password;
  in.garble_cursor = 0;
  in.garble_on = true;
  // Member bytes already buffered came in before garble_on was set, so they are converted here.
  degarble_input(in);
}

}  // namespace quillex
