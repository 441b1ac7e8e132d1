// The whole-run fuzz target (see targets.h for the others).
//
// The input is 1 option byte followed by an archive file. The archive is
// listed, tested, extracted into a target directory and shown on the
// console by run_main in-process, with a keyboard that has ended; no file
// may appear outside the target directory, the archive must stay as it
// was, every exit code must be one of 0 to 8, and no descriptor may leak.
#pragma once

#include "run/driver.h"
#include "sys/sys.h"
#include "targets.h"

namespace fuzz {

// ---- The whole run ----

// Where the runs happen: a directory made once per process, holding the
// archive, the target directory "out" and nothing else.
struct RunPlace {
  std::string root;
  std::string archive;
  std::string target;
  int null_fd = -1;
};

inline RunPlace& run_place() {
  // Never destroyed: the removal at exit still needs its path.
  static RunPlace* place = [] {
    auto* p = new RunPlace;
    std::string base = "/dev/shm";
    if (access(base.c_str(), W_OK) != 0) {
      const char* tmp = std::getenv("TMPDIR");
      base = tmp && *tmp ? tmp : "/tmp";
    }
    std::string pattern = base + "/quillex-fuzz.XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back(0);
    if (!mkdtemp(name.data())) {
      std::perror("mkdtemp");
      std::abort();
    }
    p->root = name.data();
    p->archive = p->root + "/FUZZ.ARC";
    p->target = p->root + "/out";
    p->null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(run_place().root, ignored);
    });
    return p;
  }();
  return *place;
}

inline int lowest_free_descriptor() {
  int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) close(fd);
  return fd;
}

inline int run_once(const RunPlace& place, std::vector<std::string> args) {
  SysEnv sys;
  sys.stdout_fd = place.null_fd;
  sys.stdin_fd = place.null_fd;   // the keyboard has ended: every key read reports the end
  args.insert(args.begin(), "quillex");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return run_main(sys, static_cast<int>(args.size()), argv.data());
}

inline const char* fuzz_whole_run(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return nullptr;
  RunPlace& place = run_place();
  const std::uint8_t choice = data[0];
  const std::vector<std::uint8_t> archive(data + 1, data + size);
  std::error_code ec;
  std::filesystem::remove_all(place.target, ec);
  std::filesystem::create_directory(place.target, ec);
  if (ec) return "cannot prepare the target directory";
  {
    FILE* f = std::fopen(place.archive.c_str(), "wb");
    if (!f) return "cannot write the archive";
    if (!archive.empty()) std::fwrite(archive.data(), 1, archive.size(), f);
    std::fclose(f);
  }
  const std::string password = (choice & 0x04) ? "GSECRET" : "";
  static const char* const EXTRACT[] = {"-R", "-X", "-N", "-RB"};
  const std::vector<std::vector<std::string>> runs = {
      {(choice & 0x01) ? "-VV" : "-V", place.archive},
      {"-T" + password, place.archive},
      {EXTRACT[(choice >> 3) & 3] + password, place.archive, place.target + "/"},
      // The same again: every member now meets an existing file.
      {EXTRACT[(choice >> 3) & 3] + password, place.archive, place.target + "/"},
      {(choice & 0x02) ? "-CM" : "-C", place.archive},
  };
  const int free_before = lowest_free_descriptor();
  for (const auto& run : runs) {
    const int code = run_once(place, run);
    if (code < 0 || code > 8) return "exit code outside 0 to 8";
  }
  if (lowest_free_descriptor() != free_before) return "a descriptor was left open";

  // Nothing but the archive and the target directory's own files.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(place.root, ec)) {
    const std::string path = entry.path().string();
    if (path == place.archive || path == place.target) continue;
    if (entry.path().parent_path().string() != place.target) return "a file appeared outside the target directory";
    if (!entry.is_regular_file()) return "something other than a regular file in the target directory";
  }
  if (ec) return "cannot list the run directory";
  FILE* f = std::fopen(place.archive.c_str(), "rb");
  if (!f) return "the archive disappeared";
  std::vector<std::uint8_t> after(archive.size() + 1);
  const std::size_t got = std::fread(after.data(), 1, after.size(), f);
  std::fclose(f);
  after.resize(got);
  if (after != archive) return "the archive was changed";
  return nullptr;
}

}  // namespace fuzz
