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
//       last [3] % 64 data bytes outside it (they stand for the next header);
//       bit 7: the fast paths take the member whatever its size
//       (ExpandOptions::fast_paths_for_short_members)
//   [4] 0: the member starts at the file's first byte; otherwise it starts
//       [4] bytes before the end of the first input block, so that its data
//       straddles a refill
// The member is expanded through expand_member, with the program's
// InputBuffer reading from memory, de-garbling and an OutputBuffer whose
// sink records every flush. It is expanded three times: as given with the
// password and the chosen threshold, once by the fast paths and once by the
// reference paths, which must agree on everything (bytes, CRC, the size of
// every flush, the status, where the input was left, the pending escape);
// then de-garbled beforehand without a password and with another (small)
// threshold, which must give the same bytes, CRC and ending: neither the
// place of the flushes nor the de-garbling may change what comes out.
//
// The input buffer, the work area and the output blocks are made once and
// reused between inputs; before each expansion only the work area's string
// tables are zeroed, as a new run has them (the one part damaged data can
// read before writing).
//
// Family decoder targets (crushed, trimmed, distilled, compress, crunch1,
// crunch2, crlzh): the same 5 option bytes and two more before the member data:
//   [5] the LZW width given outside the data: 9 + [5] % 8; bit 7: output
//       past the original size is cut (ArcFS) rather than too long
//   [6] the original size: 0 for 16 times the member's bytes (the sink's
//       own limit), otherwise the member's bytes times [6] / 8
// The same expansions, but the reference one only for the codecs with a
// fast path (distilled and the LZW), and where the input was left is not
// compared. Their output must never pass the
// original size, and end at it exactly when they say too_long.
// The CP/M codecs (crunch1: Crunch v1; crunch2: Crunch v2; crlzh: CrLZH v1
// and v2) take their sum as the check, and when [6] is 0 and [5] has bit 6
// set no recorded size, as their readers ask for them (bounded by
// UNSIZED_OUTPUT_LIMIT); Crunch v1's and v2's two paths must also leave the
// input at the same place when they end at their end code (done: where
// their trailing sum is read); stopped at their size, they may have decoded
// past it by different amounts, and what they left is not compared.
//
// The whole-run target lies in run_target.h: it alone links the program's
// terminal, so that the decoder and library targets are built from the
// library's objects only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "archive/catalogue.h"
#include "archive/codecs.h"
#include "archive/family_format.h"
#include "archive/format.h"
#include "archive/input.h"
#include "archive/password.h"
#include "decode/expand.h"
#include "decode/verified.h"
#include "output/crc16.h"
#include "output/output.h"
#include "quillex.h"

using namespace quillex;

