// The keyboard: the overwrite prompt and the console pager (CM), with keys
// typed on a pseudo-terminal one at a time, and with piped input that may
// end before the program stops asking.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "encoders.h"
#include "harness.h"
#include "output_block.h"
#include "run_helpers.h"

namespace {

using Files = std::vector<std::pair<std::string, std::string>>;
using Keyboard = RunSpec::Keyboard;



// Runs the program with scripted keys and compares its exact output, first for the overwrite
// prompt and then for the console pager. Expected screens are assembled from shared pieces: a
// question with its echoed answer, a numbered block of lines, a pager stop with its erasure. Two
// tables feed parameterised tests, and two single tests cover a member larger than one output
// block and quiet mode. Keys are consumed in order by successive prompts, so a case's key string
// has to match the stops in its expected text. Runs on a pseudo-terminal also check that its
// settings are restored.
ArcMember member(const std::string& name, std::string_view text, std::uint8_t method = 2) {
  return text_member(name, text, method);
}


// ---------------------------------------------------------------------------
// The overwrite prompt.

struct OverwriteCase {
  std::string what;
  Keyboard keyboard;
  std::string keys;
  std::vector<std::string> args;
  // Files present before the run, without the archive, which the test adds itself.
  Files before;
  std::string out;  // after the title line
  Files after;      // every file but the archive
};

void PrintTo(const OverwriteCase& c, std::ostream* os) { *os << c.what; }

const std::string ASK_A = "Warning!  file A.TXT already exists!  overwrite (y/n)? ";
const std::string ASK_B = "Warning!  file B.TXT already exists!  overwrite (y/n)? ";
// Built from ASK_A, so it has to stay below it: namespace-scope strings in one source file are
// initialised from top to bottom. The key is echoed in lower case right after the question, and
// the line ends only then.
const std::string YES_A = ASK_A + "y\r\n Extracting: A.TXT\r\n";
const std::string NO_A = ASK_A + "n\r\nA.TXT not extracted.\r\n";
const std::string THEN_B = " Extracting: B.TXT\r\n";

std::vector<OverwriteCase> overwrite_cases() {
  const Files old_a = {{"A.TXT", "old"}};
  const Files new_a = {{"A.TXT", "new"}, {"B.TXT", "new"}};
  const Files kept_a = {{"A.TXT", "old"}, {"B.TXT", "new"}};
  const Files old_ab = {{"A.TXT", "old"}, {"B.TXT", "old"}};
  // In the cases starting from old_a only A.TXT exists, so B.TXT is extracted without a question.
  // With old_ab both are asked about: "Ny" gives N to A.TXT, which stays "old", and y to B.TXT,
  // which becomes "new". When the input is empty, each question gets its own n.
  return {
      {"terminal: y", Keyboard::pty, "y", {"T"}, old_a, YES_A + THEN_B, new_a},
      {"terminal: Y is echoed as y", Keyboard::pty, "Y", {"T"}, old_a, YES_A + THEN_B, new_a},
      {"terminal: n", Keyboard::pty, "n", {"T"}, old_a, NO_A + THEN_B, kept_a},
      {"terminal: N is echoed as n", Keyboard::pty, "N", {"T"}, old_a, NO_A + THEN_B, kept_a},
      {"terminal: other keys are ignored", Keyboard::pty, "q\t 9\x1b\rY", {"T"}, old_a, YES_A + THEN_B, new_a},
      {"terminal: one key per prompt", Keyboard::pty, "Ny", {"T"}, old_ab, NO_A + ASK_B + "y\r\n" + THEN_B,
       {{"A.TXT", "old"}, {"B.TXT", "new"}}},
      {"terminal: the target directory is named", Keyboard::pty, "y", {"T", "out/"}, {{"out/A.TXT", "old"}},
       "Warning!  file out/A.TXT already exists!  overwrite (y/n)? y\r\n Extracting: out/A.TXT\r\n"
       " Extracting: out/B.TXT\r\n",
       {{"out/A.TXT", "new"}, {"out/B.TXT", "new"}}},
      {"piped: y", Keyboard::piped, "y", {"T"}, old_a, YES_A + THEN_B, new_a},
      {"piped: ignored keys, then N", Keyboard::piped, "?!\nN", {"T"}, old_a, NO_A + THEN_B, kept_a},
      {"piped: one key per prompt", Keyboard::piped, "ny", {"T"}, old_ab, NO_A + ASK_B + "y\r\n" + THEN_B,
       {{"A.TXT", "old"}, {"B.TXT", "new"}}},
      {"piped: the end of input answers n", Keyboard::piped, "", {"T"}, old_ab,
       NO_A + ASK_B + "n\r\nB.TXT not extracted.\r\n", old_ab},
      {"piped: ignored keys, then the end of input", Keyboard::piped, "xx", {"T"}, old_a, NO_A + THEN_B, kept_a},
      {"no input at all answers n", Keyboard::none, "", {"T"}, old_a, NO_A + THEN_B, kept_a},
  };
}

class PromptOverwrite : public ::testing::TestWithParam<OverwriteCase> {};

TEST_P(PromptOverwrite, AnswersAndEcho) {
  const OverwriteCase& c = GetParam();
  RunSpec spec;
  spec.keyboard = c.keyboard;
  spec.stdin_bytes = c.keys;
  spec.args = c.args;
  spec.files = c.before;
  spec.files.emplace_back("T.ARC", archive_of({member("A.TXT", "new"), member("B.TXT", "new")}));
  // A prompt that kept waiting after its keys ran out would hang the run; the limit turns that
  // into a failure through timed_out.
  spec.timeout_seconds = 10;
  RunResult r = run_quillex(spec);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(after_banner(r.out), "\r\nUnarcing: T.ARC\r\n" + c.out);
  Files after;
  for (const std::string& rel : list_files_recursive(r.dir))
    if (rel != "T.ARC") after.emplace_back(rel, read_file(r.dir + "/" + rel));
  // Vector equality includes the order, so the expected lists name A.TXT before B.TXT, as the
  // directory listing is expected to return them.
  EXPECT_EQ(after, c.after);
  if (c.keyboard == Keyboard::pty) {
    EXPECT_TRUE(r.stdin_pty_restored);
  }
}

INSTANTIATE_TEST_SUITE_P(Keys, PromptOverwrite, ::testing::ValuesIn(overwrite_cases()),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

// ---------------------------------------------------------------------------
// The console pager.

const std::string MORE = "\rMore: Space for next screen, \x11\xC4\xD9 for next line, Esc to skip file";
// The prompt is 64 bytes long after its leading carriage return, so 64 spaces blank it exactly and
// the last carriage return puts the cursor back at column one. A change to the prompt's length has
// to be repeated here.
const std::string MORE_GONE = "\r" + std::string(64, ' ') + "\r";
// One complete stop as it appears in the output. The erasure follows whichever way the stop ends:
// Space, Enter, Esc or the end of input.
const std::string PAUSE = MORE + MORE_GONE;
// The same scheme as the pager stop: 38 characters of prompt, blanked by 38 spaces.
const std::string END_OF_FILE = "End Of File: Press any key to continue\r" + std::string(38, ' ') + "\r";

// "line01\r\n" ... numbered from `from` to `to`, both included.
std::string lines(int from, int to, const char* stem = "line") {
  std::string text;
  // Numbers below 10 get a leading zero, which keeps the lines of a screen equally long.
  for (int i = from; i <= to; ++i) text += stem + std::string(i < 10 ? "0" : "") + std::to_string(i) + "\r\n";
  return text;
}

// The name line and the empty line after it take two rows. With the 22 text lines before the first
// stop they make 24, the number of lines that Space shows at each later stop.
std::string shown(const std::string& name) { return " Extracting: <to console> " + name + "\r\n\r\n"; }

struct PagerCase {
  std::string what;
  std::vector<ArcMember> members;
  Keyboard keyboard;
  std::string keys;
  std::string out;  // after the title line
  int exit_code;
};

void PrintTo(const PagerCase& c, std::ostream* os) { *os << c.what; }

std::vector<PagerCase> pager_cases() {
  // 170 characters fill two rows of 80 and 10 columns of a third, so this line counts as 3 and
  // leaves room for 19 short lines before the stop at 22.
  const std::string long_line(170, 'w');
  std::string eighty;
  for (int i = 1; i <= 12; ++i) eighty += std::string(80, static_cast<char>('a' + i)) + "\r\n";
  // Each line is 80 characters plus CR LF, 82 bytes, and counts as two rows: one for the wrap and
  // one for the line feed. Eleven lines reach 22, so the stop falls after byte 11 * 82 = 902.
  const std::size_t eighty_cut = 11 * 82;
  const std::string bad_crc = "VELDRIX:  Warning!  file P.TXT fails CRC check.\r\n";
  // Shows that the CRC is still checked after Esc: the verdict needs the whole member, although
  // only 22 of its 30 lines reach the screen.
  ArcMember thirty_bad = member("P.TXT", lines(1, 30));
  thirty_bad.crc ^= 1;

  return {
      {"30 lines: the first stop after 22, Space shows the rest, then the end-of-file prompt",
       {member("P.TXT", lines(1, 30))}, Keyboard::pty, " x",
       shown("P.TXT") + lines(1, 22) + PAUSE + lines(23, 30) + "\r\n" + END_OF_FILE, 0},
      {"keys other than Space, Enter and Esc change nothing",
       {member("P.TXT", lines(1, 30))}, Keyboard::pty, "qZ\tn\x7f x",
       shown("P.TXT") + lines(1, 22) + PAUSE + lines(23, 30) + "\r\n" + END_OF_FILE, 0},
      {"Enter shows one more line and stops again",
       {member("P.TXT", lines(1, 30))}, Keyboard::pty, "\r\r x",
       shown("P.TXT") + lines(1, 22) + PAUSE + lines(23, 23) + PAUSE + lines(24, 24) + PAUSE + lines(25, 30) + "\r\n" +
           END_OF_FILE, 0},
      {"Esc skips the rest; the CRC verdict still comes, the end-of-file prompt does not",
       {thirty_bad}, Keyboard::pty, "\x1b",
       shown("P.TXT") + lines(1, 22) + PAUSE + bad_crc + "\r\n", 1},
      {"Esc ends one member only; the next starts a fresh screen count",
       {member("P.TXT", lines(1, 30)), member("Q.TXT", lines(1, 23, "next"))}, Keyboard::pty, "\x1b x",
       shown("P.TXT") + lines(1, 22) + PAUSE + "\r\n" + shown("Q.TXT") + lines(1, 22, "next") + PAUSE +
           lines(23, 23, "next") + "\r\n" + END_OF_FILE, 0},
      {"a line of 170 characters counts as three",
       {member("P.TXT", long_line + "\r\n" + lines(1, 25))}, Keyboard::pty, " x",
       shown("P.TXT") + long_line + "\r\n" + lines(1, 19) + PAUSE + lines(20, 25) + "\r\n" + END_OF_FILE, 0},
      {"lines of exactly 80 characters count twice",
       {member("P.TXT", eighty)}, Keyboard::pty, " x",
       shown("P.TXT") + eighty.substr(0, eighty_cut) + PAUSE + eighty.substr(eighty_cut) + "\r\n" + END_OF_FILE, 0},
      {"the wrap itself can bring up the prompt",
       {member("P.TXT", lines(1, 21) + std::string(85, 'v') + "\r\n")}, Keyboard::pty, " x",
       shown("P.TXT") + lines(1, 21) + std::string(80, 'v') + PAUSE + std::string(5, 'v') + "\r\n" + "\r\n" + END_OF_FILE,
       0},
      {"Ctrl-Z never reaches the screen and does not end the text",
       {member("P.TXT", "ab\x1A\x1A" "cd\r\nef\x1A")}, Keyboard::pty, "x",
       shown("P.TXT") + "abcd\r\nef\r\n" + END_OF_FILE, 0},
      {"a text ending on the stop's line feed, answered with Space, needs no end-of-file prompt",
       {member("P.TXT", lines(1, 22)), member("Q.TXT", "hi\r\n", 3)}, Keyboard::pty, " x",
       shown("P.TXT") + lines(1, 22) + PAUSE + "\r\n" + " un-Packing: <to console> Q.TXT\r\n\r\nhi\r\n\r\n" + END_OF_FILE,
       0},
      {"piped input that has ended: the stop skips the member, the end-of-file prompt goes on",
       {member("P.TXT", lines(1, 30)), member("Q.TXT", "hi\r\n")}, Keyboard::piped, "",
       shown("P.TXT") + lines(1, 22) + PAUSE + "\r\n" + shown("Q.TXT") + "hi\r\n\r\n" + END_OF_FILE, 0},
      {"piped input that ends after one Space",
       {member("P.TXT", lines(1, 50))}, Keyboard::piped, " ",
       shown("P.TXT") + lines(1, 22) + PAUSE + lines(23, 46) + PAUSE + "\r\n", 0},
  };
}

class PromptPager : public ::testing::TestWithParam<PagerCase> {};

TEST_P(PromptPager, ExactScreen) {
  const PagerCase& c = GetParam();
  RunSpec spec;
  spec.keyboard = c.keyboard;
  spec.stdin_bytes = c.keys;
  spec.args = {"-CM", "T"};
  spec.files = {{"T.ARC", archive_of(c.members)}};
  spec.timeout_seconds = 10;
  RunResult r = run_quillex(spec);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, c.exit_code);
  EXPECT_EQ(after_banner(r.out), "\r\nUnarcing: T.ARC\r\n" + c.out);
  if (c.keyboard == Keyboard::pty) {
    EXPECT_TRUE(r.stdin_pty_restored);
  }
}

INSTANTIATE_TEST_SUITE_P(Keys, PromptPager, ::testing::ValuesIn(pager_cases()),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

// The screen count goes on across the flushes of a member larger than one
// output block: 800 lines of 79 characters, the first block ending inside
// line 784.
TEST(PromptPagerBlocks, CountCarriesAcrossFlushes) {
  std::string text;
  for (int i = 1; i <= 800; ++i) {
    std::string number = std::to_string(i);
    // Padding to 79 characters keeps each line one short of the wrap at 80, so it counts once.
    // With CR LF it is 81 bytes, the step used to cut the text below.
    text += number + std::string(79 - number.size(), '.') + "\r\n";
  }
  // Guards the premise of the test: 800 * 81 = 64800 bytes must exceed what the first block holds,
  // or no flush would happen inside the text.
  ASSERT_GT(text.size(), LARGEST_THRESHOLD - 2);  // less the data start
  std::string expected = shown("BIG.TXT");
  std::string keys;
  std::size_t line_start = 0;
  for (int i = 1; i <= 800; ++i) {
    expected += text.substr(line_start, 81);
    line_start += 81;
    if (i >= 22 && (i - 22) % 24 == 0) {
      expected += PAUSE;
      keys += ' ';
    }
  }
  expected += "\r\n" + END_OF_FILE;
  keys += 'x';
  RunSpec spec;
  spec.keyboard = Keyboard::pty;
  spec.stdin_bytes = keys;
  spec.args = {"-CM", "T"};
  spec.files = {{"T.ARC", archive_of({member("BIG.TXT", text)})}};
  RunResult r = run_quillex(spec);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  // A plain comparison keeps a mismatch from printing both screens of more than 64000 bytes.
  EXPECT_TRUE(after_banner(r.out) == "\r\nUnarcing: T.ARC\r\n" + expected) << "screen differs";
}

// With -Q the prompts go nowhere, but the pager still stops for its key.
TEST(PromptPagerQuiet, StillWaitsForTheKey) {
  RunSpec spec;
  spec.keyboard = Keyboard::pty;
  // Esc makes the wait visible without a prompt: if the pager ran on, all 30 lines would appear,
  // and if it took no key, the run would time out.
  spec.stdin_bytes = "\x1b";
  spec.args = {"-Q", "-CM", "T"};
  spec.files = {{"T.ARC", archive_of({member("P.TXT", lines(1, 30))})}};
  spec.timeout_seconds = 10;
  RunResult r = run_quillex(spec);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  // Compared with the whole output, not the part after the banner, so the banner, the member's
  // name line and the prompt must all be absent.
  EXPECT_EQ(r.out, lines(1, 22));
}

}  // namespace
