// What a Linux user expects of the command line: --help and --version, and
// printing that never loses text without a word.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "harness.h"
#include "run_helpers.h"

namespace {

// --help and --version only as the whole command line; anything else is
// parsed as before.
TEST(LongOptions, WholeCommandLineOnly) {
  const InProcessRun usage = run_in_process({"-h"});
  ASSERT_EQ(usage.code, 1);
  const std::size_t at = usage.out.find("Version ");
  ASSERT_NE(at, std::string::npos) << usage.out;
  const std::string version = usage.out.substr(at + 8, usage.out.find(' ', at + 8) - at - 8);

  const struct {
    std::vector<std::string> args;
    int code;
    std::string out;
  } cases[] = {
      {{"--version"}, 0, "quillex " + version + "\r\n"},
      {{"--help"}, 0, usage.out},
      {{"--version", "T"}, 1, usage.out},
      {{"--help", "T"}, 1, usage.out},
      {{"--VERSION"}, 1, usage.out},
      {{"--"}, 1, usage.out},
      {{"-Q", "--version"}, 1, ""},
  };
  for (const auto& c : cases) {
    const InProcessRun r = run_in_process(c.args);
    EXPECT_EQ(r.code, c.code) << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.args[0];
  }
}

const std::string NO_PRINTER = "\r\nVELDRIX: No printer: descriptor 4 is closed and lp cannot be run\r\n";

// Descriptor 4 closed and no lp on the PATH: one message, exit status 1,
// and the run ends there (also when the first thing printed is the page
// eject of an empty member).
TEST(PrinterMissing, SaysSoAndFails) {
  const struct {
    std::vector<ArcMember> members;
    std::string out;  // after the banner
  } cases[] = {
      {{text_member("A.TXT", "a"), text_member("B.TXT", "b")},
       "\r\nUnarcing: T.ARC\r\n Extracting: <to printer> A.TXT\r\n" + NO_PRINTER},
      {{text_member("EMPTY", ""), text_member("B.TXT", "b")},
       "\r\nUnarcing: T.ARC\r\n Extracting: <to printer> EMPTY\r\n" + NO_PRINTER},
  };
  for (const auto& c : cases) {
    RunSpec spec;
    spec.keyboard = RunSpec::Keyboard::none;
    spec.args = {"-P", "T"};
    spec.files = {{"T.ARC", archive_of(c.members)}};
    spec.env_extra = {"PATH=/nonexistent"};
    RunResult r = run_quillex(spec);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(after_banner(r.out), c.out);
  }
}

// With lp on the PATH nothing changes: the spooler gets the text.
TEST(PrinterMissing, LpStillTakesTheText) {
  TempDir bin = make_temp_dir();
  write_file(bin.path + "/lp", "#!/bin/sh\nexec cat >\"$PRINTED\"\n");
  ASSERT_EQ(chmod((bin.path + "/lp").c_str(), 0755), 0);
  RunSpec spec;
  spec.keyboard = RunSpec::Keyboard::none;
  spec.args = {"-P", "T"};
  spec.files = {{"T.ARC", archive_of({text_member("A.TXT", "a")})}};
  spec.env_extra = {"PATH=" + bin.path + ":/usr/bin:/bin", "PRINTED=" + bin.path + "/printed"};
  RunResult r = run_quillex(spec);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(after_banner(r.out), "\r\nUnarcing: T.ARC\r\n Extracting: <to printer> A.TXT\r\n");
  EXPECT_EQ(read_file(bin.path + "/printed"), "a\f\r");
}

}  // namespace
