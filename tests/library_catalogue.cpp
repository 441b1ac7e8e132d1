// libquillex's catalogue: members by the offset of their header, expanded
// by it in any order; a squeezed member whose unused bytes hide a header
// (the walk meets a member the catalogue does not list); the caller's
// limits; the sized records and the version check; handles shared across
// threads with qx_dup.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "quillex.h"

#include "encoders.h"
#include "harness.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

int append_bytes(void* user, const void* data, size_t size) {
  static_cast<std::string*>(user)->append(static_cast<const char*>(data), size);
  return 0;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct Listed {
  std::string name;
  std::uint64_t header_offset;
  std::uint64_t original_size;
};

std::vector<Listed> catalogue_of(qx_archive* a, int expected_status = QX_OK) {
  std::vector<Listed> listed;
  size_t count = 0;
  EXPECT_EQ(qx_member_count(a, &count), expected_status);
  for (size_t i = 0; i < count; ++i) {
    qx_member m;
    m.struct_size = sizeof m;
    EXPECT_EQ(qx_member_info(a, i, &m), QX_OK);
    listed.push_back({std::string(m.name, m.name_size), m.header_offset, m.original_size});
  }
  return listed;
}

std::string expand_at(qx_archive* a, std::uint64_t offset, int expected_status = QX_OK) {
  std::string got;
  EXPECT_EQ(qx_extract_at(a, offset, append_bytes, &got), expected_status);
  return got;
}

TEST(LibraryCatalogue, CorpusMembersByOffsetInAnyOrder) {
  const struct {
    const char* rel;
    const char* password;
    const char* expected_dir;
  } archives[] = {
      {"SQUEEZED.ARC", nullptr, "expected"},
      {"OLDCR6.ARC", nullptr, "expected"},
      {"GARBLED.ARC", "OpenSesame", "expected"},
      {"real/cpm.arc", nullptr, "real/expected/cpm.arc"},
      {"real/method9.arc", nullptr, "real/expected/method9.arc"},
  };
  for (const auto& c : archives) {
    SCOPED_TRACE(c.rel);
    qx_archive* a = nullptr;
    ASSERT_EQ(qx_open_file(corpus_path(c.rel).c_str(), c.password, &a), QX_OK);
    const std::vector<Listed> listed = catalogue_of(a);
    ASSERT_FALSE(listed.empty());
    for (int pass = 0; pass < 2; ++pass) {  // last first, then again: nothing depends on a walk
      for (auto it = listed.rbegin(); it != listed.rend(); ++it) {
        SCOPED_TRACE(it->name);
        EXPECT_EQ(expand_at(a, it->header_offset), read_file(corpus_path(std::string(c.expected_dir) + "/" + it->name)));
        EXPECT_EQ(qx_stray_header(a), -1);
        size_t index = 99;
        EXPECT_EQ(qx_find_member(a, it->header_offset, &index), QX_OK);
        EXPECT_EQ(index, static_cast<size_t>(listed.rend() - it - 1));
      }
    }
    EXPECT_EQ(qx_extract_at(a, listed[0].header_offset + 1, nullptr, nullptr), QX_ERR_ARG) << "not a member's header";
    qx_entry e;
    EXPECT_EQ(qx_next(a, &e), QX_ERR_ARG) << "a handle with a catalogue does not walk";
    qx_close(a);
  }
}

// Squeezed A ("AAA": a one-node tree of 'A' and the end code, bits 0 0 0 1
// in one byte) whose stored bytes go on after the end code with a whole
// stored member INNER; then stored B.
struct HiddenHeader {
  Bytes archive;
  std::uint64_t inner_at;
  std::uint64_t b_at;
};

HiddenHeader squeezed_member_hiding_a_header() {
  const Bytes inner_bytes = text("inner payload");
  ArcMember inner = make_member("INNER", 2, inner_bytes);
  const Bytes inner_whole = build_archive({inner}, false);
  ArcMember a;
  a.name = "A";
  a.method = 4;
  a.data = {0x01, 0x00,                                   // one node
            static_cast<std::uint8_t>(-('A' + 1) & 0xFF), 0xFF,  // child 0: leaf 'A'
            static_cast<std::uint8_t>(-(256 + 1) & 0xFF), 0xFE,  // child 1: the end code
            0x08};                                        // 0 0 0 1: A A A end
  const Bytes aaa = text("AAA");
  a.crc = ref_crc16(aaa);
  a.expanded_size = 3;
  HiddenHeader h;
  h.inner_at = build_member_header(a).size() + a.data.size();
  a.data.insert(a.data.end(), inner_whole.begin(), inner_whole.end());
  const ArcMember b = make_member("B", 2, text("bee bytes"));
  h.b_at = build_member_header(a).size() + a.data.size();
  h.archive = build_archive({a, b});
  return h;
}

TEST(LibraryCatalogue, AHeaderInsideAMembersUnusedBytesIsReportedNeverPaired) {
  const HiddenHeader h = squeezed_member_hiding_a_header();
  // The walk goes on from where A's data ended, as the program does, and
  // meets INNER between A and B.
  qx_archive* a = nullptr;
  ASSERT_EQ(qx_open_memory(h.archive.data(), h.archive.size(), nullptr, &a), QX_OK);
  std::vector<std::string> walked;
  qx_entry e;
  while (qx_next(a, &e) == QX_OK) {
    walked.push_back(e.name);
    std::string ignored;
    EXPECT_EQ(qx_extract(a, append_bytes, &ignored), QX_OK);
  }
  EXPECT_EQ(walked, (std::vector<std::string>{"A", "INNER", "B"}));
  qx_close(a);
  // The catalogue lists A and B; each expands to its own bytes, and A's
  // expansion reports where the walk would have met INNER.
  ASSERT_EQ(qx_open_memory(h.archive.data(), h.archive.size(), nullptr, &a), QX_OK);
  const std::vector<Listed> listed = catalogue_of(a);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].name, "A");
  EXPECT_EQ(listed[1].name, "B");
  EXPECT_EQ(listed[1].header_offset, h.b_at);
  EXPECT_EQ(expand_at(a, listed[0].header_offset), "AAA");
  EXPECT_EQ(qx_stray_header(a), static_cast<std::int64_t>(h.inner_at));
  EXPECT_EQ(expand_at(a, listed[1].header_offset), "bee bytes");
  EXPECT_EQ(qx_stray_header(a), -1);
  qx_close(a);
}

