// The names members are written under: path separators become '_', CP/M
// attribute bits on letters and digits are cleared, other bytes from 0x80
// up become their code page 437 character in UTF-8. The listing, test mode
// and the messages about a member keep the stored name; the messages about
// a file name the file actually written.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "entry/disk_name.h"
#include "harness.h"
#include "run_helpers.h"

using namespace quillex;

namespace {

using Files = std::vector<std::pair<std::string, std::string>>;

std::string disk_name(const std::string& stored) {
  std::string out(disk_name_room(stored.size()), '#');
  const std::size_t n = member_disk_name(stored.data(), stored.size(), out.data());
  EXPECT_EQ(out[n], '\0') << "no terminator";
  return out.substr(0, n);
}

TEST(DiskName, MapsByteByByte) {
  const struct {
    const char* what;
    std::string stored;
    std::string disk;
  } cases[] = {
      {"plain names unchanged", "README.TXT", "README.TXT"},
      {"lower case and punctuation unchanged", "a-b_c~1.$$$", "a-b_c~1.$$$"},
      {"a control byte unchanged", "A\x01" "B", "A\x01" "B"},
      {"slash", "P/R.SUB", "P_R.SUB"},
      {"backslash", "C\\D", "C_D"},
      {"a path cannot climb", "../UP.TXT", ".._UP.TXT"},
      {"attribute bit on an upper-case letter", "PACK.DO\xC3", "PACK.DOC"},
      {"attribute bits on a digit and a lower-case letter", "\xB1x\xE1", "1xa"},
      {"0x80: Ç", "\x80", "Ç"},
      {"low bits '.': a character, never a dot", "\xAE", "«"},
      {"low bits '/': a character, never a separator", "\xAF", "»"},
      {"low bits '\\': a character, never a separator", "\xDC", "▄"},
      {"low bits '@' and '[' border the letters", "\xC0\xDB", "└█"},
      {"0xFF: no-break space", "\xFF", "\u00A0"},
      {"twelve three-byte characters fill the room", std::string(12, '\xDB'), "████████████"},
      {"empty stays empty", "", ""},
      {"dot stays dot", ".", "."},
      {"dot dot stays dot dot", "..", ".."},
  };
  for (const auto& c : cases) EXPECT_EQ(disk_name(c.stored), c.disk) << c.what;
}

// What the program shows and writes for members with such names, in each
// mode that meets them.
TEST(DiskName, WholeRuns) {
  const std::string archive = archive_of({text_member("P/R.SUB", "sub"), text_member("PACK.DO\xC3", "doc"),
                                          text_member("\xAF" "END", "end", 3)});
  const struct {
    const char* what;
    std::vector<std::string> args;
    Files before;
    std::string out;  // after the banner
    Files after;      // every file but the archive
  } cases[] = {
      {"extraction writes and names the disk names",
       {"-R", "T", "out/"},
       {{"out/KEEP", ""}},
       "\r\nUnarcing: T.ARC\r\n Extracting: out/P_R.SUB\r\n Extracting: out/PACK.DOC\r\n"
       " un-Packing: out/»END\r\n",
       {{"out/KEEP", ""}, {"out/PACK.DOC", "doc"}, {"out/P_R.SUB", "sub"}, {"out/»END", "end"}}},
      {"an existing file is found under its disk name",
       {"T"},
       {{"P_R.SUB", "old"}},
       "\r\nUnarcing: T.ARC\r\nWarning!  file P_R.SUB already exists!  overwrite (y/n)? n\r\n"
       "P_R.SUB not extracted.\r\n Extracting: PACK.DOC\r\n un-Packing: »END\r\n",
       {{"PACK.DOC", "doc"}, {"P_R.SUB", "old"}, {"»END", "end"}}},
      {"test mode shows the stored names",
       {"-T", "T"},
       {},
       "\r\nSearching: T.ARC\r\nTesting: P/R.SUB       Ok\r\nTesting: PACK.DO\xC3      Ok\r\n"
       "Testing: \xAF" "END          Ok\r\n\r\nT.ARC has no errors.\r\n",
       {}},
      {"the console shows the stored names",
       {"-C", "T", "PACK.*"},
       {},
       "\r\nSearching: T.ARC\r\n Extracting: <to console> PACK.DO\xC3\r\n\r\ndoc\r\n",
       {}},
  };
  for (const auto& c : cases) {
    RunSpec spec;
    spec.keyboard = RunSpec::Keyboard::none;
    spec.args = c.args;
    spec.files = c.before;
    spec.files.emplace_back("T.ARC", archive);
    RunResult r = run_quillex(spec);
    EXPECT_EQ(r.exit_code, 0) << c.what;
    EXPECT_EQ(after_banner(r.out), c.out) << c.what;
    Files after;
    for (const std::string& rel : list_files_recursive(r.dir))
      if (rel != "T.ARC") after.emplace_back(rel, read_file(r.dir + "/" + rel));
    EXPECT_EQ(after, c.after) << c.what;
  }
}

}  // namespace
