// Member-name matching: the wildcard matcher on its own (every documented
// case as one table), and member selection through a whole listing run
// (case-insensitivity, several patterns, the order the slots are tried in).
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "encoders.h"
#include "harness.h"
#include "entry/match.h"
#include "entry/context.h"
#include "run/driver.h"

using namespace quillex;

namespace {

struct MatchCase {
  const char* pattern;
  const char* name;
  bool match;
};

// The matcher's own rules, which differ from shell globbing on purpose:
// a plain character after '*' in a base is never satisfied, a '?' run may
// stand for nothing at the end of a base, and a bare '*' covers no
// extension.
constexpr MatchCase MATCH_TABLE[] = {
    {"*.*", "README.TXT", true},
    {"*.*", "README", true},
    {"*", "README", true},
    {"*", "README.TXT", false},
    {"*.", "README", true},
    {"*.", "README.", true},
    {"*.TXT", "README.TXT", true},
    {"*.TXT", "README", false},
    {"*.TXT", "README.TXTX", false},
    {"READ*", "README", true},
    {"READ*", "README.TXT", false},
    {"READ*.*", "README.TXT", true},
    {"R?ADME.*", "RXADME.C", true},
    {"R?ADME.*", "RADME.C", false},
    {"README", "README", true},
    {"README", "README.TXT", false},
    {"README", "README.", true},
    {"README.", "README", true},
    {"README.TXT", "README.TX", false},
    {"A*B.C", "AXXB.C", false},
    {"*B.C", "B.C", false},
    {"AB??", "AB", true},
    {"AB??", "ABCD", true},
    {"AB??", "ABCDE", false},
    {"AB??.TXT", "AB.TXT", true},
    {"?.?", "A", true},
    {"*.?", "A", false},
    {"*.??", "A.", true},
    {"*.?*", "A.", false},
    {"*.?*", "A.B", true},
    {"*.T??", "A.T", true},
    {"*.T??", "A.TXTX", false},
    {"*.*X", "A", true},
    {"*.*X", "A.B", true},
    {"A.B*", "A", false},
    {"A.B*", "A.BCD", true},
    {"A.*", "A", true},
    {"?", "", true},
    {"??", "ABC", false},
    {".TXT", ".TXT", true},
    {".TXT", "A.TXT", false},
    {"A.B.C", "A.B.C", true},
    {"A.B", "A.B.C", false},
    {"**", "A.B", false},
    // Bytes of 0x80 and above are compared as they are, never folded.
    {"\x81?.*", "\x81X.TXT", true},
    {"\x81*", "\xA1X", false},
};

TEST(MatchPattern, EveryDocumentedCase) {
  for (const MatchCase& c : MATCH_TABLE) {
    const std::string pattern = c.pattern, name = c.name;
    EXPECT_EQ(match_pattern(c.pattern, c.name) != 0, c.match) << "pattern \"" << c.pattern << "\" name \"" << c.name << "\"";
    // The matcher works in place and must leave both texts alone.
    EXPECT_EQ(pattern, c.pattern);
    EXPECT_EQ(name, c.name);
  }
}

TEST(MatchPattern, TextUpperFoldsOnlyAsciiLetters) {
  char text[] = "readMe.t_x{z}@`\x81\xe4";
  text_upper(text);
  EXPECT_STREQ(text, "README.T_X{Z}@`\x81\xe4");
}

// Runs "quillex -V archive patterns..." in-process and returns the names of
// the listed members, in listing order.
struct ListRun {
  int code = -1;
  std::string out;
  std::vector<std::string> names;
};

ListRun list_with_patterns(const std::string& archive_path, const std::vector<std::string>& patterns) {
  SysEnv env;
  const int fd = memfd_create("listing", 0);
  env.stdout_fd = fd;
  std::vector<std::string> args = {"quillex", "-V", archive_path};
  args.insert(args.end(), patterns.begin(), patterns.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ListRun r;
  r.code = run_main(env, static_cast<int>(args.size()), argv.data());
  lseek(fd, 0, SEEK_SET);
  char chunk[4096];
  for (ssize_t got; (got = read(fd, chunk, sizeof chunk)) > 0;) r.out.append(chunk, static_cast<std::size_t>(got));
  close(fd);
  // Member lines sit between the rule under the heading and the closing rule.
  std::size_t at = r.out.find("\r\n--------");
  if (at == std::string::npos) return r;
  at = r.out.find("\r\n", at + 2) + 2;
  while (at < r.out.size() && r.out.compare(at, 4, "----") != 0) {
    const std::size_t end = r.out.find("\r\n", at);
    const std::string line = r.out.substr(at, end - at);
    r.names.push_back(line.substr(0, line.find(' ')));
    at = end + 2;
  }
  return r;
}

struct SelectionCase {
  std::vector<std::string> patterns;
  std::vector<std::string> listed;
};

TEST(EntrySelected, PatternsSelectMembersCaseInsensitively) {
  TempDir dir = make_temp_dir();
  const std::vector<std::uint8_t> bytes = {'x'};
  std::vector<ArcMember> members;
  for (const char* name : {"Readme.Txt", "readme", "MAIN.C", "main.h", "Notes.doc"}) members.push_back(make_member(name, 2, bytes));
  const std::vector<std::uint8_t> archive = build_archive(members);
  const std::string path = dir.path + "/Mixed.arc";
  write_file(path, std::string(archive.begin(), archive.end()));

  const SelectionCase cases[] = {
      {{}, {"Readme.Txt", "readme", "MAIN.C", "main.h", "Notes.doc"}},
      {{"readme.*"}, {"Readme.Txt", "readme"}},
      {{"README.TXT"}, {"Readme.Txt"}},
      {{"*.c", "*.H"}, {"MAIN.C", "main.h"}},
      {{"notes.doc", "readme"}, {"readme", "Notes.doc"}},
      // Any one slot selecting is enough, whichever slot it is.
      {{"*.C", "nothing", "*.DOC"}, {"MAIN.C", "Notes.doc"}},
      {{"main.?"}, {"MAIN.C", "main.h"}},
  };
  for (const SelectionCase& c : cases) {
    ListRun r = list_with_patterns(path, c.patterns);
    std::string label;
    for (const std::string& p : c.patterns) label += p + " ";
    EXPECT_EQ(r.code, 0) << label << r.out;
    EXPECT_EQ(r.names, c.listed) << label;
  }

  // Nothing selected in the only archive: "No file(s) found." and exit 1.
  ListRun none = list_with_patterns(path, {"*.ZIP"});
  EXPECT_EQ(none.code, 1);
  EXPECT_TRUE(none.names.empty());
  EXPECT_NE(none.out.find("\r\nVELDRIX: No file(s) found.\r\n"), std::string::npos) << none.out;
}

}  // namespace
