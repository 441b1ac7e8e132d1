// The bodies of the fuzz targets. They are header-only so that the libFuzzer
// programs of this directory and the replay of fuzz/regressions/ in the test
// suite run exactly the same code, with or without libFuzzer.
//
// Each target takes one input and returns nullptr when every check held, or
// the text of the check that failed. Memory faults and undefined behaviour
// are left to the sanitizers of the build.
//
// Decoder targets: the input is 5 option bytes followed by member data.
//   [0] method: an index into the target's methods
//   [1] password: 0 none, otherwise a password of 1 + [1] % 8 letters
//   [2] flush threshold: one of the output block sizes the program can get
//       (896 + 128 * ([2] % 25) paragraphs)
//   [3] bytes after the member: the member's compressed size leaves the
//       last [3] % 64 data bytes outside it (they stand for the next header)
//   [4] 0: the member starts at the file's first byte; otherwise it starts
//       [4] bytes before the end of the first input block, so that its data
//       straddles a refill
// The member is expanded through expand_entry, the program's own path with
// its InputBuffer, OutputBuffer and de-garbling, into a memory sink. It is
// expanded twice: as given with the password and the chosen threshold, and
// de-garbled beforehand without a password and with the largest threshold.
// Both must give the same bytes, CRC and ending: neither the place of the
// flushes nor the de-garbling may change what comes out.
//
// Whole-run target: the input is 1 option byte followed by an archive file.
// The archive is listed, tested, extracted into a target directory and shown
// on the console by run_main in-process, with a keyboard that has ended;
// no file may appear outside the target directory, the archive must stay as
// it was, every exit code must be one of 0 to 8, and no descriptor may leak.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "archive/format.h"
#include "archive/input.h"
#include "entry/process.h"
#include "output/crc16.h"
#include "output/output.h"
#include "entry/context.h"
#include "run/driver.h"
#include "output/messages.h"
#include "run/options.h"
#include "quillex.h"

