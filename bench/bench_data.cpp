/*
 * Builds repeatable benchmark bytes in four styles. make_data starts one Rng from the seed and
 * kind and passes it by reference to the generator for that kind, which appends whole units (a
 * word, a record, a run, a byte) until the vector holds at least the requested size; make_data
 * then cuts the excess. The bytes depend on the exact sequence of draws, so adding, removing or
 * reordering one changes what follows it.
 */
#include "bench_data.h"

#include <array>
#include <cmath>

namespace {

// SplitMix64: the state only steps by an odd constant and the mixing happens on a copy, so any
// seed works, zero included.
struct Rng {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // n must not be zero.
  unsigned below(unsigned n) { return static_cast<unsigned>(next() % n); }
  // Keeps the top 53 bits and scales by 2^-53, giving a value in [0, 1).
  double unit() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }
};

// Prose from a vocabulary drawn with a Zipf-like law, in CR LF lines of
// about 70 columns, with some numbers and punctuation.
void make_text(std::vector<std::uint8_t>& out, std::size_t size, Rng& rng) {
  static const char* const WORDS[] = {
      "the", "of", "and", "to", "a", "in", "is", "that", "for", "it", "as", "was", "with", "be", "by", "on",
      "not", "he", "this", "are", "or", "his", "from", "at", "which", "but", "have", "an", "had", "they",
      "you", "were", "their", "one", "all", "we", "can", "her", "has", "there", "been", "if", "more", "when",
      "will", "would", "who", "so", "no", "archive", "member", "bulletin", "board", "modem", "download",
      "upload", "sysop", "message", "file", "directory", "compressed", "expanded", "header", "checksum",
      "program", "version", "release", "system", "memory", "printer", "keyboard", "screen", "disk", "drive",
      "function", "variable", "structure", "pointer", "integer", "character", "string", "buffer", "table",
      "network", "protocol", "transfer", "baud", "session", "caller", "forum", "conference", "echo",
  };
  constexpr unsigned N = sizeof WORDS / sizeof WORDS[0];
  std::array<double, N> cumulative{};
  double sum = 0;
  // Running sums of 1/rank: 1, 1.5, 1.833 and so on. They are not normalised; the draw is scaled
  // by the total instead.
  for (unsigned i = 0; i < N; ++i) cumulative[i] = (sum += 1.0 / (i + 1));
  unsigned column = 0;
  bool sentence_start = true;
  while (out.size() < size) {
    double u = rng.unit() * sum;
    // Picks the first word whose running sum reaches u: 1.2 passes 1 and stops at 1.5, giving
    // "of".
    unsigned w = 0;
    while (w + 1 < N && cumulative[w] < u) ++w;
    std::string word = WORDS[w];
    if (rng.below(40) == 0) word = std::to_string(rng.below(10000));
    if (sentence_start) word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
    sentence_start = false;
    // The extra 1 is the space: at column 64 a five-letter word just fits, at 65 it wraps.
    // Punctuation is added unchecked, so a line can reach 71.
    if (column + word.size() + 1 > 70) {
      out.push_back('\r');
      out.push_back('\n');
      column = 0;
    } else if (column > 0) {
      out.push_back(' ');
      ++column;
    }
    out.insert(out.end(), word.begin(), word.end());
    column += static_cast<unsigned>(word.size());
    unsigned p = rng.below(16);
    if (p == 0) {
      out.push_back('.');
      sentence_start = true;
      ++column;
    } else if (p == 1) {
      out.push_back(',');
      ++column;
    }
  }
}

// Fixed-size records as a program's data file holds them: a counter,
// small fields, a name from a short list, padding and some noise.
void make_binary(std::vector<std::uint8_t>& out, std::size_t size, Rng& rng) {
  static const char* const NAMES[] = {"ALPHA", "BRAVO", "CHARLIE", "DELTA", "ECHO", "FOXTROT", "GOLF", "HOTEL"};
  std::uint32_t counter = 1000;
  while (out.size() < size) {
    std::uint8_t record[32] = {};
    counter += 1 + rng.below(3);
    // Low byte first: 1001 is stored as E9 03 00 00.
    for (int i = 0; i < 4; ++i) record[i] = static_cast<std::uint8_t>(counter >> (8 * i));
    record[4] = static_cast<std::uint8_t>(rng.below(8));
    record[5] = static_cast<std::uint8_t>(rng.below(200));
    std::uint16_t amount = static_cast<std::uint16_t>(rng.below(5000));
    record[6] = static_cast<std::uint8_t>(amount);
    record[7] = static_cast<std::uint8_t>(amount >> 8);
    const char* name = NAMES[rng.below(8)];
    for (int i = 0; name[i] && i < 12; ++i) record[8 + i] = static_cast<std::uint8_t>(name[i]);
    // The second draw happens only when the first gives 0, so records use differing numbers of
    // draws.
    for (int i = 24; i < 32; ++i) record[i] = rng.below(4) == 0 ? static_cast<std::uint8_t>(rng.next()) : 0;
    out.insert(out.end(), record, record + 32);
  }
}

// Runs of 1 to 400 bytes of a few values, as in bitmaps and sparse tables.
void make_runs(std::vector<std::uint8_t>& out, std::size_t size, Rng& rng) {
  static const std::uint8_t VALUES[] = {0x00, 0xFF, 0x20, 0x90, 0x0F, 0xAA};
  while (out.size() < size) {
    std::uint8_t v = VALUES[rng.below(6)];
    // A quarter of the runs are 1 to 3 bytes, the rest 4 to 400. Neighbours may share a value and
    // merge into a longer run.
    unsigned length = rng.below(4) == 0 ? 1 + rng.below(3) : 4 + rng.below(397);
    out.insert(out.end(), length, v);
  }
}

// Bytes drawn independently with a geometric law: a handful of values make
// most of the data, the rest are rare.
void make_skewed(std::vector<std::uint8_t>& out, std::size_t size, Rng& rng) {
  while (out.size() < size) {
    unsigned v = 0;
    while (v < 255 && rng.below(10) < 3) ++v;
    // v is 0 in 70% of draws, 1 in 21%, 2 in 6.3%. The cast wraps modulo 256, and since 7 is odd,
    // distinct v still give distinct bytes.
    out.push_back(static_cast<std::uint8_t>(0x41 + v * 7));
  }
}

}  // namespace

const char* data_kind_name(DataKind kind) {
  switch (kind) {
    case DataKind::text: return "text";
    case DataKind::binary: return "binary";
    case DataKind::runs: return "runs";
    case DataKind::skewed: return "skewed";
  }
  return "?";
}

std::vector<std::uint8_t> make_data(DataKind kind, std::size_t size, std::uint64_t seed) {
  // Adding the kind gives each kind its own starting state under one seed.
  Rng rng{seed * 0x100000001B3ull + static_cast<std::uint64_t>(kind)};
  std::vector<std::uint8_t> out;
  // The slack covers the overshoot of the last unit, at most 399 bytes (a 400-byte run), so
  // appending does not reallocate.
  out.reserve(size + 512);
  switch (kind) {
    case DataKind::text: make_text(out, size, rng); break;
    case DataKind::binary: make_binary(out, size, rng); break;
    case DataKind::runs: make_runs(out, size, rng); break;
    case DataKind::skewed: make_skewed(out, size, rng); break;
  }
  // May cut the last word, record or run short.
  out.resize(size);
  return out;
}
