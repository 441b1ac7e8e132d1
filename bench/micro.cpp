// Microbenchmarks: each decoder, the CRC-16, and the whole expansion of one
// member (input buffer, decoder, output buffer, CRC, disk-call scan, null
// sink) on archive bytes held in memory. Rates are expanded bytes per second.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <utility>

#include "bench_data.h"
#include "cpm_items.h"
#include "archive/codecs.h"
#include "archive/format.h"
#include "decode/expand.h"
#include "encoders.h"
#include "family_encoders.h"
#include "entry/process.h"
#include "output/crc16.h"
#include "entry/context.h"

using namespace quillex;

namespace {

constexpr std::size_t MEMBER_SIZE = 4 << 20;
constexpr std::uint32_t THRESHOLD = LARGEST_THRESHOLD;

struct Sample {
  std::vector<std::uint8_t> original;
  ArcMember member;
};

const Sample& sample(std::uint8_t method, DataKind kind) {
  static std::map<std::pair<int, int>, Sample> cache;
  auto key = std::make_pair(static_cast<int>(method), static_cast<int>(kind));
  auto found = cache.find(key);
  if (found != cache.end()) return found->second;
  Sample s;
  s.original = make_data(kind, MEMBER_SIZE, 3);
  s.member = make_member("BENCH.DAT", method, s.original);
  return cache.emplace(key, std::move(s)).first->second;
}

struct OutputBlock {
  std::unique_ptr<std::uint8_t[]> bytes{new std::uint8_t[THRESHOLD + OUTPUT_SLACK]()};
};

// One decoder over the member's data, through the one entry into the
// decoders, with the null sink (each flush still runs the CRC).
void run_decoder(std::uint8_t method, const std::vector<std::uint8_t>& data, InputBuffer& in, OutputBuffer& out,
                 WorkArea& work, const ExpandOptions& options) {
  input_attach_memory(in, data.data(), data.size());
  (void)expand_member(in, out, work, method, static_cast<std::uint32_t>(data.size()), nullptr, options);
}

// One member expanded over and over into the null sink.
void time_decoder(benchmark::State& state, std::uint8_t method, DataKind kind, const Sample& s,
                  const ExpandOptions& options) {
  auto in = std::make_unique<InputBuffer>();
  auto work = std::make_unique<WorkArea>();
  OutputBlock block;
  OutputBuffer out;
  attach_output_block(out, block.bytes.get(), THRESHOLD);
  out.sink.kind = SinkKind::null;
  for (auto _ : state) {
    run_decoder(method, s.member.data, *in, out, *work, options);
    benchmark::DoNotOptimize(out.member_crc);
  }
  if (out.member_crc != s.member.crc) state.SkipWithError("CRC mismatch");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.original.size()));
  state.SetLabel(data_kind_name(kind));
}

// BM_Decoder by the fast paths; BM_DecoderReference by the reference
// paths, the simple forms the fast ones are checked against.
template <bool REFERENCE>
void decoder_benchmark(benchmark::State& state) {
  const auto method = static_cast<std::uint8_t>(state.range(0));
  const auto kind = static_cast<DataKind>(state.range(1));
  ExpandOptions options;
  options.path = REFERENCE ? DecodePath::reference : DecodePath::fast;
  time_decoder(state, method, kind, sample(method, kind), options);
}
void BM_Decoder(benchmark::State& state) { decoder_benchmark<false>(state); }
void BM_DecoderReference(benchmark::State& state) { decoder_benchmark<true>(state); }

// Crunched and squashed members whose encoder keeps the full table in use
// for a while before it clears (BM_Decoder's clears as soon as the table
// fills, so no code is ever read with the table full): a clear every
// FULL_TABLE_CLEAR_EVERY codes, about three quarters of them read with the
// table full. The fast path only.
constexpr std::size_t FULL_TABLE_CLEAR_EVERY = 16384;
void BM_DecoderFullTable(benchmark::State& state) {
  const auto method = static_cast<std::uint8_t>(state.range(0));
  const auto kind = static_cast<DataKind>(state.range(1));
  static std::map<std::pair<int, int>, Sample> cache;
  const auto key = std::make_pair(static_cast<int>(method), static_cast<int>(kind));
  auto found = cache.find(key);
  if (found == cache.end()) {
    Sample s;
    s.original = make_data(kind, MEMBER_SIZE, 3);
    s.member = make_member("BENCH.DAT", method, s.original);
    LzwEncodeOptions options;
    options.clear_when_full = false;
    options.clear_every = FULL_TABLE_CLEAR_EVERY;
    s.member.data = method == 8 ? encode_crunched(s.original, options) : encode_squashed(s.original, options);
    found = cache.emplace(key, std::move(s)).first;
  }
  time_decoder(state, method, kind, found->second, ExpandOptions{});
}

