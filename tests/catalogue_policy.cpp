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
    for (const MemberInfo& m : r.catalogue.members) EXPECT_LE(m.path.size(), 4096u);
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
