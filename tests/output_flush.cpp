// The output buffer driven in memory: flush boundaries, the carried byte,
// and the run-length stage of stored and packed members.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "archive/input.h"
#include "decode/decoders.h"
#include "encoders.h"
#include "output_block.h"
#include "output/crc16.h"
#include "output/output.h"
#include "test_bytes.h"

using namespace quillex;

namespace {

// An OutputBuffer over a block of exactly threshold + OUTPUT_SLACK bytes, so
// that the sanitizer sees any store past the end. The sink is memory unless
// a test points it elsewhere.
struct MemoryOutput {
  Bytes block;
  Bytes captured;
  OutputBuffer out;

  explicit MemoryOutput(std::uint32_t threshold) : block(threshold + OUTPUT_SLACK, 0xEE) {
    attach_output_block(out, block.data(), threshold);
    out.sink.kind = SinkKind::memory;
    out.sink.captured = &captured;
  }
  MemoryOutput(const MemoryOutput&) = delete;
  MemoryOutput& operator=(const MemoryOutput&) = delete;
};

// Every write request the sink receives, as one datagram each, so that the
// boundaries of the writes (and an empty write) can be seen afterwards.
struct WriteLog {
  int fds[2] = {-1, -1};
  WriteLog() {
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    int size = 4 << 20;
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  ~WriteLog() {
    close(fds[0]);
    close(fds[1]);
  }
  void attach(OutputBuffer& out) {
    out.sink.kind = SinkKind::file;
    out.sink.handle = fds[0];
    out.sink.target_path = "log";
  }
  // The writes made so far, in order.
  std::vector<Bytes> take() {
    std::vector<Bytes> writes;
    Bytes buffer(1 << 17);
    for (;;) {
      ssize_t got = recv(fds[1], buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (got < 0) break;
      writes.emplace_back(buffer.begin(), buffer.begin() + got);
    }
    return writes;
  }
};

std::vector<std::size_t> sizes_of(const std::vector<Bytes>& writes) {
  std::vector<std::size_t> sizes;
  for (const Bytes& w : writes) sizes.push_back(w.size());
  return sizes;
}

Bytes joined(const std::vector<Bytes>& writes) {
  Bytes all;
  for (const Bytes& w : writes) all.insert(all.end(), w.begin(), w.end());
  return all;
}

// Bytes without 0x90, so that they pass the run-length stage as they are.
Bytes filler(std::size_t n) {
  Bytes v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i % 0x80);
  return v;
}

// Runs one member through the decoder of `method` (2 or 3) as entry
// processing does: fresh CRC and run-length state, data start 2, the
// decoder, then the final flush.
void expand_member(MemoryOutput& m, int method, const Bytes& data) {
  auto in = std::make_unique<InputBuffer>();
  input_attach_memory(*in, data.data(), data.size());
  in->member_left = static_cast<std::uint32_t>(data.size());
  m.out.member_crc = 0;
  m.out.rle_escape = 0;
  reset_output(m.out, DATA_START);
  const DecodeStatus status =
      method == 2 ? copy_stored(*in, m.out, DecodePath::fast) : unpack(*in, m.out, DecodePath::fast);
  ASSERT_EQ(status, DecodeStatus::done);
  ASSERT_EQ(flush_output(m.out), FlushStatus::more);
}

TEST(OutputFlush, StoredMemberOfWholeBlocksMakesNoEmptyWrite) {
  for (std::uint32_t threshold : {SMALLEST_THRESHOLD, 64u}) {
    SCOPED_TRACE(threshold);
    const std::size_t block = threshold - DATA_START;
    for (std::size_t blocks : {std::size_t{1}, std::size_t{3}}) {
      const Bytes data = random_bytes(blocks * block, static_cast<unsigned>(blocks));
      MemoryOutput m(threshold);
      WriteLog log;
      log.attach(m.out);
      expand_member(m, 2, data);
      const std::vector<Bytes> writes = log.take();
      EXPECT_EQ(sizes_of(writes), std::vector<std::size_t>(blocks, block));
      EXPECT_EQ(joined(writes), data);
      EXPECT_EQ(m.out.member_crc, ref_crc16(data));
    }
    // One byte more: a last block of one byte.
    const Bytes data = random_bytes(2 * block + 1, 5);
    MemoryOutput m(threshold);
    WriteLog log;
    log.attach(m.out);
    expand_member(m, 2, data);
    const std::vector<Bytes> writes = log.take();
    EXPECT_EQ(sizes_of(writes), (std::vector<std::size_t>{block, block, 1}));
    EXPECT_EQ(joined(writes), data);
  }
}

TEST(OutputFlush, StoredMemberLeavesNothingForTheFinalFlush) {
  // The decoder itself flushes the last whole block; the final flush then
  // finds write == start and hands nothing to the sink.
  const std::size_t block = SMALLEST_THRESHOLD - DATA_START;
  const Bytes data = random_bytes(3 * block, 9);  // more than one input buffer
  MemoryOutput m(SMALLEST_THRESHOLD);
  auto in = std::make_unique<InputBuffer>();
  input_attach_memory(*in, data.data(), data.size());
  in->member_left = static_cast<std::uint32_t>(data.size());
  reset_output(m.out, DATA_START);
  ASSERT_EQ(copy_stored(*in, m.out, DecodePath::fast), DecodeStatus::done);
  EXPECT_EQ(m.out.write, m.out.start);
  EXPECT_EQ(m.captured, data);
  EXPECT_EQ(m.block[DATA_START - 1], data.back());  // the carried byte
  EXPECT_EQ(flush_output(m.out), FlushStatus::more);
  EXPECT_EQ(m.captured, data);
  EXPECT_EQ(m.out.member_crc, ref_crc16(data));
}

TEST(OutputFlush, RunCrossingTheThresholdIsWrittenWithTheBlock) {
  for (std::uint32_t threshold : {SMALLEST_THRESHOLD, 64u}) {
    SCOPED_TRACE(threshold);
    // 'C' lands one byte below the threshold; its run of 255 then stores 254
    // bytes in one step, 253 of them past the threshold.
    const Bytes head = filler(threshold - 4);
    const Bytes packed = head + Bytes{'C', 0x90, 0xFF, 'D'};
    MemoryOutput m(threshold);
    WriteLog log;
    log.attach(m.out);
    expand_member(m, 3, packed);
    const std::vector<Bytes> writes = log.take();
    EXPECT_EQ(sizes_of(writes), (std::vector<std::size_t>{threshold - DATA_START + 253, 1}));
    const Bytes expanded = head + Bytes(255, 'C') + Bytes{'D'};
    EXPECT_EQ(joined(writes), expanded);
    EXPECT_EQ(m.out.member_crc, ref_crc16(expanded));
  }
}

TEST(OutputFlush, RunRightAfterAFlushRepeatsTheCarriedByte) {
  for (std::uint32_t threshold : {SMALLEST_THRESHOLD, 64u}) {
    SCOPED_TRACE(threshold);
    // 'Z' fills the block exactly; the run that follows starts the next one.
    const Bytes head = filler(threshold - 3);
    const Bytes packed = head + Bytes{'Z', 0x90, 0x05, 'E'};
    MemoryOutput m(threshold);
    WriteLog log;
    log.attach(m.out);
    expand_member(m, 3, packed);
    const std::vector<Bytes> writes = log.take();
    ASSERT_EQ(sizes_of(writes), (std::vector<std::size_t>{threshold - DATA_START, 5}));
    EXPECT_EQ(writes[0].back(), 'Z');
    EXPECT_EQ(writes[1], (Bytes{'Z', 'Z', 'Z', 'Z', 'E'}));
  }
  // The same when the block was ended by a run rather than a literal.
  const std::uint32_t threshold = 64;
  const Bytes packed = filler(threshold - 10) + Bytes{'R', 0x90, 0x20, 0x90, 0x03, 'F'};
  MemoryOutput m(threshold);
  expand_member(m, 3, packed);
  EXPECT_EQ(m.captured, filler(threshold - 10) + Bytes(32 + 2, 'R') + Bytes{'F'});
}

TEST(OutputFlush, RunLengthStage) {
  const struct {
    const char* what;
    Bytes packed;
    Bytes expanded;
  } CASES[] = {
      {"a run of five", {0x41, 0x90, 0x05}, Bytes(5, 0x41)},
      {"a run at the start repeats the zero before the data", {0x90, 0x04}, Bytes(3, 0x00)},
      {"a literal 0x90 becomes the byte a run repeats", {0x90, 0x00, 0x90, 0x03}, Bytes(3, 0x90)},
      {"a count of one stands for nothing", {0x42, 0x90, 0x01}, {0x42}},
      {"a count of two", {0x44, 0x90, 0x02, 0x45}, {0x44, 0x44, 0x45}},
      {"the longest run", {0x43, 0x90, 0xFF}, Bytes(255, 0x43)},
      {"a count byte is never an escape", {0x41, 0x90, 0x90, 0x42}, Bytes(144, 0x41) + Bytes{0x42}},
      {"a literal 0x90 alone", {0x90, 0x00}, {0x90}},
      {"a trailing escape is dropped", {0x45, 0x46, 0x90}, {0x45, 0x46}},
      {"runs back to back", {0x47, 0x90, 0x03, 0x90, 0x04}, Bytes(6, 0x47)},
      {"no data at all", {}, {}},
  };
  for (const auto& c : CASES) {
    for (std::uint32_t threshold : {3u, 4u, 5u, 7u, SMALLEST_THRESHOLD}) {
      SCOPED_TRACE(std::string(c.what) + ", threshold " + std::to_string(threshold));
      MemoryOutput m(threshold);
      expand_member(m, 3, c.packed);
      EXPECT_EQ(m.captured, c.expanded);
      EXPECT_EQ(m.out.member_crc, ref_crc16(c.expanded));
    }
  }
}

TEST(OutputFlush, StoredMemberIsCopiedUnchanged) {
  Bytes data = {0x90, 0x05, 0x41, 0x90, 0x00, 0x90};
  data = data + random_bytes(40000, 4);
  for (std::uint32_t threshold : {5u, SMALLEST_THRESHOLD}) {
    MemoryOutput m(threshold);
    expand_member(m, 2, data);
    EXPECT_EQ(m.captured, data);
    EXPECT_EQ(m.out.member_crc, ref_crc16(data));
  }
}

TEST(OutputFlush, PackedRoundTripAtTheSmallestBlock) {
  // Long runs, runs of 0x90 and runs cut by every flush position.
  Bytes original;
  std::mt19937 gen(21);
  while (original.size() < 100000) {
    const std::uint8_t b = gen() % 4 == 0 ? 0x90 : static_cast<std::uint8_t>(gen());
    original.insert(original.end(), 1 + gen() % 600, b);
  }
  for (bool runs_of_escape : {false, true}) {
    RleOptions options;
    options.runs_of_escape = runs_of_escape;
    options.chain_long_runs = runs_of_escape;
    const Bytes packed = encode_packed(original, options);
    MemoryOutput m(SMALLEST_THRESHOLD);
    expand_member(m, 3, packed);
    EXPECT_EQ(m.captured, original);
    EXPECT_EQ(m.out.member_crc, ref_crc16(original));
  }
}

TEST(OutputFlush, NextMemberStartsFromAZeroCarriedByte) {
  // The first member ends inside an escape (the stage drops it; entry
  // processing clears the flag before the next member, which the whole-run
  // tests check). Its last byte must not leak into the next member's run.
  MemoryOutput m(16);
  expand_member(m, 3, {0x58, 0x90});
  EXPECT_EQ(m.captured, Bytes{0x58});
  EXPECT_EQ(m.out.rle_escape, 1);  // left set; entry processing clears it
  m.captured.clear();
  expand_member(m, 3, {0x90, 0x03, 0x05});
  EXPECT_EQ(m.captured, (Bytes{0x00, 0x00, 0x05}));
}

TEST(OutputFlush, EmptyFlushWritesNothing) {
  MemoryOutput m(SMALLEST_THRESHOLD);
  WriteLog log;
  log.attach(m.out);
  reset_output(m.out, DATA_START);
  EXPECT_EQ(flush_output(m.out), FlushStatus::more);
  EXPECT_EQ(flush_output(m.out), FlushStatus::more);
  EXPECT_TRUE(log.take().empty());
  EXPECT_EQ(m.out.member_crc, 0);
  EXPECT_EQ(m.block[DATA_START - 1], 0);
}

TEST(OutputFlush, ResetClearsTheCarriedByte) {
  MemoryOutput m(SMALLEST_THRESHOLD);
  reset_output(m.out, DATA_START);
  EXPECT_EQ(put_output_byte(m.out, 0x77), FlushStatus::more);
  EXPECT_EQ(flush_output(m.out), FlushStatus::more);
  EXPECT_EQ(m.block[DATA_START - 1], 0x77);
  reset_output(m.out, DATA_START);
  EXPECT_EQ(m.block[DATA_START - 1], 0);
  reset_output(m.out, LZW_DATA_START);
  EXPECT_EQ(m.out.start, LZW_DATA_START);
  EXPECT_EQ(m.out.write, LZW_DATA_START);
  EXPECT_EQ(m.block[LZW_DATA_START - 1], 0);
}

}  // namespace