// The program's own member expansion: header bytes, decoder, final flush,
// CRC verdict and the "Ok" line, with the disk-call scan on or off.
void BM_ExpandEntry(benchmark::State& state) {
  const auto method = static_cast<std::uint8_t>(state.range(0));
  const auto kind = static_cast<DataKind>(state.range(1));
  const bool scan = state.range(2) != 0;
  const Sample& s = sample(method, kind);
  SysEnv env;
  auto ctx = std::make_unique<RunContext>(env);
  use_null_channel(ctx->msg);
  ctx->opt.test_only = true;
  OutputBlock block;
  attach_output_block(ctx->out, block.bytes.get(), THRESHOLD);
  ctx->out.sink.kind = SinkKind::null;
  ctx->out.scan_disk_calls = scan;
  ctx->header.method = method;
  ctx->header.compressed_size = static_cast<std::uint32_t>(s.member.data.size());
  ctx->header.crc = s.member.crc;
  ctx->header.expanded_size = s.member.expanded_size;
  bool ok = true;
  for (auto _ : state) {
    input_attach_memory(ctx->in, s.member.data.data(), s.member.data.size());
    ok = expand_entry(*ctx) && ctx->arc.error_count == 0;
    benchmark::DoNotOptimize(ctx->out.member_crc);
  }
  if (!ok) state.SkipWithError("member failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.original.size()));
  state.SetLabel(std::string(data_kind_name(kind)) + (scan ? " +B" : ""));
}

template <std::uint16_t (*CRC)(std::uint16_t, std::span<const std::uint8_t>)>
void BM_Crc16(benchmark::State& state) {
  const std::vector<std::uint8_t> data = make_data(DataKind::binary, static_cast<std::size_t>(state.range(0)), 5);
  std::uint16_t crc = 0;
  for (auto _ : state) {
    crc = CRC(crc, data);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

void method_args(benchmark::internal::Benchmark* b, bool with_scan) {
  for (const BenchMethod& m : BENCH_METHODS)
    for (DataKind kind : DATA_KINDS) {
      if (with_scan)
        b->Args({m.method, static_cast<int>(kind), 0})->Args({m.method, static_cast<int>(kind), 1});
      else
        b->Args({m.method, static_cast<int>(kind)});
    }
  b->ArgNames(with_scan ? std::vector<std::string>{"method", "data", "scan"} : std::vector<std::string>{"method", "data"});
  b->Unit(benchmark::kMillisecond);
}

// ---- The family codecs ----

// A member of a family codec: its data and how to expand it.
struct FamilySample {
  std::vector<std::uint8_t> data;
  MemberCodec codec;
  std::uint16_t crc = 0;
};

std::vector<std::uint8_t> read_family_file(const char* name) {
  std::ifstream f(std::string(QUILLEX_FAMILY_DATA) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The member `member` of an ARC-style archive (headers of 29 bytes, items
// passed over by their size), as `codec`.
FamilySample arc_member(const char* name, const char* member, std::uint8_t codec) {
  const std::vector<std::uint8_t> a = read_family_file(name);
  FamilySample s;
  for (std::size_t at = 0; at + 29 <= a.size() && a[at] == ARC_MARKER && a[at + 1] != 0;) {
    const std::uint32_t size = load_le32(&a[at + 15]);
    if (std::string(reinterpret_cast<const char*>(&a[at + 2])) == member) {
      s.data.assign(a.begin() + static_cast<std::ptrdiff_t>(at + 29), a.begin() + static_cast<std::ptrdiff_t>(at + 29 + size));
      s.codec = {codec, 0, load_le32(&a[at + 25]), false};
      s.crc = load_le16(&a[at + 23]);
      break;
    }
    at += 29 + size;
  }
  return s;
}

// The first catalogue entry of an ArcFS archive.
FamilySample arcfs_member(const char* name, std::uint8_t codec) {
  const std::vector<std::uint8_t> a = read_family_file(name);
  FamilySample s;
  const std::size_t entry = 96;
  const std::size_t at = load_le32(&a[12]) + (load_le32(&a[entry + 32]) & 0x7FFFFFFFu);
  s.data.assign(a.begin() + static_cast<std::ptrdiff_t>(at),
                a.begin() + static_cast<std::ptrdiff_t>(at + load_le32(&a[entry + 28])));
  const std::uint32_t attributes = load_le32(&a[entry + 24]);
  s.codec = {codec, static_cast<std::uint8_t>(attributes >> 8), load_le32(&a[entry + 12]), true};
  s.crc = static_cast<std::uint16_t>(attributes >> 16);
  return s;
}

// Made with the test encoder: 4 MiB of the given kind as 16-bit compress
// with its width byte (Spark method 127).
FamilySample compress16(DataKind kind) {
  FamilySample s;
  const std::vector<std::uint8_t> original = make_data(kind, MEMBER_SIZE, 3);
  s.data = {16};
  const std::vector<std::uint8_t> codes = encode_dynamic_lzw(original, 16);
  s.data.insert(s.data.end(), codes.begin(), codes.end());
  s.codec = {CODEC_COMPRESS, 0, static_cast<std::uint32_t>(original.size()), false};
  s.crc = ref_crc16(original);
  return s;
}

// Made with the test encoder: 1 MiB of the given kind as distilled.
FamilySample distilled(DataKind kind) {
  FamilySample s;
  const std::vector<std::uint8_t> original = make_data(kind, MEMBER_SIZE / 4, 3);
  s.data = encode_distilled(original);
  s.codec = {CODEC_DISTILLED, 0, static_cast<std::uint32_t>(original.size()), false};
  s.crc = ref_crc16(original);
  return s;
}

enum class FamilyCase {
  crushed,
  trimmed,
  distilled,
  arcfs_crunched,
  compress16_text,
  compress16_binary,
  distilled_text,
  distilled_binary
};
constexpr const char* FAMILY_CASE_NAMES[] = {
    "crushed: pak_crushed_full_table.pak",   "trimmed: arc7_trimmed.arc BIG.BIN", "distilled: license.pak",
    "arcfs crunched: arcfs-crunched-a.arc",  "compress16: 4 MiB text",             "compress16: 4 MiB binary",
    "distilled: 1 MiB text",                 "distilled: 1 MiB binary"};

const FamilySample& family_sample(FamilyCase c) {
  static std::map<FamilyCase, FamilySample> cache;
  auto found = cache.find(c);
  if (found != cache.end()) return found->second;
  FamilySample s;
  switch (c) {
    case FamilyCase::crushed: s = arc_member("pak/pak_crushed_full_table.pak", "CRUSHED.BIN", CODEC_CRUSHED); break;
    case FamilyCase::trimmed: s = arc_member("pak/arc7_trimmed.arc", "BIG.BIN", CODEC_TRIMMED); break;
    case FamilyCase::distilled: s = arc_member("pak/license.pak", "LICENSE", CODEC_DISTILLED); break;
    case FamilyCase::arcfs_crunched: s = arcfs_member("acorn/arcfs-crunched-a.arc", CODEC_ARCFS_CRUNCHED); break;
    case FamilyCase::compress16_text: s = compress16(DataKind::text); break;
    case FamilyCase::compress16_binary: s = compress16(DataKind::binary); break;
    case FamilyCase::distilled_text: s = distilled(DataKind::text); break;
    case FamilyCase::distilled_binary: s = distilled(DataKind::binary); break;
  }
  return cache.emplace(c, std::move(s)).first->second;
}

// One member or item expanded over and over through expand_member, null
// sink, by the reference path when the benchmark's second argument is 1;
// it must end well with `check` (its CRC or sum), `expanded` bytes each time.
void run_expand_member(benchmark::State& state, const std::vector<std::uint8_t>& data, const MemberCodec& codec,
                       std::uint16_t check, std::uint32_t expanded, const char* label) {
  ExpandOptions options;
  options.path = state.range(1) ? DecodePath::reference : DecodePath::fast;
  auto in = std::make_unique<InputBuffer>();
  auto work = std::make_unique<WorkArea>();
  OutputBlock block;
  OutputBuffer out;
  attach_output_block(out, block.bytes.get(), THRESHOLD);
  out.sink.kind = SinkKind::null;
  DecodeStatus status = DecodeStatus::done;
  for (auto _ : state) {
    input_attach_memory(*in, data.data(), data.size());
    status = expand_member(*in, out, *work, codec, static_cast<std::uint32_t>(data.size()), nullptr, options);
    benchmark::DoNotOptimize(out.member_crc);
  }
  if (expanded == 0 || status != DecodeStatus::done || out.member_crc != check) state.SkipWithError("member failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * expanded));
  state.SetLabel(label);
}

// One family member.
void BM_FamilyDecoder(benchmark::State& state) {
  const FamilySample& s = family_sample(static_cast<FamilyCase>(state.range(0)));
  run_expand_member(state, s.data, s.codec, s.crc, s.codec.original_size, FAMILY_CASE_NAMES[state.range(0)]);
}

// ---- The CP/M coders ----
//
// Real items of the CP/M samples (no encoder of ours makes them), each
// expanded over and over, beside a classic or family codec on the same
// expanded bytes made by the test encoders: Crunch v1 beside old crunched
// (method 6), Crunch v2 (an item whose table fills and is reused) beside
// crunched (method 8), CrLZH beside trimmed; and a squeezed item with its
// sum as the flush's check beside the same item with the ARC CRC.
struct CpmSample {
  std::vector<std::uint8_t> data;
  MemberCodec codec;
  std::uint16_t check = 0;       // the sum or CRC the run must end with
  std::uint32_t expanded = 0;
};

enum class CpmCase {
  crunch1,
  crunch1_as_old_crunched,
  crlzh1,
  crlzh1_as_trimmed,
  crlzh2,
  crlzh2_as_trimmed,
  squeezed_sum16,
  squeezed_crc16,
  crunch2,
  crunch2_as_crunched,
};
constexpr const char* CPM_CASE_NAMES[] = {
    "crunch v1: CLRRSX11.ZZ0",         "old crunched (6): CLRRSX11.Z80",   "crlzh v1: POE05-90.WY",
    "trimmed: POE05-90.WS",            "crlzh v2: F80.LBR M80.CYM",        "trimmed: M80.COM",
    "squeezed, sum16: CHAT46.AQM",     "squeezed, crc16: CHAT46.AQM",      "crunch v2: VT100KAY.ZZZ",
    "crunched (8): VT100KAY.ZZZ's bytes"};
constexpr const char* CPM_CASE_ITEMS[] = {
    "JSAGE_ZNODE3_UTIL_CLRRSX11.ZZ0",         "JSAGE_ZNODE3_UTIL_CLRRSX11.ZZ0",  "ZSYS_ZNODE-12_I_POE05-90.WY",
    "ZSYS_ZNODE-12_I_POE05-90.WY",            "ENTERPRS_CPM_UTILS_F_F80.LBR::M80.CYM",
    "ENTERPRS_CPM_UTILS_F_F80.LBR::M80.CYM",  "CPM_RCPM_CHAT46.LBR::CHAT46.AQM", "CPM_RCPM_CHAT46.LBR::CHAT46.AQM",
    "KAYPRO_VT100KAY.LBR::VT100KAY.ZZZ",      "KAYPRO_VT100KAY.LBR::VT100KAY.ZZZ"};

// The item's data as its record says, expanded once to learn its bytes and
// where its codes end (a trailing sum lies there).
CpmSample cpm_item(const char* item, std::vector<std::uint8_t>& expanded) {
  const std::vector<std::uint8_t> bytes = cpm_item_bytes(QUILLEX_CPM_DATA, item);
  const MemberInfo m = cpm_item_record(bytes);
  CpmSample s;
  s.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(m.data_offset), bytes.end());
  s.codec = {m.codec, 0, 0, false, false, OutputCheck::sum16};
  auto in = std::make_unique<InputBuffer>();
  auto work = std::make_unique<WorkArea>();
  OutputBlock block;
  OutputBuffer out;
  attach_output_block(out, block.bytes.get(), THRESHOLD);
  out.sink.kind = SinkKind::memory;
  out.sink.captured = &expanded;
  input_attach_memory(*in, s.data.data(), s.data.size());
  if (expand_member(*in, out, *work, s.codec, static_cast<std::uint32_t>(s.data.size()), nullptr) != DecodeStatus::done)
    expanded.clear();
  const std::size_t sum_at = s.data.size() - in->member_left;
  s.check = m.check_kind == CheckKind::sum16 ? m.crc : load_le16(s.data.data() + sum_at);
  s.expanded = static_cast<std::uint32_t>(expanded.size());
  return s;
}

const CpmSample& cpm_sample(CpmCase c) {
  static std::map<CpmCase, CpmSample> cache;
  auto found = cache.find(c);
  if (found != cache.end()) return found->second;
  std::vector<std::uint8_t> expanded;
  CpmSample s = cpm_item(CPM_CASE_ITEMS[static_cast<int>(c)], expanded);
  switch (c) {
    case CpmCase::crunch1_as_old_crunched:
      s.data = encode_old_crunched(expanded, true);
      s.codec = {METHOD_OLD_CRUNCHED_RLE, 0, s.expanded, false};
      s.check = ref_crc16(expanded);
      break;
    case CpmCase::crlzh1_as_trimmed:
    case CpmCase::crlzh2_as_trimmed:
      s.data = encode_trimmed(expanded);
      s.codec = {CODEC_TRIMMED, 0, s.expanded, false};
      s.check = ref_crc16(expanded);
      break;
    case CpmCase::squeezed_crc16:
      s.codec.check = OutputCheck::crc16;
      s.check = ref_crc16(expanded);
      break;
    case CpmCase::crunch2_as_crunched:
      s.data = encode_crunched(expanded);
      s.codec = {METHOD_CRUNCHED, 0, s.expanded, false};
      s.check = ref_crc16(expanded);
      break;
    default:
      break;
  }
  return cache.emplace(c, std::move(s)).first->second;
}

// One CP/M item (or its counterpart).
void BM_CpmDecoder(benchmark::State& state) {
  const CpmSample& s = cpm_sample(static_cast<CpmCase>(state.range(0)));
  run_expand_member(state, s.data, s.codec, s.check, s.expanded, CPM_CASE_NAMES[state.range(0)]);
}

BENCHMARK(BM_CpmDecoder)
    ->ArgsProduct({benchmark::CreateDenseRange(0, 9, 1), {0, 1}})
    ->ArgNames({"case", "reference"})
    ->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_FamilyDecoder)
    ->ArgsProduct({benchmark::CreateDenseRange(0, 7, 1), {0, 1}})
    ->ArgNames({"case", "reference"})
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_Decoder)->Apply([](benchmark::internal::Benchmark* b) { method_args(b, false); });
BENCHMARK(BM_DecoderFullTable)->ArgsProduct({{8, 9}, {0, 1, 3}})->ArgNames({"method", "data"});
BENCHMARK(BM_DecoderReference)->Apply([](benchmark::internal::Benchmark* b) { method_args(b, false); });
BENCHMARK(BM_ExpandEntry)->Apply([](benchmark::internal::Benchmark* b) { method_args(b, true); });
BENCHMARK(BM_Crc16<crc16_update>)->Arg(1)->Arg(7)->Arg(64)->Arg(4096)->Arg(63488);
BENCHMARK(BM_Crc16<crc16_update_table>)->Arg(4096)->Arg(63488);
BENCHMARK(BM_Crc16<crc16_xmodem_update>)->Arg(128)->Arg(4096)->Arg(63488);
BENCHMARK(BM_Crc16<crc16_xmodem_update_table>)->Arg(4096)->Arg(63488);
BENCHMARK(BM_Crc16<sum16_update>)->Arg(128)->Arg(4096)->Arg(63488);

}  // namespace

BENCHMARK_MAIN();
