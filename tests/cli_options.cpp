// The command line taken apart in-process: the option argument, the
// archive name and the remaining arguments (patterns, target directories,
// "@" list files), checked on the RunOptions and FileSpecList they produce.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "entry/context.h"
#include "harness.h"
#include "run/options.h"
#include "run_helpers.h"

using namespace quillex;

namespace {

namespace fs = std::filesystem;

struct Parsed {
  bool ended = false;   // parsing ended the run (a screen or a fatal error)
  int code = 0;
  std::string shown;    // what went to the message channel
  std::unique_ptr<RunContext> ctx;
  std::vector<std::string> argv_after;  // the argument texts after parsing
};

// Parses argv[1..] as the program would (no "-Q" step); the printer's saved
// device information is `saved_info`.
Parsed parse(SysEnv& env, const std::vector<std::string>& args, unsigned saved_info = DEVINFO_DEVICE) {
  Parsed p;
  p.ctx = std::make_unique<RunContext>(env);
  const int out = memfd_create("messages", 0);
  p.ctx->msg.sys = &env;
  p.ctx->msg.text.handle = out;
  p.ctx->msg.console.handle = out;
  std::vector<std::vector<char>> storage;
  storage.push_back({'q', 'u', 'i', 'l', 'l', 'e', 'x', 0});
  for (const std::string& a : args) storage.emplace_back(a.c_str(), a.c_str() + a.size() + 1);
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  try {
    parse_command_line(*p.ctx, static_cast<int>(storage.size()), argv.data(), 1, saved_info);
  } catch (const FatalExit& ending) {
    p.ended = true;
    p.code = ending.code;
  }
  flush_messages(p.ctx->msg);
  p.shown = read_whole_fd(out);
  close(out);
  for (std::size_t i = 1; i < storage.size(); ++i) p.argv_after.emplace_back(storage[i].data());
  return p;
}

// A one-line summary of the options, so that a table row states all of them.
std::string describe(const RunOptions& o, const SysEnv& env) {
  static const char* MODES[] = {"file", "console", "printer", "listing"};
  std::string s = MODES[static_cast<int>(o.output_mode)];
  if (o.replace_existing) s += " R";
  if (o.page_console) s += " paged";
  if (o.verbose_view) s += " verbose";
  if (o.test_only) s += " T";
  if (o.newer_only) s += " N";
  if (o.scan_disk_calls) s += " B";
  if (o.raw_printer) s += " rawprinter";
  if (o.has_password) s += std::string(" G=") + o.password;
  char info[16];
  std::snprintf(info, sizeof info, " dev=%02X", env.device_info);
  return s + info;
}

std::string repeat(const std::string& unit, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) s += unit;
  return s;
}

// Every test runs in a fresh empty directory of its own.
class CommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    old_dir_ = fs::current_path();
    char pattern[] = "/tmp/quillex-cli-XXXXXX";
    dir_ = mkdtemp(pattern);
    fs::current_path(dir_);
    env_.device_info = DEVINFO_DEVICE;
  }
  void TearDown() override {
    fs::current_path(old_dir_);
    fs::remove_all(dir_);
  }
  Parsed run(const std::vector<std::string>& args, unsigned saved_info = DEVINFO_DEVICE) {
    env_.device_info = saved_info;
    return parse(env_, args, saved_info);
  }
  static std::vector<std::string> slots(const FileSpecList& specs) {
    return {&specs.slots[0], &specs.slots[0] + specs.count};
  }
  fs::path old_dir_, dir_;
  SysEnv env_;
};