TEST(LibraryCatalogue, LimitsStopWithTheirOwnStatus) {
  Bytes big(100000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 13 % 255);
  ArcMember lying = make_member("LIAR", 8, big);
  lying.expanded_size = 10;  // the header claims 10 bytes
  const Bytes archive = build_archive({make_member("SMALL", 2, text("small")), make_member("BIG", 9, big), lying});
  qx_archive* a = nullptr;
  ASSERT_EQ(qx_open_memory(archive.data(), archive.size(), nullptr, &a), QX_OK);
  ASSERT_EQ(qx_set_limit(a, QX_LIMIT_MEMBER_BYTES, 1000), QX_OK);
  EXPECT_EQ(qx_set_limit(a, 99, 1), QX_ERR_ARG);
  const std::vector<Listed> listed = catalogue_of(a);
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(expand_at(a, listed[0].header_offset), "small");
  EXPECT_EQ(expand_at(a, listed[1].header_offset, QX_ERR_LIMIT), "") << "refused by its header";
  EXPECT_EQ(expand_at(a, listed[2].header_offset, QX_ERR_CRC).size(), 10u)
      << "cut at its header's size, where the CRC of the bytes up to it decides";
  EXPECT_EQ(qx_set_limit(a, QX_LIMIT_MEMBERS, 1), QX_ERR_ARG) << "after the catalogue is read";
  qx_close(a);
  // The walk keeps the limit too.
  ASSERT_EQ(qx_open_memory(archive.data(), archive.size(), nullptr, &a), QX_OK);
  ASSERT_EQ(qx_set_limit(a, QX_LIMIT_MEMBER_BYTES, 1000), QX_OK);
  qx_entry e;
  std::vector<int> statuses;
  while (qx_next(a, &e) == QX_OK) statuses.push_back(qx_extract(a, nullptr, nullptr));
  EXPECT_EQ(statuses, (std::vector<int>{QX_OK, QX_ERR_LIMIT, QX_ERR_LIMIT}));
  qx_close(a);
  ASSERT_EQ(qx_open_memory(archive.data(), archive.size(), nullptr, &a), QX_OK);
  ASSERT_EQ(qx_set_limit(a, QX_LIMIT_MEMBERS, 2), QX_OK);
  EXPECT_EQ(catalogue_of(a, QX_ERR_LIMIT).size(), 2u);
  qx_close(a);
}