namespace fuzz {

inline constexpr std::size_t OPTION_BYTES = 5;
inline constexpr std::uint32_t LARGEST_THRESHOLD = (896 + 128 * 24) * 16;

struct Expansion {
  std::vector<std::uint8_t> bytes;
  std::uint16_t crc = 0;
  int fatal_code = 0;          // the FatalExit that ended the member, or 0
  bool verdict = false;        // expand_entry reached a CRC verdict
  const char* failure = nullptr;
};

struct MemberLayout {
  std::uint8_t method = METHOD_STORED;
  std::vector<std::uint8_t> file;   // filler, member data, bytes after it
  std::size_t member_at = 0;
  std::uint32_t compressed_size = 0;
  std::string password;             // empty: none
  std::uint32_t threshold = 0;
};

inline std::string password_from(std::uint8_t choice) {
  if (choice == 0) return {};
  static constexpr char LETTERS[] = "OPENSESAMESECRETQUILL";
  const std::size_t length = 1 + choice % 8;
  const std::size_t from = (choice >> 3) % (sizeof LETTERS - 1 - 8);
  return std::string(LETTERS + from, length);
}

// Splits the input into its options and the member file.
inline bool layout_member(const std::uint8_t* data, std::size_t size, const std::uint8_t* methods, std::size_t method_count,
                          MemberLayout& m) {
  if (size < OPTION_BYTES) return false;
  m.method = methods[data[0] % method_count];
  m.password = password_from(data[1]);
  m.threshold = static_cast<std::uint32_t>((896 + 128 * (data[2] % 25)) * 16);
  const std::span<const std::uint8_t> member(data + OPTION_BYTES, size - OPTION_BYTES);
  const std::size_t after = std::min<std::size_t>(data[3] % 64, member.size());
  m.member_at = data[4] == 0 ? 0 : INPUT_BLOCK_SIZE - data[4];
  m.file.assign(m.member_at, ARC_MARKER);
  m.file.insert(m.file.end(), member.begin(), member.end());
  m.compressed_size = static_cast<std::uint32_t>(member.size() - after);
  return true;
}

// Garbling is its own inverse: XOR the member's bytes with the password.
inline void degarble_copy(std::vector<std::uint8_t>& file, std::size_t at, std::uint32_t size, const std::string& password) {
  if (password.empty()) return;
  std::string upper = password;
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  for (std::uint32_t j = 0; j < size; ++j) file[at + j] ^= static_cast<std::uint8_t>(upper[j % upper.size()]);
}

inline Expansion expand_member(const MemberLayout& m, const std::vector<std::uint8_t>& file, const std::string& password,
                               std::uint32_t threshold) {
  Expansion result;
  SysEnv sys;
  auto ctx = std::make_unique<RunContext>(sys);
  use_null_channel(ctx->msg);
  ctx->msg.console.discard = true;
  auto block = std::make_unique<std::uint8_t[]>(threshold + OUTPUT_SLACK);
  OutputBuffer& out = ctx->out;
  attach_output_block(out, block.get(), threshold);
  out.sink.kind = SinkKind::memory;
  out.sink.captured = &result.bytes;
  out.sink.target_path = "FUZZ.BIN";

  InputBuffer& in = ctx->in;
  start_memory_archive(*ctx, file.data(), file.size(), "FUZZ.ARC");
  // The header reader leaves the input at the member's first byte.
  for (std::size_t i = 0; i < m.member_at; ++i) (void)read_raw_byte(in);
  ctx->arc.cursor.next_header_pos = m.member_at + m.compressed_size;
  ArcEntryHeader& h = ctx->header;
  std::strcpy(h.name, "FUZZ.BIN");
  h.method = m.method;
  h.compressed_size = m.compressed_size;
  h.expanded_size = 0;
  h.crc = 0;
  if (!password.empty()) expand_password(*ctx, password.c_str());

  try {
    result.verdict = expand_entry(*ctx);
  } catch (const FatalExit& ending) {
    result.fatal_code = ending.code;
  }
  result.crc = out.member_crc;

  if (out.threshold != threshold) result.failure = "the flush threshold was not restored";
  else if (in.garble_on && result.fatal_code == 0) result.failure = "de-garbling left on after the member";
  else if (in.avail >= 0 && in.pos + static_cast<std::uint32_t>(in.avail) > INPUT_BLOCK_SIZE) result.failure = "input position past the block";
  else if (in.member_left > m.compressed_size) result.failure = "member_left grew";
  else if (out.write < out.start || out.write > threshold + OUTPUT_SLACK) result.failure = "output write position out of the block";
  else if (result.fatal_code != 0 && result.fatal_code != EXIT_BAD_ARCHIVE && result.fatal_code != EXIT_TABLE_OVERFLOW)
    result.failure = "unexpected fatal ending";
  else if (in.avail >= 0) {
    // Every decoder stays within the member's bytes.
    const std::size_t consumed = in.memory_pos - static_cast<std::size_t>(in.avail);
    if (consumed > m.member_at + m.compressed_size) result.failure = "read past the member's data";
  }
  return result;
}

inline const char* run_decoder(const std::uint8_t* data, std::size_t size, const std::uint8_t* methods, std::size_t method_count) {
  MemberLayout m;
  if (!layout_member(data, size, methods, method_count, m)) return nullptr;
  const Expansion first = expand_member(m, m.file, m.password, m.threshold);
  if (first.failure) return first.failure;
  std::vector<std::uint8_t> plain = m.file;
  degarble_copy(plain, m.member_at, m.compressed_size, m.password);
  const Expansion second = expand_member(m, plain, std::string(), LARGEST_THRESHOLD);
  if (second.failure) return second.failure;
  if (first.fatal_code != second.fatal_code || first.verdict != second.verdict) return "the ending depends on threshold or password";
  if (first.fatal_code != 0) return nullptr;
  if (first.bytes != second.bytes) return "the expanded bytes depend on threshold or password";
  if (first.crc != second.crc) return "the CRC depends on threshold or password";
  if (first.crc != crc16_update_table(0, first.bytes)) return "the CRC differs from the CRC of the expanded bytes";
  return nullptr;
}

inline const char* fuzz_squeezed(const std::uint8_t* data, std::size_t size) {
  static constexpr std::uint8_t METHODS[] = {METHOD_SQUEEZED};
  return run_decoder(data, size, METHODS, 1);
}
inline const char* fuzz_old_crunched(const std::uint8_t* data, std::size_t size) {
  static constexpr std::uint8_t METHODS[] = {METHOD_OLD_CRUNCHED, METHOD_OLD_CRUNCHED_RLE};
  return run_decoder(data, size, METHODS, 2);
}
inline const char* fuzz_lzw(const std::uint8_t* data, std::size_t size) {
  static constexpr std::uint8_t METHODS[] = {METHOD_CRUNCHED, METHOD_SQUASHED};
  return run_decoder(data, size, METHODS, 2);
}
inline const char* fuzz_packed(const std::uint8_t* data, std::size_t size) {
  static constexpr std::uint8_t METHODS[] = {METHOD_STORED, METHOD_PACKED};
  return run_decoder(data, size, METHODS, 2);
}

// ---- The whole run ----

// Where the runs happen: a directory made once per process, holding the
// archive, the target directory "out" and nothing else.
struct RunPlace {
  std::string root;
  std::string archive;
  std::string target;
  int null_fd = -1;
};

inline RunPlace& run_place() {
  // Never destroyed: the removal at exit still needs its path.
  static RunPlace* place = [] {
    auto* p = new RunPlace;
    std::string base = "/dev/shm";
    if (access(base.c_str(), W_OK) != 0) {
      const char* tmp = std::getenv("TMPDIR");
      base = tmp && *tmp ? tmp : "/tmp";
    }
    std::string pattern = base + "/quillex-fuzz.XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back(0);
    if (!mkdtemp(name.data())) {
      std::perror("mkdtemp");
      std::abort();
    }
    p->root = name.data();
    p->archive = p->root + "/FUZZ.ARC";
    p->target = p->root + "/out";
    p->null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(run_place().root, ignored);
    });
    return p;
  }();
  return *place;
}

