#include "archive/catalogue.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "archive/catalogue_read.h"
#include "archive/family_format.h"

namespace quillex {

const char* archive_format_name(ArchiveFormat format) {
  switch (format) {
    case ArchiveFormat::arc: return "ARC";
    case ArchiveFormat::pak: return "PAK";
    case ArchiveFormat::arc7: return "ARC7";
    case ArchiveFormat::spark: return "Spark";
    case ArchiveFormat::arcfs: return "ArcFS";
    case ArchiveFormat::lbr: return "LBR";
    case ArchiveFormat::squeezed: return "Squeezed";
    case ArchiveFormat::crunched: return "Crunched";
    case ArchiveFormat::crlzh: return "CrLZH";
  }
  return "ARC";
}

// What a small read brings into the cache: a few headers' worth, so that
// members far apart cost one read each and small ones share a read.
constexpr std::size_t READ_AHEAD = 4096;

bool read_at(ByteSource& src, std::uint64_t at, std::uint8_t* to, std::size_t n) {
  if (at > src.size || n > src.size - at) return false;
  if (n == 0) return true;
  if (at >= src.cached_at && at - src.cached_at <= src.cached && n <= src.cached - (at - src.cached_at)) {
    std::memcpy(to, src.in.data + (at - src.cached_at), n);
    return true;
  }
  empty_input(src.in);
  if (input_seek(src.in, static_cast<std::int64_t>(at), SeekOrigin::start) != 0) {
    src.cannot_seek = true;
    return false;
  }
  if (n > READ_AHEAD) return input_read_direct(src.in, to, n) == n;
  // A header or a record: the bytes after it come into the cache too, so
  // that the next header, when members are small, is a copy.
  src.cached = 0;
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(src.size - at, READ_AHEAD));
  const std::size_t got = input_read_direct(src.in, src.in.data, want);
  if (got < n) return false;
  src.cached_at = at;
  src.cached = got;
  std::memcpy(to, src.in.data, n);
  return true;
}

std::uint64_t find_byte(ByteSource& src, std::uint64_t from, std::uint64_t end, std::uint8_t byte) {
  end = std::min(end, src.size);
  while (from < end) {
    if (from < src.cached_at || from - src.cached_at >= src.cached) {
      // Fill the cache from `from` on.
      src.cached = 0;
      empty_input(src.in);
      if (input_seek(src.in, static_cast<std::int64_t>(from), SeekOrigin::start) != 0) {
        src.cannot_seek = true;
        return end;
      }
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(src.size - from, INPUT_BLOCK_SIZE));
      const std::size_t got = input_read_direct(src.in, src.in.data, want);
      if (got == 0) return end;
      src.cached_at = from;
      src.cached = got;
    }
    const std::size_t skip = static_cast<std::size_t>(from - src.cached_at);
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(end - from, src.cached - skip));
    if (const void* hit = std::memchr(src.in.data + skip, byte, n))
      return from + static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(hit) - (src.in.data + skip));
    from += n;
  }
  return end;
}

std::size_t classic_walk_members(ByteSource& src, std::uint64_t from, std::uint64_t end, std::size_t limit) {
  std::size_t members = 0;
  std::uint64_t pos = from;
  while (members < limit) {
    std::uint8_t method = 0;
    const std::uint64_t at = find_marker(src, pos, end, [&](std::uint64_t, std::uint8_t b) {
      method = b;
      return b <= METHOD_HIGHEST;
    });
    if (at >= end || method == METHOD_END) break;
    const std::uint64_t header = method == METHOD_STORED_OLD ? SHORT_HEADER_SIZE : HEADER_SIZE;
    std::uint8_t bytes[HEADER_SIZE];
    if (end - at < header || !read_at(src, at, bytes, static_cast<std::size_t>(header))) break;
    ArcEntryHeader h;
    parse_header_body(bytes + 2, method, h);
    ++members;
    pos = at + header + h.compressed_size;
    if (pos >= end) break;
  }
  return members;
}

