#include "archive/catalogue.h"

#include <algorithm>
#include <cstring>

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
  return input_read_direct(src.in, to, n) == n;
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

// Members whose stored bytes overlap those of a member before them (in
// the order of their data) are left out: the same bytes listed twice are
// how an archive multiplies its output, never how one is written.
// Directories hold their members' bytes and take no part.
void refuse_overlapping_data(Catalogue& catalogue) {
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < catalogue.members.size(); ++i) {
    const MemberInfo& m = catalogue.members[i];
    if (!m.is_directory && m.compressed_size > 0) order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return catalogue.members[a].data_offset < catalogue.members[b].data_offset;
  });
  std::vector<bool> refused(catalogue.members.size(), false);
  std::uint64_t reach = 0;   // the end of the stored bytes seen so far
  bool any = false;
  std::uint64_t first_at = 0;
  for (const std::size_t i : order) {
    const MemberInfo& m = catalogue.members[i];
    if (m.data_offset < reach) {
      refused[i] = true;
      if (!any) first_at = m.header_offset;
      any = true;
      continue;
    }
    reach = m.data_offset + m.compressed_size;
  }
  if (!any) return;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < catalogue.members.size(); ++i)
    if (!refused[i]) catalogue.members[kept++] = std::move(catalogue.members[i]);
  catalogue.members.resize(kept);
  if (catalogue.problem == CatalogueProblem::none) {
    catalogue.problem = CatalogueProblem::overlapping_data;
    catalogue.problem_offset = first_at;
  }
  if (catalogue.status == CatalogueStatus::ok) catalogue.status = CatalogueStatus::damaged;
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

bool add_member(CatalogueSink& sink, const CatalogueLimits& limits, MemberInfo&& member) {
  if (sink.counted + sink.members->size() >= limits.max_members) {
    note_problem(sink, CatalogueProblem::too_many_members, member.header_offset);
    return false;
  }
  sink.members->push_back(std::move(member));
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

CatalogueStatus read_catalogue(InputBuffer& in, std::uint64_t size, Catalogue& catalogue,
                               const CatalogueLimits& limits) {
  catalogue = Catalogue{};
  ByteSource src{in, size};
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
  refuse_overlapping_data(catalogue);
  // Reading by offset needs a source that seeks; a pipe gives what it
  // read before the first seek back failed.
  if (src.cannot_seek) catalogue.status = CatalogueStatus::cannot_seek;
  empty_input(in);
  return catalogue.status;
}

}  // namespace quillex
