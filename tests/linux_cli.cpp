// What a Linux user expects of the command line: --help and --version, and
// printing that never loses text without a word.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "harness.h"
#include "run_helpers.h"

namespace {

// A first argument beginning with "--" selects the long-option grammar
// (which the DOS command line only ever answered with its usage screen):
// --help shows both grammars, --version its one line, with LF ends; a DOS
// command line that merely contains such an argument stays DOS.
TEST(LongOptions, BelongToTheLinuxGrammarOnlyAsTheFirstArgument) {
  const InProcessRun usage = run_in_process({"-h"});
  ASSERT_EQ(usage.code, 1);
  const std::size_t at = usage.out.find("Version ");
  ASSERT_NE(at, std::string::npos) << usage.out;
  const std::string version = usage.out.substr(at + 8, usage.out.find(' ', at + 8) - at - 8);
  std::string dos_usage = usage.out.substr(usage.out.find("\r\nUsage:"));
  dos_usage = dos_usage.substr(0, dos_usage.find("\r\nSee the manual page"));
  std::string dos_usage_lf;
  for (const char c : dos_usage)
    if (c != '\r') dos_usage_lf += c;

  const struct {
    std::vector<std::string> args;
    int code;
    std::string out_part;  // empty: nothing on standard output
    std::string err_part;
  } cases[] = {
      {{"--version"}, 0, "quillex " + version + "\n", ""},
      {{"--version", "T"}, 0, "quillex " + version + "\n", ""},
      {{"--help"}, 0, "Usage: quillex --list", ""},
      {{"--help"}, 0, dos_usage_lf, ""},
      {{"--VERSION"}, 2, "", "quillex: unrecognized option '--VERSION'\nTry 'quillex --help'"},
      {{"--"}, 2, "", "give one of --list"},
  };
  for (const auto& c : cases) {
    RunSpec spec;
    spec.args = c.args;
    spec.keyboard = RunSpec::Keyboard::none;
    const RunResult r = run_quillex(spec);
    EXPECT_EQ(r.exit_code, c.code) << c.args[0];
    if (c.out_part.empty())
      EXPECT_EQ(r.out, "") << c.args[0];
    else
      EXPECT_NE(r.out.find(c.out_part), std::string::npos) << c.args[0] << "\n" << r.out;
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << c.args[0] << "\n" << r.err;
    EXPECT_EQ(r.out.find('\r'), std::string::npos) << c.args[0];
  }
  // The DOS grammar is untouched by a later "--" argument.
  const InProcessRun quiet = run_in_process({"-Q", "--version"});
  EXPECT_EQ(quiet.code, 1);
  EXPECT_EQ(quiet.out, "");
  const InProcessRun dos = run_in_process({"-T", "--help"});
  EXPECT_EQ(dos.code, 3);
  EXPECT_NE(dos.out.find("Can't find: --help"), std::string::npos) << dos.out;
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