namespace {

// Members whose stored bytes overlap those of a member before them (in
// the order of their data) are left out: the same bytes listed twice are
// how an archive multiplies its output, never how one is written.
// Directories hold their members' bytes and take no part (they have no
// span). Returns the indices left out, ascending; `first_at` is the header
// of the first of them in the order of their data.
std::vector<std::uint32_t> overlapping_members(std::vector<MemberSpan>& spans, std::uint64_t& first_at) {
  std::stable_sort(spans.begin(), spans.end(),
                   [](const MemberSpan& a, const MemberSpan& b) { return a.data_offset < b.data_offset; });
  std::vector<std::uint32_t> refused;
  std::uint64_t reach = 0;   // the end of the stored bytes seen so far
  for (const MemberSpan& span : spans) {
    if (span.data_offset < reach) {
      if (refused.empty()) first_at = span.header_offset;
      refused.push_back(span.index);
      continue;
    }
    reach = span.data_offset + span.size;
  }
  std::sort(refused.begin(), refused.end());
  return refused;
}

// Leaves the refused members out of the catalogue's counts and says why.
void note_refused(Catalogue& catalogue, const std::vector<std::uint32_t>& refused, std::uint64_t first_at) {
  if (refused.empty()) return;
  catalogue.member_count -= refused.size();
  catalogue.file_count -= refused.size();
  if (catalogue.problem == CatalogueProblem::none) {
    catalogue.problem = CatalogueProblem::overlapping_data;
    catalogue.problem_offset = first_at;
  }
  if (catalogue.status == CatalogueStatus::ok) catalogue.status = CatalogueStatus::damaged;
}

MemberSpan span_of(const MemberInfo& m, std::size_t index) {
  return MemberSpan{m.data_offset, m.header_offset, m.compressed_size, static_cast<std::uint32_t>(index)};
}

bool has_span(const MemberInfo& m) { return !m.is_directory && m.compressed_size > 0; }

void refuse_overlapping_data(Catalogue& catalogue) {
  std::vector<MemberSpan> spans;
  for (std::size_t i = 0; i < catalogue.members.size(); ++i)
    if (has_span(catalogue.members[i])) spans.push_back(span_of(catalogue.members[i], i));
  std::uint64_t first_at = 0;
  const std::vector<std::uint32_t> refused = overlapping_members(spans, first_at);
  if (refused.empty()) return;
  note_refused(catalogue, refused, first_at);
  std::size_t kept = 0, next = 0;
  for (std::size_t i = 0; i < catalogue.members.size(); ++i) {
    if (next < refused.size() && refused[next] == i) {
      ++next;
      continue;
    }
    // Never a member onto itself: a string moved onto itself is left empty.
    if (kept != i) catalogue.members[kept] = std::move(catalogue.members[i]);
    ++kept;
  }
  catalogue.members.resize(kept);
}

}  // namespace

void check_span(OverlapCheck& check, const MemberSpan& span) {
  if (check.keep_all) {
    check.spans.push_back(span);
    return;
  }
  if (span.data_offset < check.last) {
    check.out_of_order = true;
    return;
  }
  // In the order of their data, as the sort in overlapping_members puts them.
  check.last = span.data_offset;
  if (span.data_offset < check.reach) {
    if (check.refused.empty()) check.first_at = span.header_offset;
    check.refused.push_back(span.index);
    return;
  }
  check.reach = span.data_offset + span.size;
}

CatalogueSink catalogue_sink(ByteSource& src, Catalogue& catalogue) {
  CatalogueSink sink;
  if (src.stream == nullptr) sink.members = &catalogue.members;
  else sink.stream = src.stream;
  return sink;
}

CatalogueSink trial_sink(const CatalogueSink& parent, std::vector<MemberInfo>& members, std::vector<MemberSpan>& spans) {
  CatalogueSink trial;
  trial.counted = parent.counted + parent.added + 1;
  if (parent.members != nullptr) trial.members = &members;
  else if (parent.spans != nullptr || surveying(parent)) trial.spans = &spans;
  return trial;
}