TEST(LibraryCatalogue, SizedRecordsAndVersions) {
  const Bytes archive = build_archive({make_member("ONE.TXT", 2, text("one"))});
  qx_archive* a = nullptr;
  ASSERT_EQ(qx_open_memory(archive.data(), archive.size(), nullptr, &a), QX_OK);
  // A caller built when the record ended before `name` gets only that much.
  qx_member m;
  std::memset(&m, 0xAB, sizeof m);
  m.struct_size = offsetof(qx_member, name);
  ASSERT_EQ(qx_member_info(a, 0, &m), QX_OK);
  EXPECT_EQ(m.struct_size, offsetof(qx_member, name));
  EXPECT_STREQ(m.method_name, "Stored");
  EXPECT_EQ(m.header_offset, 0u);
  EXPECT_EQ(m.original_size, 3u);
  EXPECT_EQ(m.flags & (QX_MEMBER_HAS_CRC | QX_MEMBER_DOS_TIME | QX_MEMBER_EXPANDABLE),
            QX_MEMBER_HAS_CRC | QX_MEMBER_DOS_TIME | QX_MEMBER_EXPANDABLE);
  const unsigned char* rest = reinterpret_cast<const unsigned char*>(&m) + offsetof(qx_member, name);
  for (std::size_t i = 0; i < sizeof m - offsetof(qx_member, name); ++i) ASSERT_EQ(rest[i], 0xAB) << i;
  // A caller built with a longer record learns how much this library filled.
  struct Longer {
    qx_member member;
    std::uint64_t future;
  } longer;
  longer.member.struct_size = sizeof longer;
  ASSERT_EQ(qx_member_info(a, 0, &longer.member), QX_OK);
  EXPECT_EQ(longer.member.struct_size, sizeof(qx_member));
  EXPECT_EQ(std::string(longer.member.path, longer.member.path_size), "ONE.TXT");
  m.struct_size = 0;
  EXPECT_EQ(qx_member_info(a, 0, &m), QX_ERR_ARG);
  m.struct_size = sizeof m;
  EXPECT_EQ(qx_member_info(a, 1, &m), QX_ERR_ARG);
  qx_archive_info info;
  info.struct_size = sizeof info;
  ASSERT_EQ(qx_get_archive_info(a, &info), QX_OK);
  EXPECT_STREQ(info.format, "ARC");
  EXPECT_EQ(info.damaged_stretches, 0u);
  qx_close(a);

  EXPECT_EQ(qx_version_number(), static_cast<unsigned>(QX_VERSION_NUMBER));
  EXPECT_TRUE(qx_version_compatible(QX_VERSION_NUMBER));
  EXPECT_TRUE(qx_version_compatible(QX_VERSION_MAJOR * 10000));
  EXPECT_FALSE(qx_version_compatible(QX_VERSION_NUMBER + 100)) << "a newer minor version";
  EXPECT_TRUE(qx_version_compatible(QX_VERSION_NUMBER + 1)) << "a newer patch changes no interface";
  EXPECT_FALSE(qx_version_compatible((QX_VERSION_MAJOR + 1) * 10000));
  EXPECT_EQ(std::string(qx_version()),
            std::to_string(QX_VERSION_MAJOR) + "." + std::to_string(QX_VERSION_MINOR) + "." +
                std::to_string(QX_VERSION_PATCH));
}

TEST(LibraryCatalogue, DuplicatedHandlesReadInTwoThreads) {
  const std::string path = corpus_path("real/crunch.arc");
  qx_archive* a = nullptr;
  ASSERT_EQ(qx_open_file(path.c_str(), nullptr, &a), QX_OK);
  const std::vector<Listed> listed = catalogue_of(a);
  ASSERT_FALSE(listed.empty());
  qx_archive* b = nullptr;
  ASSERT_EQ(qx_dup(a, &b), QX_OK);
  std::vector<std::string> from_a, from_b;
  std::thread one([&] {
    for (const Listed& l : listed) from_a.push_back(expand_at(a, l.header_offset));
  });
  std::thread two([&] {
    for (auto it = listed.rbegin(); it != listed.rend(); ++it) from_b.insert(from_b.begin(), expand_at(b, it->header_offset));
  });
  one.join();
  two.join();
  qx_close(a);  // b keeps the shared catalogue
  EXPECT_EQ(catalogue_of(b).size(), listed.size());
  qx_close(b);
  ASSERT_EQ(from_a.size(), listed.size());
  EXPECT_EQ(from_a, from_b);
  for (std::size_t i = 0; i < listed.size(); ++i)
    EXPECT_EQ(from_a[i], read_file(corpus_path("real/expected/crunch.arc/" + listed[i].name)));
}

}  // namespace
