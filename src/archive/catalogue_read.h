// What the catalogue readers (family.cpp, spark.cpp, arcfs.cpp) share:
// reading bytes at an offset, recording members within the limits, the
// first problem met, and RISC OS names and metadata. Internal to archive/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "archive/catalogue.h"
#include "archive/codecs.h"
#include "archive/format.h"
#include "archive/input.h"
#include "archive/registry.h"

namespace quillex {

// No decoder for the member (expand_member then reports unknown_method).
inline constexpr std::uint8_t CODEC_NONE = 0;

struct MemberStream;

// The archive as random-access bytes: a file or memory of `size` bytes.
// The input block caches the stretch the last scan (find_byte) read, so
// that a scan goes through the file once however often it stops: reads
// inside the stretch are copies, reads outside it go to the source and
// leave it as it is.
struct ByteSource {
  InputBuffer& in;
  std::uint64_t size;
  std::uint64_t cached_at = 0;   // in.data holds the bytes [cached_at, cached_at + cached)
  std::size_t cached = 0;
  bool cannot_seek = false;      // a seek failed (a pipe, a FIFO): reads there came back false
  MemberStream* stream = nullptr;  // members are surveyed or handed over, not kept (read_catalogue_streamed)
};

// Reads n bytes at `at`; false (nothing promised about `to`) when the
// source holds fewer than n bytes there.
bool read_at(ByteSource& src, std::uint64_t at, std::uint8_t* to, std::size_t n);
// The offset of the first `byte` in [from, end), or `end` when there is none.
std::uint64_t find_byte(ByteSource& src, std::uint64_t from, std::uint64_t end, std::uint8_t byte);
// The marker scan: the first marker 0x1A in [from, end) whose method byte
// (the byte after the last of a run of markers) `accept(offset, method)`
// takes, with `offset` that last marker's; `end` when there is none.
template <typename Accept>
std::uint64_t find_marker(ByteSource& src, std::uint64_t from, std::uint64_t end, Accept accept) {
  std::uint64_t scan = from;
  for (;;) {
    std::uint64_t m = find_byte(src, scan, end, ARC_MARKER);
    if (m >= end) return end;
    std::uint8_t method = ARC_MARKER;
    while (method == ARC_MARKER) {
      if (m + 1 >= end || !read_at(src, m + 1, &method, 1)) return end;
      if (method == ARC_MARKER) ++m;
    }
    if (accept(m, method)) return m;
    scan = m + 1;
  }
}

// How the classic walk (the DOS command line's, archive/reader.cpp) goes
// through [from, end): from one header to the next by the marker scan
// taking methods up to METHOD_HIGHEST, past each member's stored bytes,
// until an end marker, a cut header or `end`. Counts the member headers it
// meets (at most `limit`).
std::size_t classic_walk_members(ByteSource& src, std::uint64_t from, std::uint64_t end, std::size_t limit);

// Forgets the cached stretch (before anything else uses the input block).
inline void drop_cache(ByteSource& src) { src.cached = 0; }

// The stored bytes of a member, for the overlap check; `index` is the
// member's place among all the reader met, in reading order.
struct MemberSpan {
  std::uint64_t data_offset;
  std::uint64_t header_offset;
  std::uint32_t size;
  std::uint32_t index;
};

// What the family reader learns of its file members only after its walk:
// which dialect method 10 is, PAK's path and remark records, a PK
// trailer's member comments. Applied to each file member by its number
// (1 for the first, directories not counted) with finish_family_member.
struct FamilyFinish {
  struct Record {
    std::uint64_t at;        // the record's text
    std::uint32_t length;    // its bytes, at most PAK_TEXT_MAX
    std::uint32_t file;
    std::uint8_t type;       // PAK_RECORD_REMARK or PAK_RECORD_PATH
  };
  std::uint8_t method10_codec = 0;          // CODEC_TRIMMED or CODEC_CRUSHED; 0 while undecided
  std::uint8_t method10_alternative = 0;
  std::vector<Record> records;              // ordered by file number, chain order within one
  std::uint64_t comments_at = 0;            // file k's PK comment: 32 bytes at comments_at + 32 (k - 1),
  std::uint64_t comments_end = 0;           // while they end by comments_end
};
// Finishes file member number `file` (counting from 1); `next_record` is
// where its records are looked for in `finish.records` and is moved past
// them (members come in file order).
void finish_family_member(ByteSource& src, const FamilyFinish& finish, std::size_t file, std::size_t& next_record,
                          MemberInfo& m);

// The overlap check of a survey (refuse_overlapping_data's rule without the
// members): where members come in the order of their data, as in every
// sequential format, each is judged as it comes and nothing is kept; a
// survey that meets them out of order is made again with `keep_all`, which
// keeps every span and judges them at the end.
struct OverlapCheck {
  bool keep_all = false;
  std::vector<MemberSpan> spans;       // keep_all: every member with stored bytes
  bool out_of_order = false;           // not keep_all: a member's data lie before an earlier one's
  std::uint64_t last = 0;              // the data offset of the last member judged
  std::uint64_t reach = 0;             // where the stored bytes kept so far end
  std::vector<std::uint32_t> refused;  // members (reading order) left out, ascending
  std::uint64_t first_at = 0;          // the header of the first of them (in the order of their data)
};
void check_span(OverlapCheck& check, const MemberSpan& span);

// A catalogue too large to keep whole is read twice (read_catalogue_streamed):
// a survey, which keeps of each member only the span of its stored bytes
// and what the readers learn at the end, then a delivery, which reads the
// members again and hands each over, finished, as it is met.
struct MemberStream {
  bool delivering = false;
  std::uint64_t archive_offset = 0;       // where the survey's archive starts: the delivery reads from there
  OverlapCheck overlap;                   // the survey's; its `refused` is applied by the delivery
  FamilyFinish finish;                    // found by the survey, applied by the delivery
  // The delivery.
  ByteSource* src = nullptr;
  std::size_t next_record = 0;
  std::size_t next_refused = 0;
  std::size_t delivered = 0;
  bool (*take)(void* user, std::size_t index, const MemberInfo& member) = nullptr;
  void* user = nullptr;
};

// Where a reader puts what it finds: members kept in `members` (the
// catalogue's own list, or a trial list for a Spark member that may be a
// directory), or their spans kept in `spans` (a survey's trial list), or
// given to `stream` (a survey's overlap check, or a delivery); with none
// of them, members are only counted. `counted` is how
// many members the whole catalogue holds before this sink's first, for the
// member limit and the members' indices.
struct CatalogueSink {
  std::vector<MemberInfo>* members = nullptr;
  std::vector<MemberSpan>* spans = nullptr;
  MemberStream* stream = nullptr;
  std::size_t counted = 0;
  std::size_t added = 0;          // members this sink took
  std::size_t files = 0;          // of them, those that are not directories
  std::uint64_t top_end = 0;      // where the stored bytes of the last member at depth 0 end
  CatalogueStatus status = CatalogueStatus::ok;
  CatalogueProblem problem = CatalogueProblem::none;
  std::uint64_t problem_offset = 0;
  unsigned damaged_stretches = 0;
  bool limit_reached = false;   // stop reading: a limit was met, or the delivery's taker said stop
};

// The sink a reader starts with: the catalogue's list, or the stream's.
CatalogueSink catalogue_sink(ByteSource& src, Catalogue& catalogue);
// True when the sink hands its members over as they are read.
inline bool delivering(const CatalogueSink& sink) { return sink.stream != nullptr && sink.stream->delivering; }
inline bool delivering(const ByteSource& src) { return src.stream != nullptr && src.stream->delivering; }
// True when the sink is a survey's: members counted, their spans judged.
inline bool surveying(const CatalogueSink& sink) { return sink.stream != nullptr && !sink.stream->delivering; }
// A sink for a trial read of members that come after `parent`'s next one
// (a Spark directory's): kept in `members`, or their spans in `spans` in a
// survey; while delivering, only counted (the directory, once it is one,
// is read again into the parent).
CatalogueSink trial_sink(const CatalogueSink& parent, std::vector<MemberInfo>& members, std::vector<MemberSpan>& spans);
// Takes a trial's members into `sink` (kept or surveyed; not while delivering).
void adopt_trial(CatalogueSink& sink, CatalogueSink& trial);
// Copies the sink's outcome (status, problem, counts) into the catalogue.
void close_sink(const CatalogueSink& sink, Catalogue& catalogue);

// Records the first problem; a later one changes nothing but the status
// (too_many outranks damaged).
void note_problem(CatalogueSink& sink, CatalogueProblem problem, std::uint64_t at);
// Takes a member; false when reading must stop: the member limit is
// reached (too_many), or the delivery's taker said stop.
bool add_member(CatalogueSink& sink, const CatalogueLimits& limits, MemberInfo&& member);
// The deepest nesting any reader follows, whatever the limits say (the
// readers recurse once per level).
inline constexpr std::uint32_t DEPTH_CEILING = 256;
inline std::uint32_t depth_limit(const CatalogueLimits& limits) {
  return limits.max_depth < DEPTH_CEILING ? limits.max_depth : DEPTH_CEILING;
}

// A fixed name field up to its first zero (bytes after it are leftovers).
std::string field_text(const std::uint8_t* field, std::size_t size);
// A RISC OS leaf as a path component: '/' and '.' exchanged.
std::string riscos_leaf(const std::string& name);
// The file type and stamp from load and exec (RiscOsInfo).
RiscOsInfo riscos_info(std::uint32_t load, std::uint32_t exec, std::uint32_t attributes);

// What a bid sees: the first bytes (up to BID_HEAD_SIZE) and the size of
// the input, and the input itself for a reader that must look further.
struct BidInput {
  const std::uint8_t* head;
  std::size_t head_size;
  std::uint64_t size;
  ByteSource& src;
};

// One line of the registry (registry.cpp). `bid` returns 0 ("not mine")
// up to `ceiling`; `read` is null for a kind that is named, not read.
struct RegistryReader {
  const char* key;
  const char* description;
  ContentKind kind;
  int ceiling;
  int (*bid)(const BidInput& input);
  void (*read)(ByteSource& src, Catalogue& catalogue, const CatalogueLimits& limits);
};

// The reader whose bid on the input is the highest (null when none bids),
// and its bid.
const RegistryReader* best_reader(ByteSource& src, int& confidence);

// The readers of each format, with their bids. The archive starts at `start`.
void read_family_catalogue(ByteSource& src, std::uint64_t start, Catalogue& catalogue, const CatalogueLimits& limits);
void read_spark_catalogue(ByteSource& src, Catalogue& catalogue, const CatalogueLimits& limits);
void read_arcfs_catalogue(ByteSource& src, Catalogue& catalogue, const CatalogueLimits& limits);
// Holds an ARC-family or Spark catalogue that says ok to the classic walk:
// read again, or damaged, when that walk meets more member headers.
void hold_to_classic_walk(ByteSource& src, Catalogue& catalogue, const CatalogueLimits& limits);
// Where an ARC-family archive starts: 0 for a plain one, else behind a
// self-extractor's stub; 0 when nothing plausible is found.
std::uint64_t find_family_archive(ByteSource& src);
// True when a header that a stub is unlikely to hold by chance lies
// anywhere in the input (the family's last resort).
bool has_plausible_family_header(ByteSource& src);
// True when `method` starts a header of the family's member sequence.
bool family_header_method(std::uint8_t method);

int bid_lbr(const BidInput& input);
void read_lbr_catalogue(ByteSource& src, Catalogue& catalogue, const CatalogueLimits& limits);
// Squeezed (76 FF), crunched (76 FE) and CrLZH (76 FD) files.
int bid_cpm_file(const BidInput& input);
void read_cpm_file_catalogue(ByteSource& src, Catalogue& catalogue, const CatalogueLimits& limits);

}  // namespace quillex
