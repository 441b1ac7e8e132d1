// The catalogue of Spark archives: ARC member sequences whose headers,
// with bit 7 of the method byte set, carry RISC OS load and exec addresses
// and attributes. A stored member of file type 0xDDC whose data are a whole
// Spark archive is a directory; its contents are read within its data.
#include <cstring>
#include <string>
#include <vector>

#include "archive/catalogue_read.h"
#include "archive/family_format.h"

namespace quillex {

namespace {

std::uint8_t spark_codec(std::uint8_t method) {
  switch (method) {
    case METHOD_STORED_OLD:
    case METHOD_STORED: return METHOD_STORED;
    case METHOD_PACKED:
    case METHOD_SQUEEZED:
    case METHOD_OLD_CRUNCHED:
    case METHOD_OLD_CRUNCHED_RLE:
    case METHOD_CRUNCHED:
    case METHOD_SQUASHED: return method;
    case SPARK_METHOD_COMPRESSED: return CODEC_COMPRESS;
    default: return CODEC_NONE;
  }
}

bool spark_member_method(std::uint8_t method) {
  return (method >= METHOD_STORED_OLD && method <= METHOD_SQUASHED) || method == SPARK_METHOD_COMPRESSED;
}

struct SparkWalk {
  ByteSource& src;
  const CatalogueLimits& limits;
};

// Reads the Spark sequence in [pos, end) into `sink`. True when it ended
// with its end marker; otherwise the problem is noted in `sink`.
bool walk_spark(SparkWalk& w, CatalogueSink& sink, std::uint64_t pos, std::uint64_t end, const std::string& prefix,
                std::uint16_t depth) {
  for (;;) {
    if (sink.limit_reached) return false;
    std::uint8_t lead[2];
    if (end - pos < 2 || !read_at(w.src, pos, lead, 2)) {
      note_problem(sink, CatalogueProblem::no_end_marker, pos);
      return false;
    }
    if (lead[0] != ARC_MARKER) {
      note_problem(sink, CatalogueProblem::bad_header, pos);
      return false;
    }
    const bool acorn = (lead[1] & SPARK_ACORN_BIT) != 0;
    const std::uint8_t method = lead[1] & SPARK_METHOD_MASK;
    if (method == METHOD_END) return true;
    if (!spark_member_method(method)) {
      note_problem(sink, CatalogueProblem::bad_header, pos);
      return false;
    }
    // The ARC header, without the expanded size for method 1, then the
    // RISC OS words of an Acorn header.
    const int arc_size = method == METHOD_STORED_OLD ? SHORT_HEADER_SIZE : HEADER_SIZE;
    const int size = arc_size + (acorn ? SPARK_RISCOS_SIZE : 0);
    std::uint8_t h[HEADER_SIZE + SPARK_RISCOS_SIZE];
    if (static_cast<std::uint64_t>(size) > end - pos || !read_at(w.src, pos, h, static_cast<std::size_t>(size))) {
      note_problem(sink, CatalogueProblem::cut_header, pos);
      return false;
    }
    ArcEntryHeader header;
    parse_header_body(h + 2, method, header);
    MemberInfo m;
    m.header_offset = pos;
    m.data_offset = pos + static_cast<std::uint64_t>(size);
    m.compressed_size = header.compressed_size;
    m.original_size = header.expanded_size;
    m.method = method;
    m.codec = spark_codec(method);
    m.dos_date = header.date;
    m.dos_time = header.time;
    m.crc = header.crc;
    m.name = field_text(reinterpret_cast<const std::uint8_t*>(header.name), NAME_FIELD_SIZE - 1);
    m.path = prefix + (acorn ? riscos_leaf(m.name) : m.name);
    m.depth = depth;
    if (acorn) {
      const std::uint8_t* words = h + arc_size;
      m.has_riscos = true;
      m.riscos = riscos_info(load_le32(words), load_le32(words + 4), load_le32(words + 8));
    }
    const std::uint64_t next = m.data_offset + m.compressed_size;
    if (next > end) {
      // A member cut by the end of the file is still listed; inside a
      // directory it is not.
      if (depth == 0) (void)add_member(sink, w.limits, std::move(m));
      note_problem(sink, CatalogueProblem::data_past_end, pos);
      return false;
    }
    if (acorn && method == METHOD_STORED && m.riscos.filetype == RISCOS_FILETYPE_ARCHIVE && m.compressed_size >= 2) {
      // A directory when its data read cleanly as a Spark archive; a Spark
      // archive kept as a file otherwise.
      std::uint8_t first = 0;
      if (read_at(w.src, m.data_offset, &first, 1) && first == ARC_MARKER) {
        if (depth + 1u > depth_limit(w.limits)) {
          note_problem(sink, CatalogueProblem::too_deep, pos);
          return false;
        }
        std::vector<MemberInfo> inner;
        std::vector<MemberSpan> inner_spans;
        CatalogueSink trial = trial_sink(sink, inner, inner_spans);
        const std::string inner_prefix = m.path + "/";
        const auto inner_depth = static_cast<std::uint16_t>(depth + 1);
        const bool clean = walk_spark(w, trial, m.data_offset, next, inner_prefix, inner_depth);
        if (clean || trial.limit_reached) {
          // A limit met inside keeps the directory and the members read
          // before it (counted with the directory, so they fit).
          m.is_directory = true;
          m.has_crc = false;   // what writers put in a directory's CRC word is not the CRC of anything
          m.codec = CODEC_NONE;
          const std::uint64_t inner_at = m.data_offset;
          if (!add_member(sink, w.limits, std::move(m))) return false;
          if (delivering(sink)) {
            // A delivery's trial only counted: the members are read again,
            // the same ones, into the sink.
            if (!walk_spark(w, sink, inner_at, next, inner_prefix, inner_depth) && sink.limit_reached) return false;
          } else {
            adopt_trial(sink, trial);
          }
          if (trial.limit_reached) {
            note_problem(sink, trial.problem, trial.problem_offset);
            return false;
          }
          pos = next;
          continue;
        }
      }
    }
    if (!add_member(sink, w.limits, std::move(m))) return false;
    pos = next;
  }
}

}  // namespace

void read_spark_catalogue(ByteSource& src, Catalogue& catalogue, const CatalogueLimits& limits) {
  SparkWalk w{src, limits};
  CatalogueSink sink = catalogue_sink(src, catalogue);
  // The top-level end marker lies after the last top-level member.
  if (walk_spark(w, sink, 0, src.size, std::string(), 0)) catalogue.archive_end = sink.top_end + END_MARKER_SIZE;
  close_sink(sink, catalogue);
}

}  // namespace quillex
