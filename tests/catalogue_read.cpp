// The catalogue (one pass over the headers, members by the offset of their
// header) against the corpus: every member is found where its header lies,
// and expanding it by its record alone gives the expected bytes and CRC.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "archive/catalogue.h"
#include "decode/expand.h"
#include "harness.h"
#include "output_block.h"

using namespace quillex;

namespace {

struct CatalogueCase {
  const char* rel;
  const char* password;  // upper case, or empty
  const char* expected_dir;
};

const CatalogueCase CASES[] = {
    {"STORED.ARC", "", "expected"},
    {"SQUEEZED.ARC", "", "expected"},
    {"CRUNCHED.ARC", "", "expected"},
    {"GARBLED.ARC", "OPENSESAME", "expected"},
    {"real/cpm.arc", "", "real/expected/cpm.arc"},
    {"real/crunch2.arc", "", "real/expected/crunch2.arc"},
    {"real/method9.arc", "", "real/expected/method9.arc"},
};

void PrintTo(const CatalogueCase& c, std::ostream* os) { *os << c.rel; }

class CatalogueRead : public ::testing::TestWithParam<CatalogueCase> {};

TEST_P(CatalogueRead, MembersExpandByTheirRecordAlone) {
  const std::string bytes = read_file(corpus_path(GetParam().rel));
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  auto in = std::make_unique<InputBuffer>();
  input_attach_memory(*in, data, bytes.size());
  Catalogue cat;
  ASSERT_EQ(read_catalogue(*in, bytes.size(), cat), CatalogueStatus::ok);
  ASSERT_FALSE(cat.members.empty());

  auto work = std::make_unique<WorkArea>();
  std::vector<std::uint8_t> block(LARGEST_THRESHOLD + OUTPUT_SLACK);
  OutputBuffer out;
  attach_output_block(out, block.data(), LARGEST_THRESHOLD);
  out.sink.kind = SinkKind::memory;
  std::string password = GetParam().password;
  // Last member first: no member depends on where the previous one left the input.
  for (auto it = cat.members.rbegin(); it != cat.members.rend(); ++it) {
    const MemberInfo& m = *it;
    SCOPED_TRACE(m.name);
    ASSERT_LT(m.header_offset, bytes.size());
    EXPECT_EQ(data[m.header_offset], 0x1A);
    EXPECT_EQ(m.path, m.name);
    std::vector<std::uint8_t> got;
    out.sink.captured = &got;
    ASSERT_EQ(expand_catalogued(*in, out, *work, m, password.empty() ? nullptr : password.c_str()),
              DecodeStatus::done);
    EXPECT_EQ(out.member_crc, m.crc);
    const std::string want = read_file(corpus_path(std::string(GetParam().expected_dir) + "/" + m.name));
    EXPECT_EQ(std::string(got.begin(), got.end()), want);
  }
}

INSTANTIATE_TEST_SUITE_P(Corpus, CatalogueRead, ::testing::ValuesIn(CASES));

}  // namespace

namespace {

// A CP/M disc archive with a member cut to nothing: the bytes after it hold
// markers followed by item-like method bytes (0x21, 0x18) inside compressed
// data. The resynchronisation must pass over them to the next real header,
// as the classic walk does, not take them for items and stop.
TEST(CatalogueRead, ResynchronisesOverStrayItemMarkers) {
  const std::string bytes = read_file(corpus_path("walnut/W_BEEHIVE_UTILITYS_FATCAT24.ARC"));
  auto in = std::make_unique<InputBuffer>();
  input_attach_memory(*in, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  Catalogue cat;
  read_catalogue(*in, bytes.size(), cat);
  ASSERT_EQ(cat.members.size(), 23u);
  EXPECT_EQ(cat.members[17].name, "OUTCAT.COM");
  EXPECT_EQ(cat.members[17].compressed_size, 0u);
  EXPECT_EQ(cat.members[18].name, "OUTCAT.COM");
  EXPECT_EQ(cat.members[18].header_offset, 109211u);
  EXPECT_EQ(cat.members[22].name, "Z3INSTP.COM");
}

}  // namespace
