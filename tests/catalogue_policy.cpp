// The catalogue's verdict on archives made to mislead it: members behind
// junk that holds markers, the same stored bytes listed many times, path
// records by the thousand, RISC OS's end marker; and, over the corpus and
// thousands of made archives with junk between their members, the rule
// that holds it to the classic walk (the DOS command line's): whenever the
// catalogue says all is well, it has found at least as many members.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "archive/catalogue.h"
#include "archive/reader.h"
#include "encoders.h"
#include "harness.h"
#include "test_bytes.h"

using namespace quillex;

namespace {

Bytes le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

struct Read {
  Catalogue catalogue;
  CatalogueStatus status = CatalogueStatus::ok;
  std::size_t files = 0;  // members that are no directory
};

Read read(const Bytes& archive) {
  auto in = std::make_unique<InputBuffer>();
  input_attach_memory(*in, archive.data(), archive.size());
  Read r;
  r.status = read_catalogue(*in, archive.size(), r.catalogue);
  for (const MemberInfo& m : r.catalogue.members) r.files += m.is_directory ? 0 : 1;
  return r;
}

// The members the DOS command line's walk meets (its listing: header after
// header, each member's data passed over), from `from`.
std::size_t dos_walk_members(const Bytes& archive, std::uint64_t from) {
  auto in = std::make_unique<InputBuffer>();
  input_attach_memory(*in, archive.data(), archive.size());
  ArchiveCursor cursor;
  cursor.next_header_pos = from;
  if (from > 0 && !skip_entry_data(*in, cursor)) return 0;
  std::size_t members = 0;
  ArcEntryHeader h;
  while (read_next_header(*in, cursor, h) == HeaderStatus::member) {
    ++members;
    if (!skip_entry_data(*in, cursor)) break;
  }
  return members;
}

// The walk where the DOS command line starts it: the file's start, or the
// archive's behind an executable's stub (whose code is no member).
std::size_t dos_walk_members(const Bytes& archive, const Catalogue& c) {
  const bool stub = archive.size() >= 2 && archive[0] == 'M' && archive[1] == 'Z';
  return dos_walk_members(archive, stub ? c.archive_offset : 0);
}

// An ArcFS archive of stored entries; each entry's data offset is given,
// the data area holds `data`.
struct ArcFsEntry {
  std::string name;
  std::uint32_t length;
  std::uint32_t stored;
  std::uint32_t offset;
  std::uint16_t crc;
};
Bytes arcfs_archive(const std::vector<ArcFsEntry>& entries, const Bytes& data) {
  const std::uint32_t catalogue_length = static_cast<std::uint32_t>(entries.size() + 1) * 36;
  Bytes b(96, 0);
  std::memcpy(b.data(), "Archive", 8);
  const Bytes length = le32(catalogue_length), area = le32(96 + catalogue_length);
  std::copy(length.begin(), length.end(), b.begin() + 8);
  std::copy(area.begin(), area.end(), b.begin() + 12);
  for (const ArcFsEntry& e : entries) {
    Bytes entry(36, 0);
    entry[0] = 0x82;  // stored
    std::memcpy(entry.data() + 1, e.name.data(), std::min<std::size_t>(e.name.size(), 11));
    const Bytes fields[] = {le32(e.length), le32(0xFFFFFD00u), le32(0), le32(std::uint32_t{e.crc} << 16 | 3),
                            le32(e.stored), le32(e.offset)};
    for (int i = 0; i < 6; ++i) std::copy(fields[i].begin(), fields[i].end(), entry.begin() + 12 + 4 * i);
    b.insert(b.end(), entry.begin(), entry.end());
  }
  b.insert(b.end(), 36, 0);  // the end of the top directory
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

Bytes with_junk(const std::vector<ArcMember>& members, const Bytes& junk, bool before_first = true) {
  Bytes b = before_first ? junk : Bytes{};
  for (const ArcMember& m : members) {
    const Bytes header = build_member_header(m);
    b.insert(b.end(), header.begin(), header.end());
    b.insert(b.end(), m.data.begin(), m.data.end());
    b.insert(b.end(), junk.begin(), junk.end());
  }
  b.push_back(0x1A);
  b.push_back(0x00);
  return b;
}

std::vector<ArcMember> four_members() {
  return {make_member("A", 2, bytes_of("aaaa")), make_member("B", 3, bytes_of("bbbbbbbbbbbbbbbb")),
          make_member("C", 8, bytes_of("the third member")), make_member("D", 2, bytes_of("dd"))};
}

// Every field of two members, for a readable failure.
std::string member_text(const MemberInfo& m) {
  std::string t = std::to_string(m.header_offset) + " " + std::to_string(m.data_offset) + " " +
                  std::to_string(m.compressed_size) + " " + std::to_string(m.original_size) + " m" +
                  std::to_string(m.method) + " c" + std::to_string(m.codec) + "/" +
                  std::to_string(m.alternative_codec) + " b" + std::to_string(m.code_bits) + " d" +
                  std::to_string(m.is_directory) + std::to_string(m.depth) + " t" + std::to_string(m.has_dos_time) +
                  std::to_string(m.dos_date) + ":" + std::to_string(m.dos_time) + " crc" + std::to_string(m.has_crc) +
                  std::to_string(m.crc) + "k" + std::to_string(static_cast<int>(m.check_kind)) + " cut" +
                  std::to_string(m.cut_to_size) + " sz" + std::to_string(m.size_known) + " [" + m.name + "][" +
                  m.path + "][" + m.comment + "][" + m.long_name + "] ro" + std::to_string(m.has_riscos);
  if (m.has_riscos)
    t += std::to_string(m.riscos.load) + "," + std::to_string(m.riscos.exec) + "," +
         std::to_string(m.riscos.attributes) + "," + std::to_string(m.riscos.filetype) + "," +
         std::to_string(m.riscos.centiseconds);
  return t;
}

std::string catalogue_text(const Catalogue& c) {
  return std::to_string(static_cast<int>(c.status)) + " " + std::to_string(static_cast<int>(c.problem)) + "@" +
         std::to_string(c.problem_offset) + " " + archive_format_name(c.format) + " at " +
         std::to_string(c.archive_offset) + ".." + std::to_string(c.archive_end) + " n" +
         std::to_string(c.member_count) + " f" + std::to_string(c.file_count) + " s" +
         std::to_string(c.damaged_stretches) + " [" + c.comment + "][" + c.creator + "][" + c.modifier + "][" +
         c.warning + "][" + c.identified + "] lbr" + std::to_string(static_cast<int>(c.directory_check));
}

// What a reading handed over, member by member.
struct Streamed {
  Catalogue catalogue;
  bool ready_first = true;       // `ready` came once, before any member
  int readies = 0;
  std::vector<std::string> members;
  std::size_t stop_after = SIZE_MAX;
};

Streamed read_streamed(const Bytes& archive, const CatalogueLimits& limits, std::uint64_t stream_above,
                       std::size_t stop_after = SIZE_MAX) {
  auto in = std::make_unique<InputBuffer>();
  input_attach_memory(*in, archive.data(), archive.size());
  Streamed s;
  s.stop_after = stop_after;
  MemberTaker taker;
  taker.user = &s;
  taker.ready = [](void* user, const Catalogue&) { ++static_cast<Streamed*>(user)->readies; };
  taker.take = [](void* user, std::size_t index, const MemberInfo& m) {
    auto& s = *static_cast<Streamed*>(user);
    if (s.readies != 1 || index != s.members.size()) s.ready_first = false;
    s.members.push_back(member_text(m));
    return s.members.size() < s.stop_after;
  };
  EXPECT_EQ(read_catalogue_streamed(*in, archive.size(), s.catalogue, taker, limits, stream_above),
            s.catalogue.status);
  return s;
}

}  // namespace

TEST(CataloguePolicy, MadeArchives) {
  const Bytes block = random_bytes(4096, 5);
  const std::uint16_t block_crc = ref_crc16(block);
  // PAK: one member, then a path record repeated until the path is long.
  Bytes pak = build_archive({make_member("F", 2, bytes_of("f"))});
  for (int i = 0; i < 20000; ++i) {
    const Bytes record = {0xFE, 0x02, 0x01, 0x00, 0x04, 0x00, 0x00, 0x00, 'a', 'b', 'c', '\\'};
    pak.insert(pak.end(), record.begin(), record.end());
  }
  pak.push_back(0xFE);
  pak.push_back(0x00);
  Bytes riscos_end = build_archive(four_members(), false);
  riscos_end.push_back(0x1A);
  riscos_end.push_back(0x80);

  const struct {
    const char* what;
    Bytes archive;
    CatalogueStatus status;
    CatalogueProblem problem;
    std::size_t files;
  } cases[] = {
      {"junk with markers before methods that are none (0x0C, 0xFF) before and between members",
       with_junk(four_members(), bytes_of("JUNK\x1A\x0C\x1A\xFFJUNK")), CatalogueStatus::ok, CatalogueProblem::none,
       4},
      {"the same, with a marker before an item's method whose data would swallow the rest",
       with_junk(four_members(), Bytes{'J', 0x1A, 0x14, 'n', 'a', 'm', 'e', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0, 0, 0}),
       CatalogueStatus::damaged, CatalogueProblem::missed_members, 0 /* not checked */},
      {"classic members ended by RISC OS's end marker 1A 80", riscos_end, CatalogueStatus::ok,
       CatalogueProblem::none, 4},
      {"ArcFS: three entries over the same stored bytes",
       arcfs_archive({{"ONE", 4096, 4096, 0, block_crc}, {"TWO", 4096, 4096, 0, block_crc},
                      {"THREE", 2048, 2048, 100, block_crc}},
                     block),
       CatalogueStatus::damaged, CatalogueProblem::overlapping_data, 1},
      {"ArcFS: entries side by side",
       arcfs_archive({{"ONE", 2048, 2048, 0, ref_crc16({block.data(), 2048})},
                      {"TWO", 2048, 2048, 2048, ref_crc16({block.data() + 2048, 2048})}},
                     block),
       CatalogueStatus::ok, CatalogueProblem::none, 2},
      {"PAK: 20,000 path records for one member", pak, CatalogueStatus::ok, CatalogueProblem::none, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Read r = read(c.archive);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.catalogue.problem, c.problem);
    if (c.files) {
      EXPECT_EQ(r.files, c.files);
    }
    if (r.status == CatalogueStatus::ok) {
      EXPECT_GE(r.files, dos_walk_members(c.archive, r.catalogue));
    }
    for (const MemberInfo& m : r.catalogue.members) {
      EXPECT_LE(m.path.size(), 4096u);
      EXPECT_FALSE(m.name.empty()) << "a member kept beside one left out keeps its name";
    }
  }
}

// Whenever the catalogue says ok, it has at least the members of the
// classic walk: over the corpus, and over archives made of the corpus's
// members with junk put between them (markers, method bytes that are no
// header, item methods, bytes of a header, at random but the same each run).
TEST(CataloguePolicy, NeverFewerMembersThanTheClassicWalkWhenOk) {
  std::size_t checked = 0;
  for (const std::string& rel : list_files_recursive(corpus_path(""))) {
    const std::string text = read_file(corpus_path(rel));
    const Bytes archive(text.begin(), text.end());
    const Read r = read(archive);
    if (r.status != CatalogueStatus::ok) continue;
    const ArchiveFormat f = r.catalogue.format;
    if (f == ArchiveFormat::arcfs) continue;
    EXPECT_GE(r.files, dos_walk_members(archive, r.catalogue)) << rel;
    ++checked;
  }
  EXPECT_GE(checked, 40u);

  std::mt19937 random(30);
  const Bytes pieces[] = {{0x1A}, {0x1A, 0x0C}, {0x1A, 0xFF}, {0x1A, 0x1A}, {0x1A, 0x14}, {0x1A, 0x1E},
                          {0x1A, 0x80}, {0x1A, 0x0B}, {0xFE, 0x02}, {0x00, 0x00, 0x00}, {'J'}, {0x90}};
  std::vector<ArcMember> pool = four_members();
  pool.push_back(make_member("SQ", 4, random_bytes(700, 9, 8)));
  pool.push_back(make_member("SQUASH", 9, random_bytes(3000, 11, 4)));
  pool.push_back(make_member("OLD", 1, bytes_of("method one")));
  std::size_t ok = 0;
  for (int mutant = 0; mutant < 3000; ++mutant) {
    std::vector<ArcMember> members;
    const std::size_t count = 1 + random() % 6;
    for (std::size_t i = 0; i < count; ++i) members.push_back(pool[random() % pool.size()]);
    Bytes archive;
    for (const ArcMember& m : members) {
      for (std::size_t k = random() % 4; k > 0; --k) {
        const Bytes& p = pieces[random() % std::size(pieces)];
        archive.insert(archive.end(), p.begin(), p.end());
      }
      const Bytes header = build_member_header(m);
      archive.insert(archive.end(), header.begin(), header.end());
      archive.insert(archive.end(), m.data.begin(), m.data.end());
    }
    if (random() % 4 != 0) {
      archive.push_back(0x1A);
      archive.push_back(0x00);
    }
    const Read r = read(archive);
    if (r.status != CatalogueStatus::ok) continue;
    ++ok;
    ASSERT_GE(r.files, dos_walk_members(archive, r.catalogue)) << "mutant " << mutant;
  }
  EXPECT_GE(ok, 500u);  // the rule was put to the test, not passed by saying damaged
}

// A catalogue read in two passes (the survey, then the members handed over
// as they are read again) lists exactly what the whole reading lists: the
// same members with every field, in the same order, and the same verdict;
// over the corpus, the made archives above and junk mutants, under the
// usual limits and tight ones. A taker that says stop gets no more.
TEST(CataloguePolicy, StreamedReadingListsWhatTheWholeOneDoes) {
  std::vector<std::pair<std::string, Bytes>> archives;
  for (const std::string& rel : list_files_recursive(corpus_path(""))) {
    const std::string text = read_file(corpus_path(rel));
    archives.emplace_back(rel, Bytes(text.begin(), text.end()));
  }
  const Bytes block = random_bytes(4096, 5);
  archives.emplace_back("overlapping ArcFS entries, out of order",
                        arcfs_archive({{"ONE", 2048, 2048, 1024, 0}, {"TWO", 4096, 4096, 0, 0},
                                       {"THREE", 100, 100, 3000, 0}, {"FOUR", 10, 10, 2048, 0}},
                                      block));
  archives.emplace_back("junk before and between members",
                        with_junk(four_members(), bytes_of("JUNK\x1A\x0C\x1A\xFFJUNK")));
  Bytes overlapping_arc = build_archive(four_members());
  overlapping_arc.insert(overlapping_arc.begin(), overlapping_arc.begin(), overlapping_arc.end() - 2);
  archives.emplace_back("a classic archive twice over", overlapping_arc);
  std::mt19937 random(31);
  for (int mutant = 0; mutant < 200; ++mutant) {
    Bytes a = build_archive(four_members());
    for (int k = 0; k < 3; ++k) a.insert(a.begin() + static_cast<long>(random() % a.size()), 0x1A);
    archives.emplace_back("mutant " + std::to_string(mutant), a);
  }
  CatalogueLimits few;
  few.max_members = 3;
  few.max_depth = 1;
  std::size_t members = 0;
  for (const auto& [what, archive] : archives) {
    SCOPED_TRACE(what);
    for (const CatalogueLimits& limits : {CatalogueLimits{}, few}) {
      auto in = std::make_unique<InputBuffer>();
      input_attach_memory(*in, archive.data(), archive.size());
      Catalogue whole;
      read_catalogue(*in, archive.size(), whole, limits);
      std::vector<std::string> expected;
      for (const MemberInfo& m : whole.members) expected.push_back(member_text(m));
      EXPECT_EQ(whole.member_count, whole.members.size());
      for (const std::uint64_t stream_above : {std::uint64_t{0}, STREAM_ABOVE}) {
        const Streamed s = read_streamed(archive, limits, stream_above);
        EXPECT_EQ(catalogue_text(s.catalogue), catalogue_text(whole)) << stream_above;
        EXPECT_TRUE(s.catalogue.members.empty());
        EXPECT_EQ(s.readies, 1);
        EXPECT_TRUE(s.ready_first);
        ASSERT_EQ(s.members, expected) << stream_above;
      }
      members += expected.size();
      if (expected.size() >= 2) {
        const Streamed stopped = read_streamed(archive, limits, 0, 2);
        EXPECT_EQ(stopped.members.size(), 2u);
      }
    }
  }
  EXPECT_GE(members, 1000u);
}
