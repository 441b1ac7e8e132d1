// The member decoders. Each pulls compressed bytes from the InputBuffer and
// stores expanded bytes into the OutputBuffer, flushing at the threshold.
// None of them prints; the one fatal condition (the old crunched string
// table overflowing) is returned as a result for the caller to report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "archive/input.h"
#include "output/output.h"

inline constexpr std::uint8_t RLE_ESCAPE = 0x90;

// ---- Squeezed (Huffman over run-length) ----
inline constexpr int SQUEEZE_MAX_NODES = 256;
inline constexpr std::uint16_t END_SYMBOL = 256;
inline constexpr std::uint16_t SQUEEZE_END_CHILD = 0xFEFF;   // ~256: a leaf holding the end symbol
inline constexpr std::uint16_t LOOKUP_CONTINUE = 0xFFFF;     // no leaf within 8 bits
inline constexpr std::uint16_t LOOKUP_BAD_NODE = 0xFFFE;     // the walk named a node outside the store

struct SqueezeNode {
  std::int16_t child[2];   // [0] on a 0 bit, [1] on a 1 bit; negative = leaf ~symbol
};
struct SqueezeLookupEntry {
  std::uint16_t symbol;    // leaf symbol, LOOKUP_CONTINUE, or LOOKUP_BAD_NODE
  std::uint8_t node;       // where to go on bit by bit when symbol is LOOKUP_CONTINUE
  std::uint8_t bits;       // bits used
};
// Up to three symbols at once from 12 bits, for long members: each entry
// holds the plain symbols (neither the end symbol nor 0x90) whose codes lie
// wholly within its 12 bits, in bytes 0..2, with the bits they take and
// their count. Count 0 = take the one-symbol way.
inline constexpr int SQUEEZE_MULTI_BITS = 12;
inline constexpr std::uint32_t SQUEEZE_MULTI_MIN_MEMBER = 16384;  // smaller members skip building the table
inline constexpr unsigned SQUEEZE_MULTI_BITS_SHIFT = 24;          // bits taken: 4 bits from here
inline constexpr unsigned SQUEEZE_MULTI_COUNT_SHIFT = 28;         // symbol count: 2 bits from here
// Where the work area's string tables lie (see WorkArea): bytes below this
// keep what the decoders of the fixed layout leave there.
inline constexpr std::size_t WORK_STRING_TABLES_END = 8192 * 3;   // LZW prefix and suffix tables
struct SqueezeTables {
  SqueezeNode nodes[SQUEEZE_MAX_NODES];
  SqueezeLookupEntry lookup[256];
  std::uint8_t unused[WORK_STRING_TABLES_END - sizeof(SqueezeNode) * SQUEEZE_MAX_NODES - sizeof(SqueezeLookupEntry) * 256];
  std::uint32_t multi[1u << SQUEEZE_MULTI_BITS];
};

// ---- Dictionary decoders: strings copied from a history of decoded bytes ----
inline constexpr std::uint32_t HISTORY_SIZE = 131072;  // recent decoded bytes (before the run-length stage)
inline constexpr std::uint32_t HISTORY_KEEP = 65536;   // what a slide keeps

// ---- Old crunched (fixed 12-bit LZW, hashed table) ----
inline constexpr int OLD_TABLE_SIZE = 4096;
inline constexpr std::uint16_t NO_PRED = 0xFFFF;
inline constexpr std::uint16_t OLD_ENTRIES_ADDED = OLD_TABLE_SIZE - 256;
struct OldCrunchEntry {
  std::uint8_t used;
  std::uint8_t ch;
  std::uint16_t next;
  std::uint16_t pred;
};
struct OldCrunchTables {
  OldCrunchEntry slots[OLD_TABLE_SIZE];
  std::uint8_t string_stack[OLD_TABLE_SIZE];
  // Where each slot's string was last decoded and its length, as in
  // LzwTables; used only while the codes are well formed
  // (see oldcrunch.cpp).
  std::uint32_t at[OLD_TABLE_SIZE];
  std::uint16_t length[OLD_TABLE_SIZE];
  std::uint8_t history[HISTORY_SIZE + 64];
};