TEST_F(CommandLine, OptionLettersSetTheirOptions) {
  const std::string secret10 = repeat("SECRET", 10);  // 6 letters fit 10 times in 63
  const struct {
    const char* arg;
    unsigned saved;
    const char* expected;
  } CASES[] = {
      {"-x", 0x80, "file dev=80"},
      {"-E", 0x80, "file dev=80"},
      {"-r", 0x80, "file R dev=80"},
      {"-n", 0x80, "file N dev=80"},
      {"-t", 0x80, "file T dev=80"},
      {"-c", 0x80, "console R dev=80"},
      {"-cm", 0x80, "console R paged dev=80"},
      {"-cx", 0x80, "console R dev=80"},
      {"-v", 0x80, "listing R dev=80"},
      {"-vv", 0x80, "listing R verbose dev=80"},
      {"-VV", 0x80, "listing R verbose dev=80"},
      {"-b", 0x80, "file B dev=80"},
      {"-bv", 0x80, "listing R B dev=80"},
      {"-bbt", 0x80, "file T B dev=80"},
      // Only B lets another letter follow; the rest of the argument is ignored.
      {"-tb", 0x80, "file T dev=80"},
      {"-btn", 0x80, "file T B dev=80"},
      {"-rt", 0x80, "file R dev=80"},
      {"-tl", 0x80, "file T dev=80"},
      {"-vt", 0x80, "listing R dev=80"},
      // P alone leaves the printer as it is; PA and PB derive from the saved
      // value, never from the device's current state.
      {"-p", 0xA0, "printer R dev=A0"},
      {"-pa", 0xA0, "printer R dev=80"},
      {"-pa", 0x80, "printer R dev=80"},
      {"-pb", 0x80, "printer R rawprinter dev=A0"},
      {"-pbt", 0x80, "printer R rawprinter dev=A0"},
      // G takes the rest of the argument, upper-cased, repeated to fill 63.
      {"-tgsecret", 0x80, "file T G=SECRET... dev=80"},
      {"-TGSeCrEt", 0x80, "file T G=SECRET... dev=80"},
      {"-gab", 0x80, "file G=AB... dev=80"},
      {"-bvvgx", 0x80, "listing R verbose B G=X... dev=80"},
      {"-pbgpw", 0x80, "printer R rawprinter G=PW... dev=A0"},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.arg);
    Parsed p = run({c.arg, "A"}, c.saved);
    ASSERT_FALSE(p.ended) << p.shown;
    std::string expected = c.expected;
    // Spell the repeated passwords out.
    const std::size_t dots = expected.find("...");
    if (dots != std::string::npos) {
      const std::size_t eq = expected.rfind('=', dots);
      const std::string unit = expected.substr(eq + 1, dots - eq - 1);
      expected.replace(eq + 1, dots - eq + 2, repeat(unit, 63 / static_cast<int>(unit.size())));
    }
    EXPECT_EQ(describe(p.ctx->opt, env_), expected);
    EXPECT_EQ(p.ctx->opt.archive_spec, "A.ARC");
  }
  EXPECT_EQ(secret10.size(), 60u);
}

TEST_F(CommandLine, PasswordLengthsFillTheField) {
  const struct {
    std::size_t length;
    std::size_t repeated;
  } CASES[] = {{1, 63}, {21, 63}, {31, 62}, {32, 32}, {63, 63}, {64, 64}};
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.length);
    std::string word;
    for (std::size_t i = 0; i < c.length; ++i) word += static_cast<char>('A' + i % 26);
    Parsed p = run({"-G" + word, "A"});
    ASSERT_FALSE(p.ended);
    const std::string password = p.ctx->opt.password;
    EXPECT_EQ(password.size(), c.repeated);
    EXPECT_EQ(password.substr(0, c.length), word);
    EXPECT_EQ(password, repeat(word, static_cast<int>(c.repeated / c.length)));
  }
}

TEST_F(CommandLine, PasswordIsBlankedInTheArgument) {
  Parsed p = run({"-tgsecret", "A"});
  ASSERT_FALSE(p.ended);
  EXPECT_EQ(p.argv_after[0], "-TG******");
  EXPECT_EQ(std::string(p.ctx->opt.password).substr(0, 6), "SECRET");
}

TEST_F(CommandLine, ScreensEndTheRunWithCodeOne) {
  const std::string usage = run({"-h"}).shown;
  const std::string info = run({"-l"}).shown;
  ASSERT_NE(usage.find("Usage"), std::string::npos);
  ASSERT_NE(usage, info);
  const std::vector<std::vector<std::string>> USAGE_CASES = {
      {},                      // no archive name
      {"-t"},                  // an option argument without an archive name
      {"-"},                   // the switch character alone
      {"-H", "A"},
      {"-a", "A"},             // below B
      {"-y", "A"},             // above X
      {"-ZZ"},                 // only "-zz" as the first argument is special
      {"-q", "A"},             // only "-Q" as the first argument is special
      {"-1", "A"},
      {"-g", "A"},             // G without a password
      {"-bg", "A"},
      {"-tg", "A"},
      {"-pbg", "A"},
      {"-bh", "A"},            // after B a letter is expected again
      {"-b-", "A"},
      {"-g" + std::string(65, 'k'), "A"},  // longer than the password field
      {"-\xE9", "A"},           // bytes above 0x7F have no meaning
  };
  for (const auto& args : USAGE_CASES) {
    SCOPED_TRACE(args.empty() ? std::string("(none)") : args[0]);
    Parsed p = run(args);
    EXPECT_TRUE(p.ended);
    EXPECT_EQ(p.code, 1);
    EXPECT_EQ(p.shown, usage);
  }
  for (char c : std::string("DFHIJKMOQSUWdfhijkmoqsuw")) {
    SCOPED_TRACE(c);
    Parsed p = run({std::string("-") + c, "A"});
    EXPECT_EQ(p.code, 1);
    EXPECT_EQ(p.shown, usage);
  }
  for (const char* arg : {"-l", "-L", "-bl", "-lx"}) {
    SCOPED_TRACE(arg);
    Parsed p = run({arg, "A"});
    EXPECT_TRUE(p.ended);
    EXPECT_EQ(p.code, 1);
    EXPECT_EQ(p.shown, info);
  }
}

