// Benchmark data: deterministic byte streams of four characters (text,
// binary records, long runs, a skewed byte distribution) and the members
// and archives made from them with the reference encoders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum class DataKind { text, binary, runs, skewed };

inline constexpr DataKind DATA_KINDS[] = {DataKind::text, DataKind::binary, DataKind::runs, DataKind::skewed};

const char* data_kind_name(DataKind kind);
// `size` bytes of the given kind; the same seed gives the same bytes.
std::vector<std::uint8_t> make_data(DataKind kind, std::size_t size, std::uint64_t seed = 1);

struct BenchMethod {
  const char* name;     // stored, packed, squeezed, oldcrunch, crunched, squashed
  std::uint8_t method;  // the header's method byte
};
inline constexpr BenchMethod BENCH_METHODS[] = {
    {"stored", 2}, {"packed", 3}, {"squeezed", 4}, {"oldcrunch", 6}, {"crunched", 8}, {"squashed", 9},
};
