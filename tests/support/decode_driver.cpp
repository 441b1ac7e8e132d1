/*
 * Runs the program's read and expand loop on an archive held in memory and collects the members,
 * messages and exit code. The single-member form wraps its data in a one-member archive and takes
 * the same path. Messages go to a memory file in place of standard output and are read back once
 * the loop is over. A fatal exit ends the loop, yet the members gathered so far are still
 * returned.
 */
#include "decode_driver.h"

#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>

#include "archive/reader.h"
#include "decode/expand.h"
#include "encoders.h"
#include "entry/process.h"
#include "entry/context.h"

using namespace quillex;

namespace {

// The message channel goes to an anonymous file, read back after the run.
struct MessageCapture {
  int fd = memfd_create("quillex-messages", MFD_CLOEXEC);
  MessageCapture() {
    if (fd < 0) throw std::runtime_error("memfd_create");
  }
  ~MessageCapture() { close(fd); }
  std::string take() const {
    std::string text;
    char chunk[4096];
    // Writing left the file offset at the end, so without the rewind nothing would be read.
    lseek(fd, 0, SEEK_SET);
    for (ssize_t got; (got = read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(got));
    return text;
  }
};

}  // namespace

DecodedArchive decode_archive(std::span<const std::uint8_t> archive, const DecodeOptions& options) {
  SysEnv sys;
  MessageCapture capture;
  sys.stdout_fd = capture.fd;
  auto ctx = std::make_unique<RunContext>(sys);
  if (!options.password.empty()) {
    if (options.password.size() > PASSWORD_MAX) throw std::invalid_argument("password too long");
    ctx->opt.has_password = true;
    options.password.copy(ctx->opt.password, options.password.size());
  }
  // Exactly threshold + slack bytes, so the sanitizer sees any store past
  // the block's end.
  std::vector<std::uint8_t> block(options.threshold + OUTPUT_SLACK, 0xEE);
  OutputBuffer& out = ctx->out;
  attach_output_block(out, block.data(), options.threshold);
  out.sink.kind = SinkKind::memory;
  out.sink.target_path = "MEMORY";

  DecodedArchive result;
  start_memory_archive(*ctx, archive.data(), archive.size(), "MEMORY.ARC");
  try {
    while (next_member(*ctx)) {
      ArcEntryHeader& h = ctx->header;
      // Such a member gets no entry in the result, but its data must still be passed over to reach
      // the next header.
      if (!method_expandable(h.method)) {
        if (!skip_entry_data(ctx->in, ctx->arc.cursor)) throw std::runtime_error("cannot skip the member");
        continue;
      }
      DecodedMember& m = result.members.emplace_back();
      m.name = h.name;
      m.method = h.method;
      // Set anew for each member, since growing the vector can move the earlier ones.
      out.sink.captured = &m.bytes;
      m.verdict = expand_entry(*ctx);
      m.crc_ok = m.verdict && out.member_crc == h.crc;
    }
    flush_messages(ctx->msg);
    result.exit_code = ctx->state.exit_code;
  } catch (const FatalExit& e) {
    result.fatal = true;
    result.exit_code = e.code;
  }
  result.messages = capture.take();
  return result;
}

DecodedMember decode_member(std::uint8_t method, std::span<const std::uint8_t> data, std::uint16_t crc,
                            const DecodeOptions& options) {
  ArcMember member;
  member.name = "MEMBER.BIN";
  member.method = method;
  member.data.assign(data.begin(), data.end());
  // The run gets the same password. `crc` goes into the header as passed, so a wrong value shows
  // up as a false `crc_ok`.
  garble(member.data, options.password);
  member.crc = crc;
  DecodedArchive run = decode_archive(build_archive({member}), options);
  if (run.fatal) throw std::runtime_error("the run ended with code " + std::to_string(run.exit_code));
  if (run.members.size() != 1) throw std::runtime_error("the member was not expanded");
  return std::move(run.members[0]);
}

::testing::AssertionResult same_bytes(std::span<const std::uint8_t> actual, std::span<const std::uint8_t> expected) {
  // When one span is a prefix of the other, the index stops at the shorter length: sizes 3 and 5
  // report a difference at 3, with "(end)" for the shorter.
  std::size_t i = 0;
  while (i < actual.size() && i < expected.size() && actual[i] == expected[i]) ++i;
  if (i == actual.size() && i == expected.size()) return ::testing::AssertionSuccess();
  auto at = [](std::span<const std::uint8_t> v, std::size_t k) {
    return k < v.size() ? std::to_string(v[k]) : std::string("(end)");
  };
  return ::testing::AssertionFailure() << "sizes " << actual.size() << " and " << expected.size()
                                       << ", first difference at " << i << ": " << at(actual, i) << " instead of "
                                       << at(expected, i);
}
