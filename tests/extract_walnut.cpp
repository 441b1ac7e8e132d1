// CP/M archives from the field (tests/data/walnut, attribution in
// tests/data/README.md): the program extracts each one, and every member
// that walnut/EXPECTED.tsv lists must be on disk with its length and
// SHA-256. The table covers every storage method, names that CP/M allowed
// but a Linux file name cannot hold as they are, junk between members and
// damaged members (those are not listed, so only the members around them
// are checked).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"
#include "test_bytes.h"

namespace {

struct ExpectedMember {
  std::string name;  // the file name on disk, in capitals
  std::size_t length = 0;
  std::string sha256;
};

struct WalnutArchive {
  std::string file;
  std::string sha256;  // of the archive, from SOURCES.tsv
  std::string disc_name;  // its name on the disc: DISP5.ARC
  std::vector<ExpectedMember> members;
  std::string table_error;  // set when the tables cannot be read
};

void PrintTo(const WalnutArchive& a, std::ostream* os) { *os << a.disc_name; }

// The rows of a tab-separated file after its heading line.
std::vector<std::vector<std::string>> tsv_rows(const std::string& path) {
  std::istringstream in(read_file(path));
  std::vector<std::vector<std::string>> rows;
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::istringstream cells(line);
    for (std::string cell; std::getline(cells, cell, '\t');) fields.push_back(cell);
    rows.push_back(std::move(fields));
  }
  return rows;
}

// One entry per archive of SOURCES.tsv with its rows of EXPECTED.tsv; when
// the tables cannot be read, one entry that says why.
std::vector<WalnutArchive> walnut_archives() {
  std::vector<WalnutArchive> archives;
  try {
    std::map<std::string, std::size_t> index;
    for (const auto& row : tsv_rows(corpus_path("walnut/SOURCES.tsv"))) {
      if (row.size() != 4) throw std::runtime_error("SOURCES.tsv: a row without 4 fields");
      index[row[0]] = archives.size();
      archives.push_back({row[0], row[1], row[3].substr(row[3].rfind('/') + 1), {}, {}});
    }
    for (const auto& row : tsv_rows(corpus_path("walnut/EXPECTED.tsv"))) {
      if (row.size() != 4) throw std::runtime_error("EXPECTED.tsv: a row without 4 fields");
      const auto at = index.find(row[0]);
      if (at == index.end()) throw std::runtime_error("EXPECTED.tsv: " + row[0] + " is not in SOURCES.tsv");
      archives[at->second].members.push_back({row[1], std::stoul(row[2]), row[3]});
    }
  } catch (const std::exception& e) {
    archives = {{"tables", "", "tables", {}, e.what()}};
  }
  return archives;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class ExtractWalnut : public ::testing::TestWithParam<WalnutArchive> {};

TEST_P(ExtractWalnut, ListedMembersMatch) {
  const WalnutArchive& a = GetParam();
  ASSERT_EQ(a.table_error, "");
  ASSERT_FALSE(a.members.empty()) << "EXPECTED.tsv lists no member of " << a.file;
  const std::string path = corpus_path("walnut/" + a.file);
  ASSERT_EQ(sha256_hex(read_file(path)), a.sha256) << path << " is not the copy SOURCES.tsv describes";

  TempDir dir = make_temp_dir();
  ASSERT_EQ(mkdir((dir.path + "/out").c_str(), 0755), 0);
  RunSpec spec;
  spec.keyboard = RunSpec::Keyboard::none;
  spec.cwd = dir.path;
  spec.args = {"-R", path, "out/"};
  spec.timeout_seconds = 120;
  const RunResult r = run_quillex(spec);
  ASSERT_FALSE(r.timed_out);
  ASSERT_EQ(r.term_signal, 0);
  // 1 where the archive holds a damaged member or junk between members.
  EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 1) << "exit code " << r.exit_code;

  // The table gives names in capitals; the program writes a name as it is
  // stored, and some CP/M archivers stored lower case, so the file is found
  // without regard to case (and must be the only such file).
  std::map<std::string, std::vector<std::string>> on_disk;
  for (const std::string& rel : list_files_recursive(dir.path + "/out")) on_disk[upper(rel)].push_back(rel);

  for (const ExpectedMember& m : a.members) {
    std::string problem;
    const auto found = on_disk.find(m.name);
    if (found == on_disk.end()) {
      problem = "not extracted";
    } else if (found->second.size() != 1) {
      problem = "written under " + std::to_string(found->second.size()) + " names differing only in case";
    } else {
      const std::string bytes = read_file(dir.path + "/out/" + found->second[0]);
      if (bytes.size() != m.length)
        problem = std::to_string(bytes.size()) + " bytes, not " + std::to_string(m.length);
      else if (sha256_hex(bytes) != m.sha256)
        problem = "the bytes differ (SHA-256 " + sha256_hex(bytes) + ")";
    }
    EXPECT_EQ(problem, "") << m.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Walnut, ExtractWalnut, ::testing::ValuesIn(walnut_archives()), [](const auto& info) {
  std::string name = info.param.disc_name;
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
});

}  // namespace
