/*
 * Carries expanded bytes from the decoders' block to a sink and updates the member's check value
 * on the way. The block must be attached before it is reset, since the reset writes into it; after
 * that, filling and flushing alternate, and a flush that delivers bytes brings `write` back to
 * `start`. A stopped status is handed straight up to the caller.
 */
#include "output/output.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "output/crc16.h"
#include "sys/sys.h"

namespace quillex {

void attach_output_block(OutputBuffer& out, std::uint8_t* block, std::uint32_t threshold) {
  out.block = block;
  out.threshold = threshold;
  out.write_limit = threshold + MAX_OVERSHOOT;
}

// `offset` must be at least 1, because the byte before it is cleared as the carried byte. The
// check value, room and flags are left as they were.
void reset_output(OutputBuffer& out, std::uint32_t offset) {
  out.start = offset;
  out.write = offset;
  out.block[offset - 1] = 0;
}

void discard_target(OutputBuffer& out) {
  // The handle becomes -1 after closing, so a second call closes nothing.
  if (out.sink.handle >= 0) sys_close(out.sink.handle);
  out.sink.handle = -1;
  sys_delete(out.sink.target_path);
}

FlushStatus flush_output(OutputBuffer& out) {
  // Every decoder's fast stores are bounded so that this holds (see the
  // bounds above each fast loop); the block has OUTPUT_SLACK bytes past the
  // threshold for them.
  assert(out.write <= out.write_limit);
  std::uint32_t count = out.write - out.start;
  // Check value, scan and sink all see the cut count. Using up the room exactly is no overrun:
  // with 300 left, a flush of 300 passes, and the next nonempty one is cut to 0 and stops.
  if (count > out.room) [[unlikely]] {
    count = static_cast<std::uint32_t>(out.room);
    out.past_room = true;
  }
  out.room -= count;
  const std::span<const std::uint8_t> flushed{out.block + out.start, count};
  switch (out.check) {
    case OutputCheck::crc16:
      out.member_crc = out.crc_by_table ? crc16_update_table(out.member_crc, flushed)
                                        : crc16_update(out.member_crc, flushed);
      break;
    case OutputCheck::crc16_xmodem:
      out.member_crc = out.crc_by_table ? crc16_xmodem_update_table(out.member_crc, flushed)
                                        : crc16_xmodem_update(out.member_crc, flushed);
      break;
    case OutputCheck::sum16:
      out.member_crc = sum16_update(out.member_crc, flushed);
      break;
  }
  // Begins at the carried byte, so a pair split between two flushes is still found; this has to
  // run before that byte is replaced below.
  if (out.scan_disk_calls) out.disk_call_flags |= scan_for_disk_calls(out.block + out.start - 1, count + 1);
  const bool stop_here = out.past_room;
  if (count == 0) return stop_here ? FlushStatus::stopped : FlushStatus::more;
  out.block[out.start - 1] = out.block[out.start + count - 1];
  out.write = out.start;
  const std::uint8_t* bytes = out.block + out.start;
  switch (out.sink.kind) {
    case SinkKind::null:
      break;
    case SinkKind::memory:
      out.sink.captured->insert(out.sink.captured->end(), bytes, bytes + count);
      break;
    case SinkKind::callback:
      if (out.sink.write_fn(out.sink.user, bytes, count) != 0) {
        out.past_room = false;  // the sink stopped the member first
        return FlushStatus::stopped;
      }
      break;
    case SinkKind::file:
      if (sys_write(out.sink.handle, bytes, count) < count) {
        discard_target(out);
        out.past_room = false;
        return FlushStatus::stopped;
      }
      break;
  }
  return stop_here ? FlushStatus::stopped : FlushStatus::more;
}

void discard_sink_target(Sink& sink) {
  if (sink.handle >= 0) sys_close(sink.handle);
  sink.handle = -1;
  sys_delete(sink.target_path);
}

FlushStatus sink_write(Sink& sink, const std::uint8_t* bytes, std::uint32_t count) {
  switch (sink.kind) {
    case SinkKind::null:
      break;
    case SinkKind::memory:
      sink.captured->insert(sink.captured->end(), bytes, bytes + count);
      break;
    case SinkKind::callback:
      if (sink.write_fn(sink.user, bytes, count) != 0) return FlushStatus::stopped;
      break;
    case SinkKind::file:
      if (sys_write(sink.handle, bytes, count) < count) {
        discard_sink_target(sink);
        return FlushStatus::stopped;
      }
      break;
  }
  return FlushStatus::more;
}

// `write` must not be above the threshold on entry, or the unsigned difference wraps. With start
// 2, threshold 100, write 90 and n 25, 10 bytes fill the block, the flush brings `write` back to
// 2, and the other 15 leave it at 17.
FlushStatus store_in_pieces(OutputBuffer& out, std::uint32_t& write, const std::uint8_t* from, std::uint32_t n) {
  while (n) {
    const std::uint32_t k = std::min(n, out.threshold - write);
    std::memcpy(out.block + write, from, k);
    write += k;
    from += k;
    n -= k;
    if (write >= out.threshold && flush_at(out, write) == FlushStatus::stopped) return FlushStatus::stopped;
  }
  return FlushStatus::more;
}

unsigned scan_for_disk_calls(const std::uint8_t* b, std::uint32_t length) {
  unsigned flags = 0;
  std::uint32_t i = 0;
  while (length - i >= 2) {
    const void* hit = std::memchr(b + i, 0xCD, length - i);
    if (!hit) break;
    std::uint32_t at = static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(hit) - b);
    if (at == length - 1) break;  // seen again as the next block's carried byte
    std::uint32_t j = at + 1;
    // Counts the bytes from b[j] to the end, so r >= 2 guards b[j + 1] and r >= 3 guards b[j + 2].
    std::uint32_t r = length - j;
    unsigned candidate = 0;
    if (b[j] == 0x13) {
      if (!(r >= 3 && b[j + 1] == 0x80 && b[j + 2] == 0x6A)) candidate = DISK_CALL_BIOS;
    } else if (b[j] == 0x26) {
      candidate = DISK_CALL_DOS;
    }
    if (candidate && !(r >= 2 && b[j + 1] >= 0x60 && b[j + 1] <= 0x6F)) flags |= candidate;
    // Resumes right after the CD, not past the pair, so CD CD 13 is still caught at its second CD.
    i = j;
  }
  return flags;
}

}  // namespace quillex
