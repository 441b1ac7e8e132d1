// Damaged archives: deterministic truncations and bit flips of the corpus
// archives, each extracted, tested or listed by the built program. Every run
// must end on its own, without a signal, with one of the exit codes 0 to 8,
// and write nothing but member files in its target directory.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "harness.h"

namespace {

struct Archive {
  const char* rel;        // under the corpus
  const char* password;   // for the G option, or ""
};

constexpr Archive ARCHIVES[] = {
    {"STORED.ARC", ""},         {"PACKED.ARC", ""},          {"SQUEEZED.ARC", ""},       {"OLDCR5.ARC", ""},
    {"OLDCR6.ARC", ""},         {"CRUNCHED.ARC", ""},        {"SQUASHED.ARC", ""},       {"GARBLED.ARC", "OPENSESAME"},
    {"real/ark11.arc", ""},     {"real/cp409doc.ark", ""},   {"real/cpm.arc", ""},       {"real/crunch2.arc", ""},
    {"real/license_cypted.arc", "SECRET"}, {"real/method2.arc", ""}, {"real/method9.arc", ""}, {"real/squashed.arc", ""},
};

struct Mutant {
  std::string label;
  std::string bytes;
};

// A fixed generator, so that every run of the suite makes the same mutants.
struct Lcg {
  std::uint64_t state;
  std::uint32_t next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(state >> 33);
  }
};

std::vector<Mutant> mutants_of(const std::string& original, std::uint64_t seed) {
  std::vector<Mutant> out;
  const std::size_t n = original.size();
  // Cuts inside the first header, right after it, and through the data.
  for (std::size_t cut : {std::size_t{1}, std::size_t{17}, std::size_t{30}, n / 3, n - 2})
    if (cut < n) out.push_back({"cut at " + std::to_string(cut), original.substr(0, cut)});
  Lcg rng{seed};
  // Single bit flips, a third of them within the first 64 bytes where the
  // first header and the start of its data lie.
  for (int i = 0; i < 6; ++i) {
    const std::size_t at = i % 3 == 0 ? rng.next() % std::min<std::size_t>(n, 64) : rng.next() % n;
    const int bit = static_cast<int>(rng.next() % 8);
    std::string b = original;
    b[at] = static_cast<char>(b[at] ^ (1 << bit));
    out.push_back({"bit " + std::to_string(bit) + " of byte " + std::to_string(at), b});
  }
  // Bursts: eight random bytes written over one place.
  for (int i = 0; i < 2; ++i) {
    const std::size_t at = rng.next() % n;
    std::string b = original;
    for (std::size_t k = at; k < std::min(n, at + 8); ++k) b[k] = static_cast<char>(rng.next());
    out.push_back({"burst at " + std::to_string(at), b});
  }
  return out;
}

TEST(Mutation, DamagedArchivesEndCleanlyAndWriteOnlyIntoTheTarget) {
  std::uint64_t seed = 1;
  int run = 0;
  for (const Archive& archive : ARCHIVES) {
    const std::string original = read_file(corpus_path(archive.rel));
    for (const Mutant& mutant : mutants_of(original, seed++)) {
      // Extraction into out/, test and listing take turns.
      const std::string password = *archive.password ? std::string("G") + archive.password : std::string();
      RunSpec spec;
      spec.keyboard = RunSpec::Keyboard::none;
      spec.timeout_seconds = 15;
      spec.files = {{"A.ARC", mutant.bytes}, {"out/KEEP", "kept"}};
      switch (run++ % 3) {
        case 0: spec.args = {"-R" + password, "A.ARC", "out/"}; break;
        case 1: spec.args = {"-T" + password, "A.ARC"}; break;
        default: spec.args = {"-VV", "A.ARC"}; break;
      }
      const RunResult r = run_quillex(spec);
      const std::string what = std::string(archive.rel) + ", " + mutant.label + ", " + spec.args[0];
      ASSERT_FALSE(r.timed_out) << what;
      ASSERT_EQ(r.term_signal, 0) << what;
      EXPECT_TRUE(r.exit_code >= 0 && r.exit_code <= 8) << what << ": exit " << r.exit_code;
      EXPECT_EQ(read_file(r.dir + "/A.ARC"), mutant.bytes) << what << ": the archive changed";
      for (const std::string& f : list_files_recursive(r.dir)) {
        const bool in_target = f.rfind("out/", 0) == 0 && f.find('/', 4) == std::string::npos;
        EXPECT_TRUE(f == "A.ARC" || in_target) << what << ": wrote " << f;
      }
      EXPECT_EQ(read_file(r.dir + "/out/KEEP"), "kept") << what;
    }
  }
}

}  // namespace
