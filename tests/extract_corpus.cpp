// Archives made by other tools, extracted and tested end to end: every
// member must come out as the bytes in the corpus's expected/ folders, with
// the member's date and time on the file, and test as "Ok".
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <ctime>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"
#include "run_helpers.h"

namespace {

// One member as its header describes it, read here independently of the
// program's reader.
struct StoredHeader {
  // Cut at the first NUL and to 12 characters at most, which keeps the padding count 14 - size in
  // the test-mode check from going below 2.
  std::string name;
  int method = 0;
  std::uint16_t date = 0;
  std::uint16_t time = 0;
};

// Reads a little-endian number of up to 4 bytes, highest byte first: for 34 12 (hex), v is 0x12
// after the first step and 0x1234 after the second. The caller must make sure that at + bytes lies
// within b.
unsigned le(const std::string& b, std::size_t at, int bytes) {
  unsigned v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

// Walks well-formed headers from the start: marker, method, 13-byte name,
// compressed size, date, time, CRC and (not for method 1) expanded size.
std::vector<StoredHeader> read_headers(const std::string& archive) {
  std::vector<StoredHeader> found;
  std::size_t at = 0;
  // Method 0 after the marker ends the archive, so the walk stops there, as it does at a byte
  // other than 0x1A or with fewer than two bytes left.
  while (at + 2 <= archive.size() && archive[at] == 0x1A && archive[at + 1] != 0) {
    StoredHeader h;
    h.method = static_cast<unsigned char>(archive[at + 1]);
    // c_str() makes the copy stop at the first NUL, so leftover bytes behind it in the 13-byte
    // field stay out of the name.
    h.name = std::string(archive.c_str() + at + 2);
    if (h.name.size() > 12) h.name.resize(12);
    const unsigned compressed = le(archive, at + 15, 4);
    h.date = static_cast<std::uint16_t>(le(archive, at + 19, 2));
    h.time = static_cast<std::uint16_t>(le(archive, at + 21, 2));
    found.push_back(h);
    // The expanded size takes the last 4 header bytes and method 1 lacks it, hence 25 or 29. A
    // method 2 member of 10 compressed bytes puts the next marker 39 bytes further on.
    at += (h.method == 1 ? 25 : 29) + compressed;
  }
  return found;
}

// The words are padded to one width of 13 characters. Methods 5 and 6 differ from 8 only in the
// case of the "c", so the comparison tells them apart.
std::string action_word(int method) {
  switch (method) {
    case 1:
    case 2: return " Extracting: ";
    case 3: return " un-Packing: ";
    case 4: return "unSqueezing: ";
    case 5:
    case 6: return "uncrunching: ";
    case 8: return "unCrunching: ";
    case 9: return "unSquashing: ";
    default: return "?";
  }
}

struct CorpusArchive {
  const char* rel;           // under the corpus directory
  const char* password;      // G option, or empty
  const char* expected_dir;  // where the expanded members lie, by name
};

// Both parameterized tests run on each row. A new row needs a folder with one file per member,
// named exactly as the member is stored.
const CorpusArchive ARCHIVES[] = {
    {"STORED.ARC", "", "expected"},
    {"PACKED.ARC", "", "expected"},
    {"SQUEEZED.ARC", "", "expected"},
    {"OLDCR5.ARC", "", "expected"},
    {"OLDCR6.ARC", "", "expected"},
    {"CRUNCHED.ARC", "", "expected"},
    {"SQUASHED.ARC", "", "expected"},
    {"GARBLED.ARC", "OPENSESAME", "expected"},
    {"real/ark11.arc", "", "real/expected/ark11.arc"},
    {"real/cp409doc.ark", "", "real/expected/cp409doc.ark"},
    {"real/cpm.arc", "", "real/expected/cpm.arc"},
    {"real/crunch.arc", "", "real/expected/crunch.arc"},
    {"real/crunch2.arc", "", "real/expected/crunch2.arc"},
    {"real/license_cypted.arc", "SECRET", "real/expected/license_cypted.arc"},
    {"real/method2.arc", "", "real/expected/method2.arc"},
    {"real/method3.arc", "", "real/expected/method3.arc"},
    {"real/method9.arc", "", "real/expected/method9.arc"},
    {"real/squashed.arc", "", "real/expected/squashed.arc"},
    {"real/store.arc", "", "real/expected/store.arc"},
};

void PrintTo(const CorpusArchive& a, std::ostream* os) { *os << a.rel; }

class ExtractCorpus : public ::testing::TestWithParam<CorpusArchive> {
 protected:
  std::string path() const { return corpus_path(GetParam().rel); }
  // Builds one argument, such as "-R", or "-RG" with the password directly behind it.
  std::string option(const char* letters) const {
    std::string opt = std::string("-") + letters;
    if (*GetParam().password) opt += std::string("G") + GetParam().password;
    return opt;
  }
};

TEST_P(ExtractCorpus, ExtractsBytesAndTimes) {
  const std::vector<StoredHeader> headers = read_headers(read_file(path()));
  // Without this, an archive in which no header was found would leave the member loops nothing to
  // check.
  ASSERT_FALSE(headers.empty());
  RunSpec spec;
  spec.keyboard = RunSpec::Keyboard::none;
  spec.args = {option("R"), path()};
  RunResult r = run_quillex(spec);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

  std::string expected_out = "\r\nUnarcing: " + path() + "\r\n";
  std::vector<std::string> names;
  for (const StoredHeader& h : headers) {
    expected_out += action_word(h.method) + h.name + "\r\n";
    names.push_back(h.name);
  }
  EXPECT_EQ(after_banner(r.out), expected_out);
  // The headers come in archive order, the directory listing in sorted order. The archive is read
  // from the corpus directory, so the run's directory holds extracted files and nothing else.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(list_files_recursive(r.dir), names);

  for (const StoredHeader& h : headers) {
    SCOPED_TRACE(h.name);
    const std::string file = r.dir + "/" + h.name;
    // Comparing inside EXPECT_TRUE keeps whole file contents out of a failure message.
    EXPECT_TRUE(read_file(file) == read_file(corpus_path(std::string(GetParam().expected_dir) + "/" + h.name)))
        << "bytes differ";
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, dos_local_time(h.date, h.time));
  }
}

TEST_P(ExtractCorpus, TestsOkAndWritesNothing) {
  const std::vector<StoredHeader> headers = read_headers(read_file(path()));
  RunSpec spec;
  spec.keyboard = RunSpec::Keyboard::none;
  spec.args = {option("T"), path()};
  RunResult r = run_quillex(spec);
  EXPECT_EQ(r.exit_code, 0);

  std::string expected_out = "\r\nSearching: " + path() + "\r\n";
  for (const StoredHeader& h : headers)
    expected_out += "Testing: " + h.name + std::string(14 - h.name.size(), ' ') + "Ok\r\n";
  expected_out += "\r\n" + path() + " has no errors.\r\n";
  EXPECT_EQ(after_banner(r.out), expected_out);
  EXPECT_TRUE(list_files_recursive(r.dir).empty());
}

INSTANTIATE_TEST_SUITE_P(Archives, ExtractCorpus, ::testing::ValuesIn(ARCHIVES), [](const auto& info) {
  // GoogleTest accepts letters, digits and underscores in these names and needs them unique:
  // "real/ark11.arc" becomes "real_ark11_arc". Two paths that differ only in punctuation would
  // collide.
  std::string name = info.param.rel;
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
});

// The damaged archive: its one stored member fails the CRC check, in test
// mode and when extracted, and the extracted file keeps what was written.
TEST(ExtractCorpusDamaged, WrongCrcIsReportedExactly) {
  // Kept out of ARCHIVES, whose tests expect exit code 0 and an "Ok" for each member.
  const std::string path = corpus_path("real/wrongcrc16.arc");
  const std::string warning = "VELDRIX:  Warning!  file LICENSE fails CRC check.\r\n";
  RunSpec spec;
  spec.keyboard = RunSpec::Keyboard::none;
  spec.args = {"-T", path};
  RunResult tested = run_quillex(spec);
  EXPECT_EQ(tested.exit_code, 1);
  EXPECT_EQ(after_banner(tested.out),
            "\r\nSearching: " + path + "\r\nTesting: LICENSE       " + warning + "\r\n" + path + " has errors.\r\n");

  spec.args = {"-R", path};
  RunResult extracted = run_quillex(spec);
  EXPECT_EQ(extracted.exit_code, 1);
  EXPECT_EQ(after_banner(extracted.out), "\r\nUnarcing: " + path + "\r\n Extracting: LICENSE\r\n" + warning);
  // The content is known to be damaged, so the length alone is compared.
  EXPECT_EQ(read_file(extracted.dir + "/LICENSE").size(), 11357u);
}

}  // namespace