inline int lowest_free_descriptor() {
  int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) close(fd);
  return fd;
}

inline int run_once(const RunPlace& place, std::vector<std::string> args) {
  SysEnv sys;
  sys.stdout_fd = place.null_fd;
  sys.stdin_fd = place.null_fd;   // the keyboard has ended: every key read reports the end
  args.insert(args.begin(), "quillex");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return run_main(sys, static_cast<int>(args.size()), argv.data());
}

inline const char* fuzz_whole_run(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return nullptr;
  RunPlace& place = run_place();
  const std::uint8_t choice = data[0];
  const std::vector<std::uint8_t> archive(data + 1, data + size);
  std::error_code ec;
  std::filesystem::remove_all(place.target, ec);
  std::filesystem::create_directory(place.target, ec);
  if (ec) return "cannot prepare the target directory";
  {
    FILE* f = std::fopen(place.archive.c_str(), "wb");
    if (!f) return "cannot write the archive";
    if (!archive.empty()) std::fwrite(archive.data(), 1, archive.size(), f);
    std::fclose(f);
  }
  const std::string password = (choice & 0x04) ? "GSECRET" : "";
  static const char* const EXTRACT[] = {"-R", "-X", "-N", "-RB"};
  const std::vector<std::vector<std::string>> runs = {
      {(choice & 0x01) ? "-VV" : "-V", place.archive},
      {"-T" + password, place.archive},
      {EXTRACT[(choice >> 3) & 3] + password, place.archive, place.target + "/"},
      // The same again: every member now meets an existing file.
      {EXTRACT[(choice >> 3) & 3] + password, place.archive, place.target + "/"},
      {(choice & 0x02) ? "-CM" : "-C", place.archive},
  };
  const int free_before = lowest_free_descriptor();
  for (const auto& run : runs) {
    const int code = run_once(place, run);
    if (code < 0 || code > 8) return "exit code outside 0 to 8";
  }
  if (lowest_free_descriptor() != free_before) return "a descriptor was left open";

  // Nothing but the archive and the target directory's own files.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(place.root, ec)) {
    const std::string path = entry.path().string();
    if (path == place.archive || path == place.target) continue;
    if (entry.path().parent_path().string() != place.target) return "a file appeared outside the target directory";
    if (!entry.is_regular_file()) return "something other than a regular file in the target directory";
  }
  if (ec) return "cannot list the run directory";
  FILE* f = std::fopen(place.archive.c_str(), "rb");
  if (!f) return "the archive disappeared";
  std::vector<std::uint8_t> after(archive.size() + 1);
  const std::size_t got = std::fread(after.data(), 1, after.size(), f);
  std::fclose(f);
  after.resize(got);
  if (after != archive) return "the archive was changed";
  return nullptr;
}