namespace fuzz {

inline constexpr std::size_t OPTION_BYTES = 5;
inline constexpr std::size_t FAMILY_OPTION_BYTES = 7;
inline constexpr unsigned THRESHOLD_CHOICES = 25;

// The threshold of the check expansion: another one than the input chose,
// and a small one, since damaged data runs to its first flush before the
// sink can stop it.
inline constexpr unsigned other_threshold_choice(unsigned choice) { return choice == 0 ? 1 : 0; }

inline constexpr std::uint32_t threshold_of(unsigned choice) { return (896 + 128 * choice) * 16; }

// The harness's own loops over every byte (de-garbling a copy, recording
// and comparing flushes) are left out of the coverage instrumentation: they
// say nothing about the decoders, and a traced comparison per byte made
// them a tenth of every execution.
#if defined(__clang__)
#define FUZZ_UNTRACED __attribute__((no_sanitize("coverage")))
#else
#define FUZZ_UNTRACED
#endif

struct MemberLayout {
  std::uint8_t method = METHOD_STORED;
  std::vector<std::uint8_t> file;   // filler, member data, bytes after it
  std::size_t member_at = 0;
  std::uint32_t compressed_size = 0;
  std::string password;             // empty: none
  unsigned threshold_choice = 0;
  bool family = false;              // expanded by the MemberCodec form, with `codec`
  MemberCodec codec;
  bool short_fast = false;          // ExpandOptions::fast_paths_for_short_members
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
                          MemberLayout& m, std::size_t option_bytes = OPTION_BYTES) {
  if (size < option_bytes) return false;
  m.method = methods[data[0] % method_count];
  m.password = password_from(data[1]);
  m.threshold_choice = data[2] % THRESHOLD_CHOICES;
  const std::span<const std::uint8_t> member(data + option_bytes, size - option_bytes);
  const std::size_t after = std::min<std::size_t>(data[3] % 64, member.size());
  m.short_fast = (data[3] & 0x80) != 0;
  m.member_at = data[4] == 0 ? 0 : INPUT_BLOCK_SIZE - data[4];
  m.file.assign(m.member_at, ARC_MARKER);
  m.file.insert(m.file.end(), member.begin(), member.end());
  m.compressed_size = static_cast<std::uint32_t>(member.size() - after);
  return true;
}

// Garbling is its own inverse: XOR the member's bytes with the password.
FUZZ_UNTRACED inline void degarble_copy(std::vector<std::uint8_t>& file, std::size_t at, std::uint32_t size,
                                        const std::string& password) {
  if (password.empty()) return;
  std::uint8_t* p = file.data() + at;
  const std::size_t n = password.size();
  for (std::size_t from = 0; from < n; ++from) {
    const auto key = static_cast<std::uint8_t>(password[from]);
    for (std::size_t j = from; j < size; j += n) p[j] ^= key;
  }
}

// The password as the program holds it: repeated whole, zero-terminated.
inline std::string repeated_password(const std::string& password) {
  std::string repeated;
  do repeated += password;
  while (repeated.size() + password.size() < PASSWORD_MAX);
  return repeated;
}

// Everything one expansion leaves that the two paths must agree on.
struct Expansion {
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint32_t> flushes;   // the size of each block handed to the sink
  DecodeStatus status = DecodeStatus::done;
  std::uint16_t crc = 0;
  std::uint32_t in_pos = 0;
  std::int32_t in_avail = 0;
  std::uint32_t member_left = 0;
  std::size_t memory_pos = 0;
  std::uint32_t write = 0;
  std::uint8_t rle_escape = 0;
  std::size_t limit = 0;     // the expanded bytes the sink takes before it stops the member
  bool capped = false;       // the sink stopped the member at the limit
  const char* failure = nullptr;
};

// Damaged dictionary data can expand thousands of times over (every code a
// walk of thousands of bytes), so that one input of 256 KiB would take
// minutes. The sink stops a member at the first flush past this many
// expanded bytes, which sizes the work to the input (well-formed members
// of the fuzzers' kind expand less; a small input still runs to its first
// flush, a whole block).
inline std::size_t expansion_limit(std::size_t input_size) { return 16 * input_size; }

// Made once per process and reused by every input, so that an input costs
// no allocation and touches no fresh page: the work area, the output
// blocks, the member's file and the three expansions keep their storage.
struct Workspace {
  InputBuffer in;
  WorkArea work;
  std::unique_ptr<std::uint8_t[]> blocks[THRESHOLD_CHOICES];  // each exactly threshold + OUTPUT_SLACK bytes
  MemberLayout layout;
  std::vector<std::uint8_t> plain;   // the member de-garbled beforehand
  Expansion fast, reference, second;
};

inline Workspace& workspace() {
  static Workspace* w = new Workspace;  // never destroyed: the work area is large and lives for the process
  return *w;
}

FUZZ_UNTRACED inline int record_flush(void* user, const void* data, std::size_t size) {
  Expansion& e = *static_cast<Expansion*>(user);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  e.bytes.insert(e.bytes.end(), bytes, bytes + size);
  e.flushes.push_back(static_cast<std::uint32_t>(size));
  if (e.bytes.size() <= e.limit) return 0;
  e.capped = true;
  return 1;
}

// The bytes of a squeezed member's node count and node table (0 for other
// methods): count bytes inside the member are de-garbled, those past it are not.
inline std::size_t squeeze_tree_size(const MemberLayout& m, const std::vector<std::uint8_t>& file, const std::string& password) {
  if (m.method != METHOD_SQUEEZED) return 0;
  std::uint8_t count[2] = {};
  for (std::size_t j = 0; j < 2; ++j) {
    if (m.member_at + j >= file.size()) return 2;
    count[j] = file[m.member_at + j];
    if (!password.empty() && j < m.compressed_size) count[j] ^= static_cast<std::uint8_t>(password[j % password.size()]);
  }
  const unsigned nodes = count[0] | count[1] << 8;
  return nodes > SQUEEZE_MAX_NODES ? 2 : 2 + 4 * std::size_t{nodes};
}

// The most a family member may expand to.
inline std::size_t output_bound(const MemberCodec& codec) {
  return codec.size_known ? codec.original_size : UNSIZED_OUTPUT_LIMIT;
}

// One expansion of the member in `file` (laid out as m says) through
// expand_member, by the fast paths or the reference paths, into `result`
// (whose storage is reused).
inline void expand_laid_out(const MemberLayout& m, const std::vector<std::uint8_t>& file, const std::string& password,
                            unsigned threshold_choice, bool reference, Expansion& result) {
  result.bytes.clear();
  result.flushes.clear();
  result.capped = false;
  result.failure = nullptr;
  result.limit = expansion_limit(file.size() - m.member_at);   // the member's bytes, not the filler before it
  Workspace& ws = workspace();
  const std::uint32_t threshold = threshold_of(threshold_choice);
  std::unique_ptr<std::uint8_t[]>& block = ws.blocks[threshold_choice];
  if (!block) block = std::make_unique<std::uint8_t[]>(threshold + OUTPUT_SLACK);
  OutputBuffer out;
  attach_output_block(out, block.get(), threshold);
  out.sink.kind = SinkKind::callback;
  out.sink.write_fn = record_flush;
  out.sink.user = &result;

  InputBuffer& in = ws.in;
  input_attach_memory(in, file.data(), file.size());
  if (m.member_at > 0) {
    // The header reader leaves the input at the member's first byte.
    (void)refill_input(in);
    const std::uint32_t skip = std::min<std::uint32_t>(static_cast<std::uint32_t>(m.member_at),
                                                       static_cast<std::uint32_t>(std::max(in.avail, 0)));
    in.pos += skip;
    in.avail -= static_cast<std::int32_t>(skip);
  }
  std::memset(&ws.work, 0, WORK_STRING_TABLES_END);
  const std::string repeated = password.empty() ? std::string() : repeated_password(password);
  ExpandOptions options;
  options.path = reference ? DecodePath::reference : DecodePath::fast;
  options.fast_paths_for_short_members = m.short_fast;
  const char* given = password.empty() ? nullptr : repeated.c_str();
  result.status = m.family ? expand_member(in, out, ws.work, m.codec, m.compressed_size, given, options)
                           : expand_member(in, out, ws.work, m.method, m.compressed_size, given, options);
  result.crc = out.member_crc;
  result.in_pos = in.pos;
  result.in_avail = in.avail;
  result.member_left = in.member_left;
  result.memory_pos = in.memory_pos;
  result.write = out.write - out.start;
  result.rle_escape = out.rle_escape;

  if (out.threshold != threshold) result.failure = "the flush threshold was not restored";
  else if (in.garble_on) result.failure = "de-garbling left on after the member";
  else if (result.capped) {
    // Stopped from inside a flush: the decoder's positions were not handed back.
    if (result.status != DecodeStatus::sink_stopped) result.failure = "the sink's stop was not reported";
  }
  else if (in.avail >= 0 && in.pos + static_cast<std::uint32_t>(in.avail) > INPUT_BLOCK_SIZE) result.failure = "input position past the block";
  else if (in.member_left > m.compressed_size) result.failure = "member_left grew";
  else if (out.write < out.start || out.write > threshold + OUTPUT_SLACK) result.failure = "output write position out of the block";
  else if (result.status == DecodeStatus::unknown_method || result.status == DecodeStatus::sink_stopped)
    result.failure = "unexpected status";
  else if (m.family && result.bytes.size() > output_bound(m.codec)) result.failure = "output past the original size";
  else if (m.family && result.status == DecodeStatus::too_long && result.bytes.size() != output_bound(m.codec))
    result.failure = "too long before the original size";
  else if (in.avail >= 0) {
    // Every decoder stays within the member's bytes, but for a squeezed
    // member's node table, which is read whole even where the member's
    // compressed size ends inside it.
    const std::size_t consumed = in.memory_pos - static_cast<std::size_t>(in.avail);
    if (consumed > m.member_at + std::max<std::size_t>(m.compressed_size, squeeze_tree_size(m, file, password)))
      result.failure = "read past the member's data";
  }
}

// What differs between two expansions of the same member with the same
// threshold, or nullptr.
FUZZ_UNTRACED inline const char* difference(const Expansion& a, const Expansion& b, bool input_matters = true,
                                            bool output_left_matters = true) {
  if (a.status != b.status) return "status";
  if (a.bytes != b.bytes) return "expanded bytes";
  if (a.crc != b.crc) return "CRC";
  if (a.flushes != b.flushes) return "flush points";
  if (a.capped != b.capped) return "where the sink stopped";
  if (a.capped) return nullptr;
  if (input_matters &&
      (a.in_pos != b.in_pos || a.in_avail != b.in_avail || a.member_left != b.member_left || a.memory_pos != b.memory_pos))
    return "input left";
  if (output_left_matters && (a.write != b.write || a.rle_escape != b.rle_escape)) return "output left";
  return nullptr;
}

// The bytes since the last flush are dropped by these endings.
inline bool ends_run(DecodeStatus s) { return s == DecodeStatus::cut_tree || s == DecodeStatus::table_overflow; }

// Whether the bytes both expansions have agree (one may have been stopped
// at an earlier flush than the other).
FUZZ_UNTRACED inline bool common_bytes_agree(const Expansion& a, const Expansion& b) {
  const std::size_t n = std::min(a.bytes.size(), b.bytes.size());
  return n == 0 || std::memcmp(a.bytes.data(), b.bytes.data(), n) == 0;
}

// The laid-out member through the fast paths at its threshold; when
// `reference`, through the reference paths at the same threshold, which
// must agree on everything (where the input was left too, when
// `input_matters`); then de-garbled beforehand through the fast paths at
// another threshold, which must give the same bytes, CRC and ending.
inline const char* expand_and_compare(MemberLayout& m, bool reference, bool input_matters) {
  Workspace& ws = workspace();
  const Expansion& fast = ws.fast;
  expand_laid_out(m, m.file, m.password, m.threshold_choice, false, ws.fast);
  if (fast.failure) return fast.failure;
  if (reference) {
    expand_laid_out(m, m.file, m.password, m.threshold_choice, true, ws.reference);
    if (ws.reference.failure) return ws.reference.failure;
    // A CP/M item's paths may decode past its size by different amounts
    // before the flush that stops it there (out.room): what they left in
    // the input and the output matters only after its end code, where its
    // trailing sum is read.
    const bool stopped_cpm_item = m.family && input_matters && fast.status != DecodeStatus::done;
    if (const char* what = difference(fast, ws.reference, input_matters && !stopped_cpm_item, !stopped_cpm_item)) {
      static thread_local std::string text;
      text = std::string("the fast and reference paths differ: ") + what;
      return text.c_str();
    }
  }

  if (!m.password.empty()) {
    ws.plain.assign(m.file.begin(), m.file.end());
    degarble_copy(ws.plain, m.member_at, m.compressed_size, m.password);
  }
  const Expansion& second = ws.second;
  expand_laid_out(m, m.password.empty() ? m.file : ws.plain, std::string(), other_threshold_choice(m.threshold_choice), false,
                  ws.second);
  if (second.failure) return second.failure;
  if (fast.capped || second.capped) {
    // Stopped at different flushes: the bytes each has must agree.
    return common_bytes_agree(fast, second) ? nullptr : "the expanded bytes depend on threshold or password";
  }
  if (fast.status != second.status) return "the ending depends on threshold or password";
  if (ends_run(fast.status)) return nullptr;
  if (fast.bytes != second.bytes) return "the expanded bytes depend on threshold or password";
  if (fast.crc != second.crc) return "the CRC depends on threshold or password";
  return nullptr;
}

inline const char* run_decoder(const std::uint8_t* data, std::size_t size, const std::uint8_t* methods, std::size_t method_count) {
  MemberLayout& m = workspace().layout;
  if (!layout_member(data, size, methods, method_count, m)) return nullptr;
  return expand_and_compare(m, true, true);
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

inline const char* run_family_decoder(const std::uint8_t* data, std::size_t size, const std::uint8_t* codecs,
                                      std::size_t codec_count) {
  MemberLayout& m = workspace().layout;
  if (!layout_member(data, size, codecs, codec_count, m, FAMILY_OPTION_BYTES)) return nullptr;
  const std::size_t member_bytes = m.file.size() - m.member_at;
  m.family = true;
  m.codec.codec = m.method;
  m.codec.code_bits = static_cast<std::uint8_t>(9 + data[5] % 8);
  m.codec.cut_to_size = (data[5] & 0x80) != 0;
  m.codec.original_size = static_cast<std::uint32_t>(data[6] == 0 ? expansion_limit(member_bytes) : member_bytes * data[6] / 8);
  // The CP/M codecs: as their readers ask for them ([6] 0 and bit 6 of [5]:
  // no recorded size, UNSIZED_OUTPUT_LIMIT the bound; each expansion then
  // runs to the sink's stop, a whole block, which makes such inputs slow)
  // or with a size as bound (otherwise).
  const bool cpm = m.method >= CODEC_CRUNCH1 && m.method <= CODEC_CRLZH2;
  m.codec.size_known = !cpm || data[6] != 0 || (data[5] & 0x40) == 0;
  m.codec.check = cpm ? OutputCheck::sum16 : OutputCheck::crc16;
  if (!m.codec.size_known) m.codec.original_size = 0;
  // Distilled, LZW and Crunch v1 and v2 members have fast paths;
  // distilled's may take the member's bytes sooner than the reference path
  // (a family member is found by its offset, never by where the previous one
  // left the input); Crunch v1's and v2's leave the input where the sum lies.
  const bool reference = m.method != CODEC_CRUSHED && m.method != CODEC_TRIMMED && m.method != CODEC_CRLZH1 &&
                         m.method != CODEC_CRLZH2;
  return expand_and_compare(m, reference, m.method == CODEC_CRUNCH1 || m.method == CODEC_CRUNCH2);
}

inline const char* fuzz_crushed(const std::uint8_t* data, std::size_t size) {
  static constexpr std::uint8_t CODECS[] = {CODEC_CRUSHED};
  return run_family_decoder(data, size, CODECS, 1);
}
inline const char* fuzz_trimmed(const std::uint8_t* data, std::size_t size) {
  static constexpr std::uint8_t CODECS[] = {CODEC_TRIMMED};
  return run_family_decoder(data, size, CODECS, 1);
}
inline const char* fuzz_distilled(const std::uint8_t* data, std::size_t size) {
  static constexpr std::uint8_t CODECS[] = {CODEC_DISTILLED};
  return run_family_decoder(data, size, CODECS, 1);
}
inline const char* fuzz_compress(const std::uint8_t* data, std::size_t size) {
  static constexpr std::uint8_t CODECS[] = {CODEC_COMPRESS, CODEC_ARCFS_CRUNCHED, CODEC_ARCFS_COMPRESS};
  return run_family_decoder(data, size, CODECS, 3);
}
inline const char* fuzz_crunch1(const std::uint8_t* data, std::size_t size) {
  static constexpr std::uint8_t CODECS[] = {CODEC_CRUNCH1};
  return run_family_decoder(data, size, CODECS, 1);
}
inline const char* fuzz_crunch2(const std::uint8_t* data, std::size_t size) {
  static constexpr std::uint8_t CODECS[] = {CODEC_CRUNCH2};
  return run_family_decoder(data, size, CODECS, 1);
}
inline const char* fuzz_crlzh(const std::uint8_t* data, std::size_t size) {
  static constexpr std::uint8_t CODECS[] = {CODEC_CRLZH1, CODEC_CRLZH2};
  return run_family_decoder(data, size, CODECS, 2);
}

// ---- The C library ----
//
// Library target: the input is 1 option byte followed by an archive.
//   bits 0-3: password: 0 none, otherwise password_from(option)
//   bit 4:    every other member is passed over without qx_extract
//   bit 5:    the write callback stops each member after its first block
//   bit 6:    the catalogue instead of the walk (fuzz_library_catalogue)
//   bit 7:    with bit 6, a limit of 1000 bytes a member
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

// The catalogue: every member expanded by its header offset (last first
// with bit 4). Checks: the count's status is one the interface names; each
// listed member is found again by its offset; qx_extract_at returns a
// status it may, never hands out more than the limit, and its CRC verdict
// agrees with the delivered bytes where the member records a CRC; a member
// called short delivered fewer bytes than its header says; a stray header
// lies inside the member's stored bytes.
inline const char* fuzz_library_catalogue(qx_archive* a, std::uint8_t choice) {
  const std::uint64_t limit = (choice & 0x80) ? 1000 : ~std::uint64_t{0};
  if (qx_set_limit(a, QX_LIMIT_MEMBER_BYTES, limit) != QX_OK) return "qx_set_limit refused a byte limit";
  size_t count = 0;
  const int listed = qx_member_count(a, &count);
  if (listed != QX_OK && listed != QX_ERR_DATA && listed != QX_ERR_FORMAT && listed != QX_ERR_LIMIT)
    return "qx_member_count returned a status it may not";
  for (size_t n = 0; n < count; ++n) {
    const size_t index = (choice & 0x10) ? count - 1 - n : n;
    qx_member m;
    m.struct_size = sizeof m;
    if (qx_member_info(a, index, &m) != QX_OK) return "a listed member has no record";
    size_t found = count;
    if (qx_find_member(a, m.header_offset, &found) != QX_OK || found > index) return "a member not found by its offset";
    LibrarySink sink;
    sink.stop_after_first = (choice & 0x20) != 0;
    const int extracted = qx_extract_at(a, m.header_offset, library_sink_write, &sink);
    if (sink.bytes.size() > limit) return "more bytes than the limit";
    switch (extracted) {
      case QX_OK:
      case QX_ERR_CRC:
        if ((m.flags & QX_MEMBER_HAS_CRC) && !(m.flags & QX_MEMBER_DIRECTORY) &&
            (crc16_update_table(0, sink.bytes) == m.crc) != (extracted == QX_OK))
          return "the CRC verdict differs from the CRC of the delivered bytes";
        break;
      case QX_ERR_STOPPED:
        if (!sink.stop_after_first) return "stopped without the callback asking";
        break;
      case QX_ERR_LIMIT:
        if (limit == ~std::uint64_t{0}) return "a limit that was never set";
        break;
      case QX_ERR_SHORT:
        if (sink.bytes.size() >= m.original_size) return "a member called short that is not";
        break;
      case QX_ERR_METHOD:
      case QX_ERR_DATA:
      case QX_ERR_TABLE:
        break;
      default:
        return "qx_extract_at returned a status it may not";
    }
    const std::int64_t stray = qx_stray_header(a);
    if (stray != -1 && (static_cast<std::uint64_t>(stray) < m.data_offset ||
                        static_cast<std::uint64_t>(stray) >= m.data_offset + m.compressed_size))
      return "a stray header outside the member's stored bytes";
  }
  return nullptr;
}

inline const char* fuzz_library(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return nullptr;
  const std::uint8_t choice = data[0];
  const std::string password = (choice & 0x0F) ? password_from(choice & 0x0F) : std::string();
  qx_archive* a = nullptr;
  if (qx_open_memory(data + 1, size - 1, password.empty() ? nullptr : password.c_str(), &a) != QX_OK)
    return "qx_open_memory failed on a readable archive";
  if (choice & 0x40) {
    const char* failure = fuzz_library_catalogue(a, choice);
    qx_close(a);
    return failure;
  }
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
    if (sink.largest_block > LARGEST_THRESHOLD + OUTPUT_SLACK) failure = "a block larger than the output block";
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

// ---- The family reader ----
//
// Family target: the input is 1 option byte followed by an archive of any
// format the catalogue reads (ARC, PAK, ARC 6/7, self-extractors, Spark,
// ArcFS). ArcFS target: the same, with the ArcFS signature put before the
// archive, so that every input is read as an ArcFS catalogue.
//   bits 0-1: the limits: the defaults, 6 members, directories 2 deep, both
//   bit 2:    expand no member (the catalogue alone)
// The catalogue is read twice, whole and in two passes (surveyed, then
// handed over member by member), and must come out the same. Checks: the
// limits hold; the status and the problem agree; no member's data start
// outside the file, and only a member cut by the end of the file at the
// top level of a sequence that is damaged runs past it; every member of a
// Spark or ARC 6/7 directory lies inside its directory's data; then every
// member (at most FAMILY_EXPAND_MAX) is expanded through expand_verified
// into a sink that stops it at expansion_limit: a CRC that matches comes
// only with a run that ended well, and the codec used is the member's or
// its alternative; the length verdict holds: the sink never gets more than
// the header's size, a member that passes got all of it, one cut short of
// the data is cut exactly there, and the bytes counted are those the sink
// took.

inline constexpr std::size_t FAMILY_EXPAND_MAX = 64;

FUZZ_UNTRACED inline int count_family_bytes(void* user, const void*, std::size_t size) {
  auto* left = static_cast<std::size_t*>(user);
  if (size > *left) return 1;
  *left -= size;
  return 0;
}

inline bool same_catalogue(const Catalogue& a, const Catalogue& b) {
  if (a.status != b.status || a.format != b.format || a.members.size() != b.members.size() ||
      a.comment != b.comment || a.problem != b.problem || a.problem_offset != b.problem_offset ||
      a.member_count != b.member_count || a.archive_offset != b.archive_offset || a.archive_end != b.archive_end)
    return false;
  for (std::size_t i = 0; i < a.members.size(); ++i) {
    const MemberInfo& x = a.members[i];
    const MemberInfo& y = b.members[i];
    if (x.header_offset != y.header_offset || x.data_offset != y.data_offset || x.path != y.path ||
        x.codec != y.codec || x.alternative_codec != y.alternative_codec || x.comment != y.comment ||
        x.compressed_size != y.compressed_size || x.original_size != y.original_size || x.crc != y.crc ||
        x.is_directory != y.is_directory || x.depth != y.depth)
      return false;
  }
  return true;
}

// The catalogue as read_catalogue_streamed hands it over, surveyed and
// delivered whatever the input's size, with its members gathered.
inline void read_streamed(InputBuffer& in, std::size_t size, Catalogue& catalogue, const CatalogueLimits& limits) {
  std::vector<MemberInfo> members;
  MemberTaker taker;
  taker.ready = [](void*, const Catalogue&) {};
  taker.take = [](void* user, std::size_t, const MemberInfo& m) {
    static_cast<std::vector<MemberInfo>*>(user)->push_back(m);
    return true;
  };
  taker.user = &members;
  (void)read_catalogue_streamed(in, size, catalogue, taker, limits, 0);
  catalogue.members = std::move(members);
}

inline const char* check_catalogue(const std::uint8_t* archive, std::size_t size, std::uint8_t choice) {
  Workspace& ws = workspace();
  CatalogueLimits limits;
  if (choice & 0x01) limits.max_members = 6;
  if (choice & 0x02) limits.max_depth = 2;
  static Catalogue* first = new Catalogue;
  static Catalogue* second = new Catalogue;
  InputBuffer& in = ws.in;
  input_attach_memory(in, archive, size);
  const CatalogueStatus status = read_catalogue(in, size, *first, limits);
  input_attach_memory(in, archive, size);
  read_streamed(in, size, *second, limits);
  if (!same_catalogue(*first, *second)) return "the catalogue read in two passes differs from the one read whole";
  const Catalogue& c = *first;
  if (status != c.status) return "the status returned is not the catalogue's";
  if (c.members.size() > limits.max_members) return "more members than the limit";
  // What is no archive, or not ours, is not read: no member, no problem.
  const bool not_read = c.status == CatalogueStatus::not_an_archive || c.status == CatalogueStatus::not_ours;
  if (not_read && !c.members.empty()) return "members of what is not read";
  if ((c.status == CatalogueStatus::ok) != (c.problem == CatalogueProblem::none) && !not_read)
    return "the status and the problem disagree";
  const bool nested = c.format == ArchiveFormat::spark || c.format == ArchiveFormat::arc7;
  std::vector<const MemberInfo*> open;   // the enclosing directories, by depth
  for (const MemberInfo& m : c.members) {
    if (m.depth > limits.max_depth) return "a member deeper than the limit";
    if (m.header_offset >= size || m.data_offset > size) return "a member starts outside the file";
    const std::uint64_t end = m.data_offset + m.compressed_size;
    if (end > size && (c.status == CatalogueStatus::ok || m.depth > 0 || c.format == ArchiveFormat::arcfs))
      return "a member's data run past the file";
    if (nested) {
      if (m.depth > open.size()) return "a member deeper than its enclosing directories";
      open.resize(m.depth);
      if (m.depth > 0) {
        const MemberInfo& dir = *open.back();
        if (m.header_offset < dir.data_offset || end > dir.data_offset + dir.compressed_size)
          return "a member outside its directory's data";
      }
      if (m.is_directory) open.push_back(&m);
    }
  }
  if (choice & 0x04) return nullptr;

  const std::uint32_t threshold = threshold_of(0);
  std::unique_ptr<std::uint8_t[]>& block = ws.blocks[0];
  if (!block) block = std::make_unique<std::uint8_t[]>(threshold + OUTPUT_SLACK);
  OutputBuffer out;
  attach_output_block(out, block.get(), threshold);
  std::size_t left = 0;
  out.sink.kind = SinkKind::callback;
  out.sink.write_fn = count_family_bytes;
  out.sink.user = &left;
  std::size_t expanded = 0;
  for (const MemberInfo& m : c.members) {
    if (m.is_directory) continue;
    if (++expanded > FAMILY_EXPAND_MAX) break;
    left = expansion_limit(size);
    std::memset(&ws.work, 0, WORK_STRING_TABLES_END);
    const VerifiedExpansion v = expand_verified(in, out, ws.work, m, nullptr);
    if (out.threshold != threshold) return "the flush threshold was not restored";
    if (v.crc_matches && v.status != DecodeStatus::done) return "a CRC verdict without a finished run";
    if (v.codec != m.codec && v.codec != m.alternative_codec) return "a codec that is not the member's";
    if (v.other_dialect != (v.codec != m.codec)) return "the other dialect reported wrongly";
    const std::size_t taken = expansion_limit(size) - left;
    if (v.verdict != MemberVerdict::write_failed && v.expanded != taken) return "the bytes counted are not the sink's";
    if (m.size_known && v.expanded > m.original_size) return "more bytes than the header's size";
    if (verdict_ok(v.verdict) && m.size_known && v.expanded != m.original_size)
      return "a member passed without every byte its header records";
    if (v.cut && v.expanded != m.original_size) return "a member cut elsewhere than at its header's size";
    if (v.verdict == MemberVerdict::short_length && v.expanded >= m.original_size)
      return "a short verdict on a member that is not short";
  }
  return nullptr;
}

inline const char* fuzz_family(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return nullptr;
  return check_catalogue(data + 1, size - 1, data[0]);
}

inline const char* fuzz_arcfs(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return nullptr;
  static std::vector<std::uint8_t>* archive = new std::vector<std::uint8_t>;
  archive->assign(std::begin(ARCFS_SIGNATURE), std::end(ARCFS_SIGNATURE));
  archive->insert(archive->end(), data + 1, data + size);
  return check_catalogue(archive->data(), archive->size(), data[0]);
}

}  // namespace fuzz
