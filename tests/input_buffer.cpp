// The archive read buffer at the byte level, driven from bytes in memory:
// when it reads, what each reader takes and counts, and which bytes the
// password de-garbling touches (exactly a member's compressed bytes, the
// password cycle starting at each member's first byte, whichever reader
// takes them and wherever the 30720-byte blocks fall).
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "encoders.h"
#include "harness.h"
#include "archive/input.h"
#include "archive/reader.h"
#include "entry/context.h"
#include "run/options.h"
#include "sys/sys.h"

using namespace quillex;

namespace {

constexpr std::size_t BLOCK = INPUT_BLOCK_SIZE;

// Bytes with no short period, so a shifted or repeated stretch shows.
std::vector<std::uint8_t> numbered_bytes(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> bytes(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::uint8_t& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return bytes;
}

// A run context whose archive is `file`, held in memory; the password (if
// any) is expanded into the run's store as the command line does it.
struct Bench {
  SysEnv env;
  std::unique_ptr<RunContext> ctx = std::make_unique<RunContext>(env);
  std::vector<std::uint8_t> file;
  InputBuffer& in = ctx->in;

  explicit Bench(std::vector<std::uint8_t> bytes, const char* password_upper = nullptr) : file(std::move(bytes)) {
    ctx->arc.path = "MEM.ARC";
    input_attach_memory(in, file.data(), file.size());
    if (password_upper) expand_password(*ctx, password_upper);
  }
  // How many bytes of the source have been read (or where it was sought to).
  std::size_t source_pos() const { return in.memory_pos; }
};

TEST(InputBuffer, RawReadsComeBlockByBlockAndTheEndStays) {
  Bench b(numbered_bytes(2 * BLOCK + 100, 1));
  EXPECT_EQ(b.source_pos(), 0u) << "attaching reads nothing";
  EXPECT_EQ(b.in.avail, 0);
  for (std::size_t i = 0; i < b.file.size(); ++i) {
    ASSERT_EQ(read_raw_byte(b.in), b.file[i]) << "byte " << i;
    // The first byte asked for triggers a read; each block is read once.
    ASSERT_EQ(b.source_pos(), std::min(b.file.size(), (i / BLOCK + 1) * BLOCK)) << "byte " << i;
    ASSERT_EQ(b.in.pos, i % BLOCK + 1);
  }
  EXPECT_EQ(b.in.avail, 0);
  for (int again = 0; again < 3; ++again) {
    EXPECT_EQ(read_raw_byte(b.in), INPUT_END);
    EXPECT_EQ(b.in.avail, -1);
    EXPECT_EQ(read_member_byte(b.in), INPUT_END) << "member_left is 0";
  }
  b.in.member_left = 5;
  EXPECT_EQ(read_member_byte(b.in), INPUT_END);
  EXPECT_EQ(b.in.member_left, 5u) << "the end of the file takes nothing off the member";
  EXPECT_EQ(b.in.avail, -1);
}

TEST(InputBuffer, EmptyFileReportsTheEndAtOnce) {
  Bench b({});
  EXPECT_EQ(read_raw_byte(b.in), INPUT_END);
  EXPECT_EQ(b.in.avail, -1);
  EXPECT_EQ(refill_input(b.in), -1);
  EXPECT_EQ(b.in.pos, 0u);
}

// The end of the file is not remembered: each request after it asks the
// file again, so bytes that appear later are read; a failed request is
// the end too.
TEST(InputBuffer, EveryRequestAfterTheEndAsksTheFileAgain) {
  TempDir dir = make_temp_dir();
  const std::string path = dir.path + "/GROWS.ARC";
  write_file(path, "ab");
  SysEnv env;
  auto ctx = std::make_unique<RunContext>(env);
  InputBuffer& in = ctx->in;
  int handle = -1;
  ASSERT_EQ(sys_open_read(path, handle), 0);
  input_attach_handle(in, handle);
  EXPECT_EQ(read_raw_byte(in), 'a');
  EXPECT_EQ(read_raw_byte(in), 'b');
  EXPECT_EQ(read_raw_byte(in), INPUT_END);
  EXPECT_EQ(read_raw_byte(in), INPUT_END);
  EXPECT_EQ(in.avail, -1);
  {
    std::ofstream(path, std::ios::binary | std::ios::app) << "c";
  }
  EXPECT_EQ(read_raw_byte(in), 'c');
  EXPECT_EQ(in.avail, 0);
  sys_close(handle);

  const int directory = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(directory, 0);
  input_attach_handle(in, directory);
  EXPECT_EQ(read_raw_byte(in), INPUT_END) << "reading a directory fails";
  EXPECT_EQ(in.avail, -1);
  sys_close(directory);
}

TEST(InputBuffer, MemberReadsStopAtTheMembersEndWithoutReading) {
  // A 60-byte file: a member read from an empty buffer, raw bytes, then
  // a member of 40 bytes at offset 10.
  Bench b(numbered_bytes(60, 2));
  b.in.member_left = 3;
  EXPECT_EQ(read_member_byte(b.in), b.file[0]) << "an empty buffer is filled first";
  EXPECT_EQ(b.in.member_left, 2u);
  EXPECT_EQ(b.in.avail, 59);
  for (int i = 1; i < 10; ++i) EXPECT_EQ(read_raw_byte(b.in), b.file[static_cast<std::size_t>(i)]);
  EXPECT_EQ(b.in.member_left, 2u) << "raw reads leave the member count alone";

  b.in.member_left = 40;
  for (std::size_t i = 10; i < 50; ++i) ASSERT_EQ(read_member_byte(b.in), b.file[i]);
  EXPECT_EQ(b.in.member_left, 0u);
  EXPECT_EQ(read_member_byte(b.in), INPUT_END);
  EXPECT_EQ(b.in.pos, 50u) << "the end of the member takes nothing";
  EXPECT_EQ(read_raw_byte(b.in), b.file[50]) << "the byte after the member is next";

  // With member_left 0 and the buffer emptied, nothing is read either.
  Bench fresh(numbered_bytes(60, 2));
  EXPECT_EQ(read_member_byte(fresh.in), INPUT_END);
  EXPECT_EQ(fresh.source_pos(), 0u);
  EXPECT_EQ(fresh.in.avail, 0);
}

TEST(InputBuffer, TakeMemberBytesNeedsBothTheBufferAndTheMember) {
  struct Case {
    const char* what;
    std::uint32_t member_left;
    std::uint32_t n;
    bool taken;
  };
  // The buffer holds 99 bytes from pos 1 when each case starts.
  const Case cases[] = {
      {"the whole member", 50, 50, true},
      {"one past the member", 50, 51, false},
      {"the whole buffer", 200, 99, true},
      {"one past the buffer", 200, 100, false},
      {"nothing", 7, 0, true},
  };
  for (const Case& c : cases) {
    Bench b(numbered_bytes(100, 3));
    ASSERT_EQ(read_raw_byte(b.in), b.file[0]);
    b.in.member_left = c.member_left;
    const bool got = take_member_bytes(b.in, c.n);
    EXPECT_EQ(got, c.taken) << c.what;
    const std::uint32_t moved = got ? c.n : 0;
    EXPECT_EQ(b.in.pos, 1 + moved) << c.what;
    EXPECT_EQ(b.in.avail, 99 - static_cast<std::int32_t>(moved)) << c.what;
    EXPECT_EQ(b.in.member_left, c.member_left - moved) << c.what;
  }
  // An empty or ended buffer offers nothing, and taking never reads.
  Bench b(numbered_bytes(10, 3));
  b.in.member_left = 10;
  EXPECT_FALSE(take_member_bytes(b.in, 1));
  EXPECT_EQ(b.source_pos(), 0u);
}

// How a test takes a member's bytes: each reader the decoders use.
enum class Reader {
  member_byte,   // read_member_byte, one at a time (stored, packed, old crunched)
  take_blocks,   // take_member_bytes by 5, read_member_byte when refused (dynamic LZW)
  direct,        // straight from data, counted off before each refill_input (squeezed)
  counted_raw,   // the first 18 bytes by counted raw reads (squeezed node table), then read_member_byte
};

// Takes the current member's bytes (in.member_left of them) with `reader`.
std::vector<std::uint8_t> take_member(RunContext& ctx, Reader reader) {
  InputBuffer& in = ctx.in;
  std::vector<std::uint8_t> got;
  auto one_at_a_time = [&] {
    for (int c; (c = read_member_byte(in)) != INPUT_END;) got.push_back(static_cast<std::uint8_t>(c));
  };
  switch (reader) {
    case Reader::member_byte:
      one_at_a_time();
      break;
    case Reader::take_blocks:
      for (;;) {
        if (take_member_bytes(in, 5)) {
          got.insert(got.end(), in.data + in.pos - 5, in.data + in.pos);
          continue;
        }
        const int c = read_member_byte(in);
        if (c == INPUT_END) break;
        got.push_back(static_cast<std::uint8_t>(c));
      }
      break;
    case Reader::direct:
      while (in.member_left > 0) {
        if (in.avail <= 0 && refill_input(in) < 0) break;
        const std::uint32_t n = std::min(static_cast<std::uint32_t>(in.avail), in.member_left);
        got.insert(got.end(), in.data + in.pos, in.data + in.pos + n);
        in.pos += n;
        in.avail -= static_cast<std::int32_t>(n);
        in.member_left -= n;
      }
      break;
    case Reader::counted_raw: {
      std::uint8_t table[18];
      const int n = static_cast<int>(std::min<std::uint32_t>(18, in.member_left));
      if (!read_raw_bytes(ctx.in, table, n, true)) throw std::runtime_error("the archive ended");
      got.assign(table, table + n);
      one_at_a_time();
      break;
    }
  }
  return got;
}

std::string expanded_store(const std::string& password) {
  SysEnv env;
  auto ctx = std::make_unique<RunContext>(env);
  expand_password(*ctx, password.c_str());
  return ctx->opt.password;
}

TEST(InputBuffer, PasswordStoreHoldsThePasswordWholeTimes) {
  EXPECT_EQ(expanded_store("ABC").size(), 63u);
  EXPECT_EQ(expanded_store("OPENSESAME").size(), 60u);
  EXPECT_EQ(expanded_store("K").size(), 63u);
  EXPECT_EQ(expanded_store(std::string(40, 'P')).size(), 40u);
  EXPECT_EQ(expanded_store(std::string(64, 'Q')).size(), 64u);
}

struct GarbleCase {
  const char* what;
  std::string password;  // upper case, as the command line leaves it
  std::size_t start;     // the member's first data byte in the file
  std::size_t size;      // its compressed size
  std::size_t file_size;
};

// Each case puts one garbled member into a file of numbered bytes, reads
// up to it raw (header bytes), takes it with every reader, and then reads
// the rest raw: the member must come out as its plain bytes, every other
// byte exactly as it is in the file.
TEST(InputBuffer, DegarblingCoversExactlyTheMembersBytes) {
  const GarbleCase cases[] = {
      {"member inside the first block, a header after it", "OPENSESAME", 29, 100, 400},
      {"member across the block boundary", "OPENSESAME", BLOCK - 720, 2000, BLOCK + 2000},
      {"member over several blocks", "ABC", 29, 70000, 70100},
      {"member starting on the boundary", "ABC", BLOCK, 50, BLOCK + 80},
      {"member ending on the boundary", "ABC", BLOCK - 100, 100, BLOCK + 29},
      {"node table across the boundary", "OPENSESAME", BLOCK - 5, 300, BLOCK + 400},
      {"member ending with the file", "XY", 29, 5000, 5029},
      {"member of one byte", "OPENSESAME", 29, 1, 60},
      {"one-letter password", "K", 29, 300, 400},
      {"40 characters, stored once", std::string("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ!#$%"), BLOCK - 10, 200, BLOCK + 300},
      {"64 characters, stored once", std::string(32, 'M') + std::string(32, 'N'), BLOCK - 10, 200, BLOCK + 300},
  };
  for (const GarbleCase& c : cases) {
    const std::vector<std::uint8_t> plain = numbered_bytes(c.size, static_cast<std::uint32_t>(c.start + c.size));
    std::vector<std::uint8_t> garbled = plain;
    garble(garbled, c.password);
    std::vector<std::uint8_t> file = numbered_bytes(c.file_size, 7);
    std::copy(garbled.begin(), garbled.end(), file.begin() + static_cast<std::ptrdiff_t>(c.start));

    for (Reader reader : {Reader::member_byte, Reader::take_blocks, Reader::direct, Reader::counted_raw}) {
      SCOPED_TRACE(std::string(c.what) + ", reader " + std::to_string(static_cast<int>(reader)));
      Bench b(file, c.password.c_str());
      for (std::size_t i = 0; i < c.start; ++i) ASSERT_EQ(read_raw_byte(b.in), file[i]) << "header byte " << i;
      // What entry processing does at a member's start.
      b.in.member_left = static_cast<std::uint32_t>(c.size);
      start_garble(b.in, b.ctx->opt.password);
      EXPECT_EQ(take_member(*b.ctx, reader), plain);
      EXPECT_EQ(b.in.member_left, 0u);
      stop_garble(b.in);
      for (std::size_t i = c.start + c.size; i < file.size(); ++i) ASSERT_EQ(read_raw_byte(b.in), file[i]) << "byte " << i;
      EXPECT_EQ(read_raw_byte(b.in), INPUT_END);
    }
  }
}

// The cursor's life: each member's cycle starts at the password's first
// byte, a member abandoned half-way leaves the bytes after it alone, and a
// member passed over is never touched.
TEST(InputBuffer, EachMemberStartsThePasswordAfresh) {
  const std::string password = "OPENSESAME";
  struct Part {
    std::size_t size;
    bool garbled;  // expanded (de-garbled) or only passed over
    std::size_t read;  // bytes of it the reader takes before stopping
  };
  // Header (29) + member, three times; the second member crosses the block
  // boundary and is abandoned after 7 bytes, the third is passed over.
  const Part parts[] = {{1003, true, 1003}, {BLOCK, true, 7}, {500, false, 0}, {77, true, 77}};
  std::vector<std::uint8_t> file;
  std::vector<std::vector<std::uint8_t>> plains;
  std::vector<std::size_t> starts;
  for (std::size_t k = 0; k < std::size(parts); ++k) {
    const std::vector<std::uint8_t> header = numbered_bytes(29, static_cast<std::uint32_t>(100 + k));
    file.insert(file.end(), header.begin(), header.end());
    starts.push_back(file.size());
    plains.push_back(numbered_bytes(parts[k].size, static_cast<std::uint32_t>(200 + k)));
    std::vector<std::uint8_t> data = plains.back();
    if (parts[k].garbled) garble(data, password);
    file.insert(file.end(), data.begin(), data.end());
  }
  Bench b(file, password.c_str());
  std::size_t at = 0;  // file position of the next raw byte
  for (std::size_t k = 0; k < std::size(parts); ++k) {
    SCOPED_TRACE("member " + std::to_string(k));
    for (; at < starts[k]; ++at) ASSERT_EQ(read_raw_byte(b.in), file[at]) << "header byte " << at;
    b.in.member_left = static_cast<std::uint32_t>(parts[k].size);
    if (parts[k].garbled) start_garble(b.in, b.ctx->opt.password);
    for (std::size_t j = 0; j < parts[k].read; ++j) ASSERT_EQ(read_member_byte(b.in), plains[k][j]) << "member byte " << j;
    stop_garble(b.in);
    at += parts[k].read;
    // What is left of the member is passed over by its bytes, raw: in the
    // buffer the abandoned member's bytes are already de-garbled, past the
    // refill they are not, and the test does not look at them.
    for (; at < starts[k] + parts[k].size; ++at) {
      const int c = read_raw_byte(b.in);
      if (!parts[k].garbled) {
        ASSERT_EQ(c, file[at]) << "passed-over byte " << at;
      }
    }
  }
  EXPECT_EQ(read_raw_byte(b.in), INPUT_END);
}

TEST(InputBuffer, NothingIsDegarbledWhileTheCursorIsOff) {
  std::vector<std::uint8_t> file = numbered_bytes(BLOCK + 10, 9);
  Bench b(file, "OPENSESAME");
  b.in.member_left = static_cast<std::uint32_t>(file.size());
  for (std::size_t i = 0; i < file.size(); ++i) ASSERT_EQ(read_member_byte(b.in), file[i]);
  // Switched on and off again before any byte of the next member is taken.
  Bench c(file, "OPENSESAME");
  ASSERT_EQ(read_raw_byte(c.in), file[0]);
  c.in.member_left = 0;
  start_garble(c.in, c.ctx->opt.password);
  stop_garble(c.in);
  for (std::size_t i = 1; i < file.size(); ++i) ASSERT_EQ(read_raw_byte(c.in), file[i]);
}

}  // namespace