// ---- The C library ----
//
// Library target: the input is 1 option byte followed by an archive.
//   bits 0-3: password: 0 none, otherwise password_from(option)
//   bit 4:    every other member is passed over without qx_extract
//   bit 5:    the write callback stops each member after its first block
// The archive is read from memory with qx_open_memory, qx_next and
// qx_extract until the end. Checks: every status is one the interface
// names for its call; after QX_END or an error qx_next keeps returning it;
// a member that expands without a stop delivers bytes whose CRC decides
// between QX_OK and QX_ERR_CRC; no block is larger than the output block;
// the damage count never falls.

struct LibrarySink {
  std::vector<std::uint8_t> bytes;
  bool stop_after_first = false;
  std::size_t largest_block = 0;
};

inline int library_sink_write(void* user, const void* data, std::size_t size) {
  auto* sink = static_cast<LibrarySink*>(user);
  const auto* b = static_cast<const std::uint8_t*>(data);
  sink->bytes.insert(sink->bytes.end(), b, b + size);
  if (size > sink->largest_block) sink->largest_block = size;
  return sink->stop_after_first ? 1 : 0;
}

inline const char* fuzz_library(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return nullptr;
  const std::uint8_t choice = data[0];
  const std::string password = (choice & 0x0F) ? password_from(choice & 0x0F) : std::string();
  qx_archive* a = nullptr;
  if (qx_open_memory(data + 1, size - 1, password.empty() ? nullptr : password.c_str(), &a) != QX_OK)
    return "qx_open_memory failed on a readable archive";
  const char* failure = nullptr;
  qx_entry entry;
  unsigned damage = 0;
  int status;
  for (unsigned index = 0; (status = qx_next(a, &entry)) == QX_OK; ++index) {
    if (qx_damage_count(a) < damage) failure = "the damage count fell";
    damage = qx_damage_count(a);
    if (std::memchr(entry.name, 0, sizeof entry.name) == nullptr) failure = "a name without its zero";
    if ((choice & 0x10) && index % 2 == 1) continue;
    LibrarySink sink;
    sink.stop_after_first = (choice & 0x20) != 0;
    const int extracted = qx_extract(a, library_sink_write, &sink);
    if (sink.largest_block > (3968 * 16) + OUTPUT_SLACK) failure = "a block larger than the output block";
    switch (extracted) {
      case QX_OK:
      case QX_ERR_CRC:
        if ((crc16_update_table(0, sink.bytes) == entry.crc) != (extracted == QX_OK))
          failure = "the CRC verdict differs from the CRC of the delivered bytes";
        break;
      case QX_ERR_STOPPED:
        if (!sink.stop_after_first) failure = "stopped without the callback asking";
        break;
      case QX_ERR_METHOD:
      case QX_ERR_DATA:
      case QX_ERR_TABLE:
        break;
      default:
        failure = "qx_extract returned a status it may not";
    }
    if (qx_extract(a, library_sink_write, &sink) != QX_ERR_ARG) failure = "a member expanded twice";
    if (failure) break;
  }
  if (!failure) {
    if (status != QX_END && status != QX_ERR_DATA && status != QX_ERR_TABLE)
      failure = "qx_next returned a status it may not";
    else if (qx_next(a, &entry) != status)
      failure = "qx_next did not keep its final status";
  }
  qx_close(a);
  return failure;
}

}  // namespace fuzz
