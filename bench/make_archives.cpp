// Writes the archives the comparison script times.
//
//   quillex_make_bench_archives DIR [MIB_PER_MEMBER] [SMALL_COUNT]
//
// DIR/<method>.arc for every method in BENCH_METHODS: four members (text,
// binary records, runs, skewed bytes) of MIB_PER_MEMBER MiB each (default
// 2); and DIR/small/S0000.arc ... : SMALL_COUNT (default 2000) archives of
// three small members each (crunched text, squeezed skewed bytes, stored
// binary), as a BBS file area holds them.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

#include "bench_data.h"
#include "encoders.h"

namespace {

bool write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
    std::perror(path.c_str());
    return false;
  }
  return true;
}

const char* member_name(DataKind kind) {
  switch (kind) {
    case DataKind::text: return "TEXT.TXT";
    case DataKind::binary: return "RECORDS.DAT";
    case DataKind::runs: return "RUNS.BMP";
    case DataKind::skewed: return "SKEWED.DAT";
  }
  return "X";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: %s DIR [MIB_PER_MEMBER] [SMALL_COUNT]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const double mib = argc > 2 ? std::atof(argv[2]) : 2.0;
  const int small_count = argc > 3 ? std::atoi(argv[3]) : 2000;
  const std::size_t member_size = static_cast<std::size_t>(mib * 1024 * 1024);
  mkdir(dir.c_str(), 0777);

  // DIR/sizes.txt: "NAME EXPANDED_BYTES" per case, for the rates.
  std::FILE* sizes = std::fopen((dir + "/sizes.txt").c_str(), "w");
  if (!sizes) {
    std::perror("sizes.txt");
    return 1;
  }
  std::vector<std::vector<std::uint8_t>> originals;
  for (DataKind kind : DATA_KINDS) originals.push_back(make_data(kind, member_size, 7));
  for (const BenchMethod& m : BENCH_METHODS) {
    std::vector<ArcMember> members;
    for (std::size_t k = 0; k < originals.size(); ++k)
      members.push_back(make_member(member_name(DATA_KINDS[k]), m.method, originals[k]));
    if (!write_file(dir + "/" + m.name + ".arc", build_archive(members))) return 1;
    std::fprintf(sizes, "%s %zu\n", m.name, originals.size() * member_size);
  }

  const std::string small_dir = dir + "/small";
  mkdir(small_dir.c_str(), 0777);
  std::size_t small_total = 0;
  for (int i = 0; i < small_count; ++i) {
    const std::size_t size = 600 + static_cast<std::size_t>(i * 37 % 3000);
    std::vector<ArcMember> members = {
        make_member("README.TXT", 8, make_data(DataKind::text, size, 100 + i)),
        make_member("TABLE.DAT", 4, make_data(DataKind::skewed, size / 2, 100 + i)),
        make_member("RECORDS.DAT", 2, make_data(DataKind::binary, size / 3, 100 + i)),
    };
    for (const ArcMember& m : members) small_total += m.expanded_size;
    char name[32];
    std::snprintf(name, sizeof name, "/S%04d.arc", i);
    if (!write_file(small_dir + name, build_archive(members))) return 1;
  }
  std::fprintf(sizes, "small %zu\n", small_total);
  return std::fclose(sizes) == 0 ? 0 : 1;
}