void adopt_trial(CatalogueSink& sink, CatalogueSink& trial) {
  if (sink.members != nullptr && trial.members != nullptr)
    for (MemberInfo& m : *trial.members) sink.members->push_back(std::move(m));
  if (trial.spans != nullptr) {
    for (const MemberSpan& span : *trial.spans) {
      if (sink.spans != nullptr) sink.spans->push_back(span);
      else if (surveying(sink)) check_span(sink.stream->overlap, span);
    }
  }
  sink.added += trial.added;
  sink.files += trial.files;
}

void close_sink(const CatalogueSink& sink, Catalogue& catalogue) {
  catalogue.status = sink.status;
  catalogue.problem = sink.problem;
  catalogue.problem_offset = sink.problem_offset;
  catalogue.damaged_stretches = sink.damaged_stretches;
  catalogue.member_count = sink.added;
  catalogue.file_count = sink.files;
}

void note_problem(CatalogueSink& sink, CatalogueProblem problem, std::uint64_t at) {
  const bool limit = problem == CatalogueProblem::too_deep || problem == CatalogueProblem::too_many_members;
  if (sink.problem == CatalogueProblem::none) {
    sink.problem = problem;
    sink.problem_offset = at;
  }
  if (limit) {
    sink.status = CatalogueStatus::too_many;
    sink.limit_reached = true;
  } else if (sink.status == CatalogueStatus::ok) {
    sink.status = CatalogueStatus::damaged;
  }
}

namespace {

// A delivery's member: finished as the survey found, handed over unless
// the survey left it out.
bool deliver_member(MemberStream& stream, std::size_t index, std::size_t file, MemberInfo& m) {
  if (!m.is_directory) finish_family_member(*stream.src, stream.finish, file, stream.next_record, m);
  const std::vector<std::uint32_t>& refused = stream.overlap.refused;
  while (stream.next_refused < refused.size() && refused[stream.next_refused] < index) ++stream.next_refused;
  if (stream.next_refused < refused.size() && refused[stream.next_refused] == index) return true;
  return stream.take(stream.user, stream.delivered++, m);
}

}  // namespace

bool add_member(CatalogueSink& sink, const CatalogueLimits& limits, MemberInfo&& member) {
  const std::size_t index = sink.counted + sink.added;
  if (index >= limits.max_members) {
    note_problem(sink, CatalogueProblem::too_many_members, member.header_offset);
    return false;
  }
  ++sink.added;
  if (!member.is_directory) ++sink.files;
  if (member.depth == 0) sink.top_end = member.data_offset + member.compressed_size;
  if (sink.members != nullptr) {
    sink.members->push_back(std::move(member));
  } else if (sink.spans != nullptr) {
    if (has_span(member)) sink.spans->push_back(span_of(member, index));
  } else if (surveying(sink)) {
    if (has_span(member)) check_span(sink.stream->overlap, span_of(member, index));
  } else if (sink.stream != nullptr && !deliver_member(*sink.stream, index, sink.files, member)) {
    sink.limit_reached = true;
    return false;
  }
  return true;
}

std::string field_text(const std::uint8_t* field, std::size_t size) {
  std::size_t len = 0;
  while (len < size && field[len] != 0) ++len;
  return std::string(reinterpret_cast<const char*>(field), len);
}

std::string riscos_leaf(const std::string& name) {
  std::string leaf = name;
  for (char& c : leaf) {
    if (c == '/') c = '.';
    else if (c == '.') c = '/';
  }
  return leaf;
}

RiscOsInfo riscos_info(std::uint32_t load, std::uint32_t exec, std::uint32_t attributes) {
  RiscOsInfo r;
  r.load = load;
  r.exec = exec;
  r.attributes = attributes;
  if ((load & RISCOS_STAMPED_MASK) == RISCOS_STAMPED_MASK) {
    r.filetype = static_cast<int>((load >> RISCOS_FILETYPE_SHIFT) & RISCOS_FILETYPE_MASK);
    r.centiseconds = (std::uint64_t{load & 0xFFu} << 32) | exec;
  }
  return r;
}

