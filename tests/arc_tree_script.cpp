// scripts/arc_tree.sh: every archive of a tree extracted (or tested) into
// its own directory, several at a time, with a summary of what failed.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"
#include "run_helpers.h"

namespace {

using Files = std::vector<std::pair<std::string, std::string>>;

TEST(ArcTreeScript, ExtractsOrTestsEachArchiveAndSumsUpFailures) {
  ArcMember broken = text_member("B.TXT", "bbb");
  broken.crc ^= 1;
  const Files good_tree = {{"tree/GOOD.ARC", archive_of({text_member("A.TXT", "aaa")})},
                           {"tree/x/Mixed.Arc", archive_of({text_member("C.TXT", "ccc", 3)})},
                           {"tree/x/NOTES.TXT", "not an archive"}};
  Files mixed_tree = good_tree;
  mixed_tree.emplace_back("tree/sub dir/bad.ark", archive_of({broken}));

  const struct {
    const char* what;
    Files files;
    std::vector<std::string> options;
    int exit_code;
    std::string summary_end;  // the end of the first line, and the lines after it
    Files written;            // under out/, logs left out
  } cases[] = {
      {"extract: each archive into its own directory; the failed one named", mixed_tree, {}, 1,
       "; 1 failed\n  exit 1   sub dir/bad.ark\n",
       {{"GOOD/A.TXT", "aaa"}, {"sub dir/bad/B.TXT", "bbb"}, {"x/Mixed/C.TXT", "ccc"}}},
      {"test: logs only", mixed_tree, {"-T"}, 1, "; 1 failed\n  exit 1   sub dir/bad.ark\n", {}},
      {"nothing failed", good_tree, {"-j", "1"}, 0, "; 0 failed\n",
       {{"GOOD/A.TXT", "aaa"}, {"x/Mixed/C.TXT", "ccc"}}},
  };
  for (const auto& c : cases) {
    RunSpec spec;
    spec.keyboard = RunSpec::Keyboard::none;
    spec.files = c.files;
    spec.args = {std::string(QUILLEX_SOURCE_DIR) + "/scripts/arc_tree.sh"};
    spec.args.insert(spec.args.end(), c.options.begin(), c.options.end());
    spec.args.insert(spec.args.end(), {"tree", "out"});
    spec.env_extra = {std::string("QUILLEX=") + QUILLEX_BIN};
    RunResult r = run_program("/bin/bash", spec);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.what << "\n" << r.err;

    // "arc_tree: N archives, X MB in T s (rates); F failed", then the failures.
    const std::string counted = std::to_string(c.files.size() - 1) + " archives, ";
    EXPECT_EQ(r.out.rfind("arc_tree: " + counted, 0), 0u) << c.what << "\n" << r.out;
    const std::string after_rates = r.out.substr(std::min(r.out.find(';'), r.out.size()));
    const std::string expected_tail =
        c.exit_code ? c.summary_end + "arc_tree: the messages of each archive are in " + r.dir + "/out/PATH.log\n"
                    : c.summary_end;
    EXPECT_EQ(after_rates, expected_tail) << c.what;

    // Every archive leaves its messages in PATH.log beside its directory.
    Files written;
    std::vector<std::string> logs, expected_logs;
    for (const std::string& rel : list_files_recursive(r.dir + "/out")) {
      const std::string content = read_file(r.dir + "/out/" + rel);
      if (rel.ends_with(".log")) {
        logs.push_back(rel);
        EXPECT_NE(content.find(BANNER_END), std::string::npos) << c.what << ": " << rel;
      } else {
        written.emplace_back(rel, content);
      }
    }
    for (const auto& [rel, content] : c.files)
      if (!rel.ends_with(".TXT")) expected_logs.push_back(rel.substr(std::string("tree/").size()) + ".log");
    std::sort(expected_logs.begin(), expected_logs.end());
    EXPECT_EQ(written, c.written) << c.what;
    EXPECT_EQ(logs, expected_logs) << c.what;
  }
}

}  // namespace
