// Ctrl-C ends the program at once wherever it is: at the overwrite, pager
// and end-of-file prompts (typed on the terminal) and in the middle of a
// long extraction or print (SIGINT). The terminal's keyboard mode and the
// printer's output mode are put back, and a file being written keeps the
// blocks already written.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "encoders.h"
#include "harness.h"
#include "run_helpers.h"

namespace {

ArcMember text_member(const std::string& name, int lines) {
  std::string text;
  for (int i = 0; i < lines; ++i) text += "line " + std::to_string(i) + "\r\n";
  return make_member(name, 2, std::vector<std::uint8_t>(text.begin(), text.end()));
}

// A packed member of `size` bytes 'A': each "A 0x90 0xFF" stands for 255.
constexpr std::uint64_t BIG_SIZE = 255ull * 2 * 1024 * 1024;   // about 535 MB
ArcMember big_member(const std::string& name) {
  ArcMember m;
  m.name = name;
  m.method = 3;
  for (std::uint64_t i = 0; i < BIG_SIZE / 255; ++i) m.data.insert(m.data.end(), {'A', 0x90, 0xFF});
  m.expanded_size = static_cast<std::uint32_t>(BIG_SIZE);
  return m;
}

bool ended_by_interrupt(const RunResult& r) { return r.exit_code == 128 + SIGINT || r.term_signal == SIGINT; }

struct PromptCase {
  const char* name;
  std::vector<std::string> args;
  int lines;              // of the member T.TXT
  bool existing_target;   // T.TXT is already there
  const char* prompt;     // what the program shows before it waits
};

// The harness types a first key after 150 ms without output; a program that
// has not reached its prompt by then (a slow start on a loaded machine) gets
// the Ctrl-C early, so a typed run is repeated until the prompt came first.
RunResult run_until_prompt_seen(const RunSpec& spec, const char* prompt) {
  RunResult r;
  for (int attempt = 0; attempt < 4; ++attempt) {
    r = run_quillex(spec);
    if (r.out.find(prompt) != std::string::npos) break;
  }
  return r;
}

TEST(Interrupts, CtrlCAtEveryPromptEndsTheRunAndRestoresBothModes) {
  const PromptCase cases[] = {
      {"overwrite", {"A.ARC"}, 3, true, "overwrite (y/n)? "},
      {"pager", {"-CM", "A.ARC"}, 100, false, "More: "},
      {"end of file", {"-CM", "A.ARC"}, 3, false, "End Of File: Press any key"},
  };
  for (const PromptCase& c : cases) {
    for (bool opost : {true, false}) {
      // Ctrl-C typed on the terminal (the prompt's raw mode keeps ISIG), and
      // SIGINT sent once the prompt is on the screen.
      for (bool typed : {true, false}) {
        RunSpec spec;
        spec.args = c.args;
        spec.keyboard = RunSpec::Keyboard::pty;
        if (typed) {
          spec.stdin_bytes = "\x03";
        } else {
          spec.send_signal = SIGINT;
          spec.signal_when_output_contains = c.prompt;
        }
        spec.fd4_pty = true;
        spec.fd4_opost_initially = opost;
        spec.files = {{"A.ARC", archive_of({text_member("T.TXT", c.lines)})}};
        if (c.existing_target) spec.files.push_back({"T.TXT", "old"});
        const RunResult r = typed ? run_until_prompt_seen(spec, c.prompt) : run_quillex(spec);
        const std::string what = std::string(c.name) + (opost ? ", printer cooked" : ", printer raw") + (typed ? ", typed" : ", signal");
        ASSERT_FALSE(r.timed_out) << what;
        EXPECT_TRUE(ended_by_interrupt(r)) << what << ": exit " << r.exit_code << ", signal " << r.term_signal;
        EXPECT_NE(r.out.find(c.prompt), std::string::npos) << what << ": " << r.out;
        EXPECT_TRUE(r.stdin_pty_restored) << what;
        EXPECT_EQ(r.fd4_opost_after, opost) << what;
        if (c.existing_target) {
          EXPECT_EQ(read_file(r.dir + "/T.TXT"), "old") << what;
          EXPECT_EQ(r.out.find("(y/n)? y"), std::string::npos) << what;
        }
      }
    }
  }
}

TEST(Interrupts, SigintDuringALongExtractionKeepsThePartlyWrittenFile) {
  RunSpec spec;
  spec.args = {"A.ARC"};
  spec.keyboard = RunSpec::Keyboard::pty;
  spec.fd4_pty = true;
  spec.files = {{"A.ARC", archive_of({big_member("BIG.BIN")})}};
  spec.send_signal = SIGINT;
  spec.signal_when_output_contains = "un-Packing: BIG.BIN";
  spec.signal_delay_ms = 100;
  spec.timeout_seconds = 60;
  const RunResult r = run_quillex(spec);
  ASSERT_FALSE(r.timed_out);
  EXPECT_TRUE(ended_by_interrupt(r)) << "exit " << r.exit_code << ", signal " << r.term_signal;
  EXPECT_TRUE(r.stdin_pty_restored);
  EXPECT_TRUE(r.fd4_opost_after);
  struct stat st {};
  ASSERT_EQ(stat((r.dir + "/BIG.BIN").c_str(), &st), 0) << "the partly written file is gone";
  EXPECT_GT(st.st_size, 0);
  EXPECT_LT(static_cast<std::uint64_t>(st.st_size), BIG_SIZE);
}

TEST(Interrupts, SigintDuringALongPrintRestoresThePrinterMode) {
  // PB makes a cooked printer raw for the run, PA a raw one cooked.
  for (bool opost : {true, false}) {
    RunSpec spec;
    spec.args = {opost ? "-PB" : "-PA", "A.ARC"};
    spec.keyboard = RunSpec::Keyboard::pty;
    spec.fd4_pty = true;
    spec.fd4_opost_initially = opost;
    spec.files = {{"A.ARC", archive_of({big_member("BIG.BIN")})}};
    spec.send_signal = SIGINT;
    spec.signal_when_output_contains = "<to printer> BIG.BIN";
    spec.signal_delay_ms = 100;
    spec.timeout_seconds = 60;
    const RunResult r = run_quillex(spec);
    ASSERT_FALSE(r.timed_out) << spec.args[0];
    EXPECT_TRUE(ended_by_interrupt(r)) << spec.args[0] << ": exit " << r.exit_code << ", signal " << r.term_signal;
    EXPECT_LT(r.fd4.size(), BIG_SIZE) << spec.args[0] << ": the print was not interrupted";
    EXPECT_EQ(r.fd4_opost_after, opost) << spec.args[0];
    EXPECT_TRUE(r.stdin_pty_restored) << spec.args[0];
  }
}

}  // namespace