namespace {

// The registry's reader for the input, then the checks on the whole
// catalogue. With a survey (src.stream), the members are counted and
// their spans kept; the members left out are the stream's `refused`.
const RegistryReader* read_from(ByteSource& src, Catalogue& catalogue, const CatalogueLimits& limits) {
  int confidence = 0;
  const RegistryReader* reader = best_reader(src, confidence);
  drop_cache(src);
  if (reader == nullptr) {
    catalogue.status = CatalogueStatus::not_an_archive;
  } else if (reader->read == nullptr) {
    catalogue.status = CatalogueStatus::not_ours;
    catalogue.identified = reader->key;
    catalogue.identified_as = reader->description;
  } else {
    reader->read(src, catalogue, limits);
  }
  if (catalogue.format != ArchiveFormat::arcfs) hold_to_classic_walk(src, catalogue, limits);
  if (src.stream == nullptr) {
    refuse_overlapping_data(catalogue);
  } else {
    OverlapCheck& check = src.stream->overlap;
    if (check.keep_all) {
      check.refused = overlapping_members(check.spans, check.first_at);
      std::vector<MemberSpan>().swap(check.spans);
    }
    note_refused(catalogue, check.refused, check.first_at);
  }
  // Reading by offset needs a source that seeks; a pipe gives what it
  // read before the first seek back failed.
  if (src.cannot_seek) catalogue.status = CatalogueStatus::cannot_seek;
  return reader;
}

}  // namespace

CatalogueStatus read_catalogue(InputBuffer& in, std::uint64_t size, Catalogue& catalogue,
                               const CatalogueLimits& limits) {
  catalogue = Catalogue{};
  ByteSource src{in, size};
  (void)read_from(src, catalogue, limits);
  empty_input(in);
  return catalogue.status;
}

CatalogueStatus read_catalogue_streamed(InputBuffer& in, std::uint64_t size, Catalogue& catalogue,
                                        const MemberTaker& taker, const CatalogueLimits& limits,
                                        std::uint64_t stream_above) {
  if (size <= stream_above) {
    read_catalogue(in, size, catalogue, limits);
    std::vector<MemberInfo> members;
    members.swap(catalogue.members);
    taker.ready(taker.user, catalogue);
    for (std::size_t i = 0; i < members.size(); ++i)
      if (!taker.take(taker.user, i, members[i])) break;
    return catalogue.status;
  }
  catalogue = Catalogue{};
  MemberStream stream;
  const RegistryReader* reader = nullptr;
  for (;;) {
    ByteSource src{in, size};
    src.stream = &stream;
    reader = read_from(src, catalogue, limits);
    empty_input(in);
    if (!stream.overlap.out_of_order) break;
    // Members whose data come out of order (an ArcFS or LBR catalogue):
    // surveyed again, keeping every span for the overlap check.
    stream = MemberStream{};
    stream.overlap.keep_all = true;
    catalogue = Catalogue{};
  }
  taker.ready(taker.user, catalogue);
  if (reader == nullptr || reader->read == nullptr || catalogue.member_count == 0) return catalogue.status;
  // The delivery reads through a buffer of its own: the taker may expand
  // members from `in` between two members.
  const std::unique_ptr<InputBuffer> own = std::make_unique<InputBuffer>();
  if (in.memory != nullptr) input_attach_memory(*own, in.memory, in.memory_size);
  else input_attach_handle(*own, in.handle);
  ByteSource src{*own, size};
  src.stream = &stream;
  stream.delivering = true;
  stream.archive_offset = catalogue.archive_offset;
  stream.src = &src;
  stream.take = taker.take;
  stream.user = taker.user;
  Catalogue again;
  reader->read(src, again, limits);
  return catalogue.status;
}

}  // namespace quillex
