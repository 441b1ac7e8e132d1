#include "decode/expand.h"

#include <algorithm>

#include "archive/format.h"
#include "archive/reader.h"
#include "archive/codecs.h"
#include "decode/decoders.h"
#include "decode/family.h"
#include "output/crc16.h"

namespace quillex {

namespace {

// Crunched members are decoded with the threshold lowered, so that a whole
// string and a run past it stay below the real one; it is raised again
// however the decoding ends.
struct LoweredThreshold {
  OutputBuffer& out;
  explicit LoweredThreshold(OutputBuffer& o) : out(o) { out.threshold -= LZW_THRESHOLD_DROP; }
  ~LoweredThreshold() { out.threshold += LZW_THRESHOLD_DROP; }
  LoweredThreshold(const LoweredThreshold&) = delete;
  LoweredThreshold& operator=(const LoweredThreshold&) = delete;
};

// De-garbling covers exactly the member's bytes, however the decoding ends.
struct GarbledMember {
  InputBuffer& in;
  GarbledMember(InputBuffer& i, const char* password) : in(i) {
    if (password) start_garble(in, password);
  }
  ~GarbledMember() { stop_garble(in); }
  GarbledMember(const GarbledMember&) = delete;
  GarbledMember& operator=(const GarbledMember&) = delete;
};

// The node count and node table that precede a squeezed member's bits.
DecodeStatus read_squeeze_tree(InputBuffer& in, SqueezeTables& t) {
  std::uint8_t count_bytes[2];
  if (!read_raw_bytes(in, count_bytes, 2, true)) return DecodeStatus::cut_tree;
  const unsigned node_count = load_le16(count_bytes);
  if (node_count > SQUEEZE_MAX_NODES) return DecodeStatus::bad_tree;
  t.nodes[0].child[0] = t.nodes[0].child[1] = static_cast<std::int16_t>(SQUEEZE_END_CHILD);
  for (unsigned i = 0; i < node_count; ++i) {
    std::uint8_t node_bytes[4];
    if (!read_raw_bytes(in, node_bytes, 4, true)) return DecodeStatus::cut_tree;
    t.nodes[i].child[0] = static_cast<std::int16_t>(load_le16(node_bytes));
    t.nodes[i].child[1] = static_cast<std::int16_t>(load_le16(node_bytes + 2));
  }
  build_squeeze_lookup(t);
  return DecodeStatus::done;
}

DecodeStatus run_decoder(InputBuffer& in, OutputBuffer& out, WorkArea& work, std::uint8_t method, const ExpandOptions& options) {
  const DecodePath path = options.path;
  DecodeStatus status = DecodeStatus::done;
  switch (method) {
    case METHOD_STORED:
      status = copy_stored(in, out, path);
      break;
    case METHOD_PACKED:
      status = unpack(in, out, path);
      break;
    case METHOD_SQUEEZED: {
      SqueezeTables& tables = work_tables<SqueezeTables>(work);
      status = read_squeeze_tree(in, tables);
      if (status != DecodeStatus::done) return status;
      status = unsqueeze(in, out, tables, path, options.fast_paths_for_short_members ? 0 : SQUEEZE_MULTI_MIN_MEMBER);
      break;
    }
    case METHOD_OLD_CRUNCHED:
    case METHOD_OLD_CRUNCHED_RLE:
      status = uncrunch_old(in, out, work_tables<OldCrunchTables>(work), method == METHOD_OLD_CRUNCHED_RLE, path);
      break;
    case METHOD_CRUNCHED: {
      reset_output(out, LZW_DATA_START);
      const LoweredThreshold lowered(out);
      status = expand_dynamic_lzw(in, out, work_tables<LzwTables>(work), CRUNCHED_MAX_BITS, path);
      break;
    }
    case METHOD_SQUASHED:
      reset_output(out, LZW_DATA_START);
      status = expand_dynamic_lzw(in, out, work_tables<LzwTables>(work), SQUASHED_MAX_BITS, path);
      break;
  }
  if (status != DecodeStatus::done) return status;
  if (flush_output(out) == FlushStatus::stopped) return DecodeStatus::sink_stopped;
  return DecodeStatus::done;
}

// The family codecs. The LZW width comes first in the data (Spark) or from
// outside them (ArcFS); either must be 9 to 16.
DecodeStatus run_family_decoder(InputBuffer& in, BoundedOutput& o, WorkArea& work, const MemberCodec& codec,
                                DecodePath path) {
  switch (codec.codec) {
    case CODEC_CRUSHED:
      return uncrush(in, o, work_tables<CrushedTables>(work));
    case CODEC_TRIMMED:
      return expand_adaptive_lzh(in, o, work_tables<TrimmedTables>(work), AdaptiveLzh::trimmed);
    case CODEC_DISTILLED:
      return undistill(in, o, work_tables<DistilledTables>(work), path);
    case CODEC_CRUNCH1:
      // Bounded by out.room (its items record no size), not by `o`.
      return uncrunch_v1(in, o.out, work_tables<OldCrunchTables>(work), path);
    case CODEC_CRLZH1:
      return expand_adaptive_lzh(in, o, work_tables<TrimmedTables>(work), AdaptiveLzh::crlzh1);
    case CODEC_CRLZH2:
      return expand_adaptive_lzh(in, o, work_tables<TrimmedTables>(work), AdaptiveLzh::crlzh2);
    case CODEC_CRUNCH2: {
      // Bounded by out.room too, as Crunch v1.
      const LoweredThreshold lowered(o.out);
      return expand_crunch2(in, o.out, work_tables<Crunch2Tables>(work), path);
    }
    default:
      break;
  }
  unsigned max_bits = codec.code_bits;
  if (codec.codec == CODEC_COMPRESS) {
    const int b = read_member_byte(in);
    if (b == INPUT_END) return DecodeStatus::done;  // no data: an empty member
    max_bits = static_cast<unsigned>(b);
  }
  if (max_bits < FAMILY_LZW_MIN_BITS || max_bits > FAMILY_LZW_MAX_BITS) return DecodeStatus::bad_width;
  return uncompress_lzw(in, o, work_tables<CompressTables>(work), max_bits, codec.codec == CODEC_ARCFS_CRUNCHED, path);
}

}  // namespace

bool method_expandable(std::uint8_t method) {
  return method >= METHOD_STORED && method <= METHOD_SQUASHED && method != METHOD_OLD_CRUNCHED_7;
}

bool codec_expandable(std::uint8_t codec) {
  return method_expandable(codec) || is_family_codec(codec);
}

namespace {

// What every member starts with: its check from 0, no disk calls seen, its
// bound, its compressed bytes counted down from `compressed_size`.
void start_member(InputBuffer& in, OutputBuffer& out, std::uint32_t compressed_size, const ExpandOptions& options,
                  OutputCheck check, bool size_known) {
  out.member_crc = 0;
  out.check = check;
  out.room = size_known ? UNBOUNDED_ROOM : UNSIZED_OUTPUT_LIMIT;
  out.past_room = false;
  out.disk_call_flags = 0;
  out.crc_by_table = options.path == DecodePath::reference;
  in.member_left = compressed_size;
}

DecodeStatus expand_classic(InputBuffer& in, OutputBuffer& out, WorkArea& work, std::uint8_t method,
                            std::uint32_t compressed_size, const char* password, const ExpandOptions& options) {
  if (!method_expandable(method)) return DecodeStatus::unknown_method;
  if (compressed_size == 0) return DecodeStatus::done;
  out.rle_escape = 0;
  reset_output(out, DATA_START);
  const GarbledMember garbled(in, password);
  return run_decoder(in, out, work, method, options);
}

// A member whose output passed out.room stopped as a stopped sink does; it
// is too long.
DecodeStatus past_room_is_too_long(const OutputBuffer& out, DecodeStatus status) {
  return status == DecodeStatus::sink_stopped && out.past_room ? DecodeStatus::too_long : status;
}

}  // namespace

DecodeStatus expand_member(InputBuffer& in, OutputBuffer& out, WorkArea& work, std::uint8_t method,
                           std::uint32_t compressed_size, const char* password, const ExpandOptions& options) {
  start_member(in, out, compressed_size, options, OutputCheck::crc16, true);
  return expand_classic(in, out, work, method, compressed_size, password, options);
}

// The family codecs: the reference option also sets the CRC's table form;
// distilled, the LZW of up to 16 bits, Crunch v1 and v2 have fast paths,
// crushed, trimmed and CrLZH one path each.
DecodeStatus expand_member(InputBuffer& in, OutputBuffer& out, WorkArea& work, const MemberCodec& codec,
                           std::uint32_t compressed_size, const char* password, const ExpandOptions& options) {
  start_member(in, out, compressed_size, options, codec.check, codec.size_known);
  if (!is_family_codec(codec.codec))
    return past_room_is_too_long(out, expand_classic(in, out, work, codec.codec, compressed_size, password, options));
  // A family codec's flushes never pass its original size either: Crunch
  // v1, which stores into the block without a BoundedOutput, is held to it
  // there (the others stop at it before).
  if (codec.size_known) out.room = codec.original_size;
  if (compressed_size == 0 && codec.original_size == 0 && codec.size_known) return DecodeStatus::done;
  out.rle_escape = 0;
  reset_output(out, DATA_START);
  const GarbledMember garbled(in, password);
  BoundedOutput bounded{out, codec.size_known ? codec.original_size : UNSIZED_OUTPUT_LIMIT, codec.cut_to_size};
  // Whatever the ending, the bytes decoded before it are flushed; a sink
  // that stopped takes nothing more.
  DecodeStatus status = run_family_decoder(in, bounded, work, codec, options.path);
  if (status != DecodeStatus::sink_stopped && flush_output(out) == FlushStatus::stopped)
    status = DecodeStatus::sink_stopped;
  return past_room_is_too_long(out, status);
}

DecodeStatus expand_catalogued(InputBuffer& in, OutputBuffer& out, WorkArea& work, const MemberInfo& member,
                               const char* password, const ExpandOptions& options) {
  if (input_seek(in, static_cast<std::int64_t>(member.data_offset), SeekOrigin::start) != 0)
    return DecodeStatus::cannot_seek;
  empty_input(in);
  MemberCodec codec{member.codec, member.code_bits, member.original_size, member.cut_to_size, member.size_known,
                    OutputCheck::crc16};
  switch (member.check_kind) {
    case CheckKind::crc16:
      break;
    case CheckKind::crc16_xmodem:
      codec.check = OutputCheck::crc16_xmodem;
      break;
    case CheckKind::sum16:
    case CheckKind::sum16_trailing:
      codec.check = OutputCheck::sum16;
      break;
  }
  if (member.check_kind != CheckKind::crc16_xmodem)
    return expand_member(in, out, work, codec, member.compressed_size, password, options);
  // The stored bytes past the member (the last sector's padding) go into
  // the CRC only.
  const std::uint32_t delivered = std::min(member.original_size, member.compressed_size);
  DecodeStatus status = expand_member(in, out, work, codec, delivered, password, options);
  if (status != DecodeStatus::done) return status;
  in.member_left = member.compressed_size - delivered;
  for (int b; (b = read_member_byte(in)) != INPUT_END;) {
    const std::uint8_t byte = static_cast<std::uint8_t>(b);
    out.member_crc = crc16_xmodem_update(out.member_crc, {&byte, 1});
  }
  return status;
}

}  // namespace quillex
