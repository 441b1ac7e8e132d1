// Replays the inputs kept in fuzz/regressions/<target>/ through the same
// target bodies the fuzzers run (fuzz/targets.h), here without libFuzzer.
// Each input once made its target fail; every check must hold now.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "../fuzz/run_target.h"
#include "harness.h"

namespace {

struct Target {
  const char* name;
  const char* (*body)(const std::uint8_t*, std::size_t);
};

constexpr Target TARGETS[] = {
    {"squeezed", fuzz::fuzz_squeezed}, {"old_crunched", fuzz::fuzz_old_crunched}, {"lzw", fuzz::fuzz_lzw},
    {"packed", fuzz::fuzz_packed},     {"crushed", fuzz::fuzz_crushed},     {"trimmed", fuzz::fuzz_trimmed},
    {"distilled", fuzz::fuzz_distilled}, {"compress", fuzz::fuzz_compress}, {"crunch1", fuzz::fuzz_crunch1},
    {"crunch2", fuzz::fuzz_crunch2},   {"crlzh", fuzz::fuzz_crlzh},         {"whole_run", fuzz::fuzz_whole_run},
    {"library", fuzz::fuzz_library},
    {"family", fuzz::fuzz_family},     {"arcfs", fuzz::fuzz_arcfs},
};

TEST(FuzzRegressions, EveryKeptInputPassesItsTarget) {
  namespace fs = std::filesystem;
  for (const Target& target : TARGETS) {
    const fs::path dir = fs::path(QUILLEX_SOURCE_DIR) / "fuzz" / "regressions" / target.name;
    if (!fs::is_directory(dir)) continue;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      const std::string input = read_file(entry.path().string());
      const char* failure = target.body(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
      EXPECT_EQ(failure, nullptr) << target.name << "/" << entry.path().filename().string() << ": " << (failure ? failure : "");
    }
  }
}

}  // namespace
