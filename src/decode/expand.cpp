#include "decode/expand.h"

#include "archive/format.h"
#include "archive/reader.h"
#include "archive/codecs.h"
#include "decode/decoders.h"
#include "decode/family.h"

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

DecodeStatus run_decoder(InputBuffer& in, OutputBuffer& out, WorkArea& work, std::uint8_t method, DecodePath path) {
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
      status = unsqueeze(in, out, tables, path);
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
      return untrim(in, o, work_tables<TrimmedTables>(work));
    case CODEC_DISTILLED:
      return undistill(in, o, work_tables<DistilledTables>(work), path);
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

bool codec_expandable(std::uint8_t codec) { return method_expandable(codec) || is_family_codec(codec); }

DecodeStatus expand_member(InputBuffer& in, OutputBuffer& out, WorkArea& work, std::uint8_t method,
                           std::uint32_t compressed_size, const char* password, const ExpandOptions& options) {
  out.member_crc = 0;
  out.disk_call_flags = 0;
  out.crc_by_table = options.path == DecodePath::reference;
  in.member_left = compressed_size;
  if (!method_expandable(method)) return DecodeStatus::unknown_method;
  if (compressed_size == 0) return DecodeStatus::done;
  out.rle_escape = 0;
  reset_output(out, DATA_START);
  const GarbledMember garbled(in, password);
  return run_decoder(in, out, work, method, options.path);
}

// The family codecs: the reference option also sets the CRC's table form;
// distilled and the LZW of up to 16 bits have fast paths, crushed and
// trimmed one path each.
DecodeStatus expand_member(InputBuffer& in, OutputBuffer& out, WorkArea& work, const MemberCodec& codec,
                           std::uint32_t compressed_size, const char* password, const ExpandOptions& options) {
  if (!is_family_codec(codec.codec))
    return expand_member(in, out, work, codec.codec, compressed_size, password, options);
  out.member_crc = 0;
  out.disk_call_flags = 0;
  out.crc_by_table = options.path == DecodePath::reference;
  in.member_left = compressed_size;
  if (compressed_size == 0 && codec.original_size == 0) return DecodeStatus::done;
  out.rle_escape = 0;
  reset_output(out, DATA_START);
  const GarbledMember garbled(in, password);
  BoundedOutput bounded{out, codec.original_size, codec.cut_to_size};
  // Whatever the ending, the bytes decoded before it are flushed; a sink
  // that stopped takes nothing more.
  const DecodeStatus status = run_family_decoder(in, bounded, work, codec, options.path);
  if (status == DecodeStatus::sink_stopped) return status;
  if (flush_output(out) == FlushStatus::stopped) return DecodeStatus::sink_stopped;
  return status;
}

DecodeStatus expand_catalogued(InputBuffer& in, OutputBuffer& out, WorkArea& work, const MemberInfo& member,
                               const char* password, const ExpandOptions& options) {
  if (input_seek(in, static_cast<std::int64_t>(member.data_offset), SeekOrigin::start) != 0)
    return DecodeStatus::cannot_seek;
  empty_input(in);
  const MemberCodec codec{member.codec, member.code_bits, member.original_size, member.cut_to_size};
  return expand_member(in, out, work, codec, member.compressed_size, password, options);
}

}  // namespace quillex
