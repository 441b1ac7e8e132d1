#include "decode/expand.h"

#include "archive/format.h"
#include "archive/reader.h"
#include "decode/decoders.h"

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

DecodeStatus run_decoder(InputBuffer& in, OutputBuffer& out, WorkArea& work, std::uint8_t method) {
  switch (method) {
    case METHOD_STORED:
      copy_stored(in, out);
      break;
    case METHOD_PACKED:
      unpack(in, out);
      break;
    case METHOD_SQUEEZED: {
      const DecodeStatus tree = read_squeeze_tree(in, work.squeeze);
      if (tree != DecodeStatus::done) return tree;
      unsqueeze(in, out, work.squeeze);
      break;
    }
    case METHOD_OLD_CRUNCHED:
    case METHOD_OLD_CRUNCHED_RLE:
      if (uncrunch_old(in, out, work.old_crunch, method == METHOD_OLD_CRUNCHED_RLE) == DecodeResult::table_overflow)
        return DecodeStatus::table_overflow;
      break;
    case METHOD_CRUNCHED: {
      reset_output(out, LZW_DATA_START);
      const LoweredThreshold lowered(out);
      expand_dynamic_lzw(in, out, work.lzw, 12);
      break;
    }
    case METHOD_SQUASHED:
      reset_output(out, LZW_DATA_START);
      expand_dynamic_lzw(in, out, work.lzw, 13);
      break;
  }
  flush_output(out);
  return DecodeStatus::done;
}

}  // namespace

bool method_expandable(std::uint8_t method) {
  return method >= METHOD_STORED && method <= METHOD_SQUASHED && method != METHOD_OLD_CRUNCHED_7;
}

DecodeStatus expand_member(InputBuffer& in, OutputBuffer& out, WorkArea& work, std::uint8_t method,
                           std::uint32_t compressed_size, const char* password) {
  out.member_crc = 0;
  out.disk_call_flags = 0;
  in.member_left = compressed_size;
  if (!method_expandable(method)) return DecodeStatus::unknown_method;
  if (compressed_size == 0) return DecodeStatus::done;
  out.rle_escape = 0;
  reset_output(out, DATA_START);
  const GarbledMember garbled(in, password);
  try {
    return run_decoder(in, out, work, method);
  } catch (const SinkStopped&) {
    return DecodeStatus::sink_stopped;
  }
}

DecodeStatus expand_catalogued(InputBuffer& in, OutputBuffer& out, WorkArea& work, const MemberInfo& member,
                               const char* password) {
  input_seek(in, static_cast<std::int64_t>(member.data_offset), SeekOrigin::start);
  empty_input(in);
  return expand_member(in, out, work, member.codec, member.compressed_size, password);
}

}  // namespace quillex