// ---- Dynamic LZW (crunched 12-bit, squashed 13-bit) ----
inline constexpr std::uint16_t LZW_CLEAR = 256;
inline constexpr int LZW_TABLE_SIZE = 8192;
inline constexpr int LZW_SCRATCH_SIZE = 8192;
struct LzwTables {
  std::uint16_t prefix[LZW_TABLE_SIZE];
  std::uint8_t suffix[LZW_TABLE_SIZE];
  std::uint8_t scratch[LZW_SCRATCH_SIZE + 16];   // a string, collected last byte first
  // Where each entry's string was last decoded (a position among the
  // member's decoded bytes) and its length, so that a string still in
  // `history` is copied rather than walked. Used only while the member's
  // codes have been well formed (see lzw.cpp).
  std::uint32_t at[LZW_TABLE_SIZE];
  std::uint16_t length[LZW_TABLE_SIZE];
  std::uint8_t history[HISTORY_SIZE + 64];
};

// One member is decoded at a time, so the decoders share one work area.
// Damaged dynamic LZW data can read string table entries that no code of
// its member defined, which hold what earlier members left there; the
// additions for speed (the squeezed multi-symbol table, the LZW history) lie past
// the string tables so that those leftovers stay the same.
union WorkArea {
  SqueezeTables squeeze;
  OldCrunchTables old_crunch;
  LzwTables lzw;
};
static_assert(offsetof(LzwTables, suffix) + LZW_TABLE_SIZE == WORK_STRING_TABLES_END);
static_assert(offsetof(LzwTables, scratch) == WORK_STRING_TABLES_END);
static_assert(offsetof(SqueezeTables, multi) == WORK_STRING_TABLES_END);
static_assert(offsetof(OldCrunchTables, string_stack) == WORK_STRING_TABLES_END);

enum class [[nodiscard]] DecodeResult {
  done,            // the member's data (or the archive) ended, or its end code was met
  table_overflow,  // an old crunched string reached 4096 bytes: damaged data, fatal for the run
};

[[gnu::noinline]] void fill_long_run(std::uint8_t* at, std::uint8_t v, unsigned count);

// Stores `count` copies of v at `at`, in 32-byte steps: every caller stores
// a run (of at most 254 bytes) at a write position below the threshold (for
// method 8, the raised one), at least OUTPUT_SLACK bytes before the block's
// end, so the extra bytes land in space no one reads. (A string
// instruction, which a compiler may pick for memset, costs more to start
// than these runs take.)
inline void fill_run(std::uint8_t* at, std::uint8_t v, unsigned count) {
  const std::uint64_t pattern = v * 0x0101010101010101ull;
  std::memcpy(at, &pattern, 8);
  std::memcpy(at + 8, &pattern, 8);
  std::memcpy(at + 16, &pattern, 8);
  std::memcpy(at + 24, &pattern, 8);
  if (count > 32) [[unlikely]] fill_long_run(at + 32, v, count - 32);
}
static_assert(OUTPUT_SLACK >= 256, "a run's whole store fits in the slack");

// The run-length stage: 0x90 n repeats the previous byte (the one at
// write - 1) to n occurrences in all; 0x90 0 is a literal 0x90; 0x90 1 is
// nothing. Runs are stored in one fill and the threshold tested after.
// The byte after a 0x90: a literal 0x90, nothing, or the rest of a run.
inline void rle_put_count(OutputBuffer& out, std::uint8_t count) {
  if (count == 0) {
    put_output_byte(out, RLE_ESCAPE);
  } else if (count > 1) {
    std::uint8_t* at = out.block + out.write;
    fill_run(at, at[-1], count - 1u);
    out.write += count - 1u;
    if (out.write >= out.threshold) flush_output(out);
  }
}

inline void rle_put(OutputBuffer& out, std::uint8_t b) {
  if (out.rle_escape) {
    out.rle_escape = 0;
    rle_put_count(out, b);
  } else if (b == RLE_ESCAPE) {
    out.rle_escape = 1;
  } else {
    put_output_byte(out, b);
  }
}

void copy_stored(InputBuffer& in, OutputBuffer& out);
void unpack(InputBuffer& in, OutputBuffer& out);
// The run-length stage over n bytes, as rle_put would store them one by one
// (the same flushes); none of the bytes is read past n.
void expand_runs(OutputBuffer& out, const std::uint8_t* bytes, std::uint32_t n);
void build_squeeze_lookup(SqueezeTables& t);
void unsqueeze(InputBuffer& in, OutputBuffer& out, SqueezeTables& t);
DecodeResult uncrunch_old(InputBuffer& in, OutputBuffer& out, OldCrunchTables& t, bool run_length);
void expand_dynamic_lzw(InputBuffer& in, OutputBuffer& out, LzwTables& t, int max_bits);