TEST_F(CommandLine, ArchiveNameGetsItsExtension) {
  const struct {
    std::vector<std::string> args;
    const char* spec;
  } CASES[] = {
      {{"foo"}, "foo.ARC"},
      {{"x.arc"}, "x.arc"},
      {{"FOO."}, "FOO."},
      {{"ARCS/NEW.V2/FOO"}, "ARCS/NEW.V2/FOO.ARC"},
      {{"A:X"}, "A:X.ARC"},
      {{"ARCS\\X"}, "ARCS/X.ARC"},
      {{"a\\b.c\\d"}, "a/b.c/d.ARC"},
      {{"*"}, "*.ARC"},
      {{"/tmp/x"}, "/tmp/x.ARC"},
      // An argument beginning with '-' after the option argument is a name.
      {{"-T", "-Q", "X"}, "-Q.ARC"},
      {{"-t", "-t"}, "-t.ARC"},
      // Linux paths are not held to 63 characters.
      {{std::string(100, 'd') + "/n"}, ""},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.args.back());
    Parsed p = run(c.args);
    ASSERT_FALSE(p.ended) << p.shown;
    if (*c.spec) {
      EXPECT_EQ(p.ctx->opt.archive_spec, c.spec);
    } else {
      EXPECT_EQ(p.ctx->opt.archive_spec, std::string(100, 'd') + "/n.ARC");
    }
  }
  // "-Q" not in the first place is a pattern like any other.
  Parsed p = run({"-T", "A", "-Q"});
  ASSERT_FALSE(p.ended);
  EXPECT_EQ(slots(p.ctx->specs), std::vector<std::string>{"-Q"});
}

TEST_F(CommandLine, RemainingArgumentsArePatternsOrTheTargetDirectory) {
  fs::create_directory("out");
  fs::create_directory("Mixed.Dir");
  const struct {
    std::vector<std::string> rest;
    const char* target;
    std::vector<std::string> patterns;
  } CASES[] = {
      {{"*.txt", "a?c.C"}, "", {"*.TXT", "A?C.C"}},
      {{"SUB/X.C"}, "SUB/X.C/", {}},
      {{"SUB\\X.C"}, "SUB/X.C/", {}},
      {{"out"}, "out/", {}},
      {{"out/"}, "out/", {}},
      {{"Mixed.Dir"}, "Mixed.Dir/", {}},
      {{"mixed.dir"}, "", {"MIXED.DIR"}},  // the existence test is exact
      {{"C:"}, "C:", {}},
      {{"C:x"}, "C:x/", {}},
      {{"a.c", "out", "b.c", "D:/y/"}, "D:/y/", {"A.C", "B.C"}},  // the last directory wins
      {{"abcdefghijklmnopqrst"}, "", {"ABCDEFGHIJKL"}},            // 20 characters, 12 kept
      {{"-x"}, "", {"-X"}},
      {{"*.*", "a.c"}, "", {"*.*", "A.C"}},                        // emptied only by the driver
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.rest[0]);
    std::vector<std::string> args = {"-t", "A"};
    args.insert(args.end(), c.rest.begin(), c.rest.end());
    Parsed p = run(args);
    ASSERT_FALSE(p.ended) << p.shown;
    EXPECT_EQ(p.ctx->opt.target_dir, c.target);
    EXPECT_EQ(slots(p.ctx->specs), c.patterns);
  }
  Parsed all = run({"A", "a.c", "*.*"});
  EXPECT_TRUE(all.ctx->specs.all_files);
  Parsed some = run({"A", "a.c", "*.**"});
  EXPECT_FALSE(some.ctx->specs.all_files);
}

TEST_F(CommandLine, PatternsBeyondTheLimitAreDropped) {
  std::vector<std::string> args = {"A"};
  for (int i = 0; i < 245; ++i) args.push_back("p" + std::to_string(i));
  args.push_back("late/");  // a directory still counts after the limit
  Parsed p = run(args);
  ASSERT_FALSE(p.ended);
  EXPECT_EQ(p.ctx->specs.count, 240);
  EXPECT_STREQ(p.ctx->specs.slots[239], "P239");
  EXPECT_EQ(p.ctx->opt.target_dir, "late/");
}

TEST_F(CommandLine, ListFileWordsBecomePatterns) {
  // CR, LF, Ctrl-Z and space separate words; a tab is part of a word. Words
  // are neither turned to forward slashes nor tested as directories.
  write_file("list", std::string("a.c\r\nb.c\x1A\x1A  c.c\td\rsub/x\nx\\y.z\n") + "abcdefghijklmnopqrst" + " \n");
  fs::create_directory("c.c");
  Parsed p = run({"A", "@list", "last.c"});
  ASSERT_FALSE(p.ended) << p.shown;
  EXPECT_EQ(slots(p.ctx->specs),
            (std::vector<std::string>{"A.C", "B.C", "C.C\tD", "SUB/X", "X\\Y.Z", "ABCDEFGHIJKL", "LAST.C"}));
  EXPECT_EQ(p.ctx->opt.target_dir, "");
}

TEST_F(CommandLine, ListFileIsReadUpTo32768Bytes) {
  // The word "ABCDEF" straddles the cap: only "ABC" lies inside it.
  std::string bytes = "first";
  bytes += std::string(32765 - bytes.size(), ' ');
  bytes += "ABCDEF next.c\n";
  write_file("long.lst", bytes);
  Parsed p = run({"A", "@long.lst"});
  ASSERT_FALSE(p.ended);
  EXPECT_EQ(slots(p.ctx->specs), (std::vector<std::string>{"FIRST", "ABC"}));

  // Exactly at the cap nothing is cut.
  bytes.resize(32768);
  bytes.replace(32762, 6, "ZYXWVU");
  write_file("exact.lst", bytes);
  p = run({"A", "@exact.lst"});
  EXPECT_EQ(slots(p.ctx->specs), (std::vector<std::string>{"FIRST", "ZYXWVU"}));
}

TEST_F(CommandLine, ListFilesShareThePatternLimit) {
  std::string words;
  for (int i = 0; i < 200; ++i) words += "w" + std::to_string(i) + "\r\n";
  write_file("one", words);
  write_file("empty", "");
  Parsed p = run({"A", "x.c", "@one", "@empty", "@one", "y.c"});
  ASSERT_FALSE(p.ended);
  ASSERT_EQ(p.ctx->specs.count, 240);
  EXPECT_STREQ(p.ctx->specs.slots[0], "X.C");
  EXPECT_STREQ(p.ctx->specs.slots[200], "W199");
  EXPECT_STREQ(p.ctx->specs.slots[201], "W0");
  EXPECT_STREQ(p.ctx->specs.slots[239], "W38");
}

TEST_F(CommandLine, ListFileErrorsAreFatal) {
  fs::create_directory("adir");
  const struct {
    std::string arg;
    std::uint64_t memory;
    int code;
    const char* message;
  } CASES[] = {
      {"@missing", UINT64_MAX, 8, "\r\nVELDRIX: Can't open list file: missing\r\n"},
      {"@", UINT64_MAX, 8, "\r\nVELDRIX: Can't open list file: \r\n"},
      {"@adir", UINT64_MAX, 8, "\r\nVELDRIX: Can't open list file: adir\r\n"},
      // 17 bytes need 2 paragraphs.
      {"@small", 1, 2, "\r\nVELDRIX: Insufficent memory for list file: small\r\n"},
  };
  write_file("small", "abcdefghijklmnopq");
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.arg);
    env_.memory_limit_paragraphs = c.memory;
    Parsed p = run({"A", "a.c", c.arg, "b.c"});
    EXPECT_TRUE(p.ended);
    EXPECT_EQ(p.code, c.code);
    EXPECT_EQ(p.shown, c.message);
    EXPECT_EQ(env_.memory_used_paragraphs, 0u);
  }
  env_.memory_limit_paragraphs = 2;
  Parsed fits = run({"A", "@small"});
  EXPECT_FALSE(fits.ended);
  EXPECT_EQ(env_.memory_used_paragraphs, 0u);  // the list file's memory is given back
}

}  // namespace
