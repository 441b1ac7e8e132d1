// The work area of the table-driven decoders: one member is decoded at a
// time, so the squeezed, old crunched and dynamic LZW tables share it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quillex {

// ---- Squeezed (Huffman over run-length) ----
inline constexpr int SQUEEZE_MAX_NODES = 256;
inline constexpr std::uint16_t END_SYMBOL = 256;             // the squeezed stream's end code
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
// Several symbols at once, for long members: each entry of the
// multi-symbol table holds the symbols (any but the end symbol) whose codes
// lie wholly within its window of `window_nbits` bits (the member's own
// choice, at most SQUEEZE_MULTI_BITS), up to SQUEEZE_MULTI_SYMBOLS of them:
// byte 0 the bits they take, bytes 1 to 6 the symbols, byte 7 their count.
// Count 0 = take the one-symbol way.
inline constexpr int SQUEEZE_MULTI_BITS = 12;
inline constexpr unsigned SQUEEZE_MULTI_SYMBOLS = 6;
inline constexpr unsigned SQUEEZE_MULTI_COUNT_SHIFT = 56;
inline constexpr std::uint32_t SQUEEZE_MULTI_MIN_MEMBER = 16384;  // smaller members skip building the table
// Decoded symbols gathered before the run-length stage runs over them.
inline constexpr std::uint32_t SQUEEZE_BATCH = 4096;
// Where the work area's string tables lie (see WorkArea): bytes below this
// keep what the decoders of the fixed layout leave there.
inline constexpr std::size_t WORK_STRING_TABLES_END = 8192 * 3;   // LZW prefix and suffix tables
struct SqueezeTables {
  SqueezeNode nodes[SQUEEZE_MAX_NODES];
  SqueezeLookupEntry lookup[256];
  std::uint8_t unused[WORK_STRING_TABLES_END - sizeof(SqueezeNode) * SQUEEZE_MAX_NODES - sizeof(SqueezeLookupEntry) * 256];
  std::uint64_t multi[1u << SQUEEZE_MULTI_BITS];
  // Symbols awaiting the run-length stage; an entry's whole 8-byte store
  // may land past the last one kept.
  std::uint8_t batch[SQUEEZE_BATCH];
};

// ---- Dictionary decoders: strings copied from a history of decoded bytes ----
inline constexpr std::uint32_t HISTORY_SIZE = 131072;  // recent decoded bytes (before the run-length stage)
inline constexpr std::uint32_t HISTORY_KEEP = 65536;   // what a slide keeps
// Room past the history's end for the 16-byte steps of a string copy (at
// most 15 bytes past the string) and the 16-byte loads of the escape search.
inline constexpr std::uint32_t HISTORY_OVERRUN = 64;
// Positions among a member's decoded bytes are 32-bit: past this many, the
// decoders go on by table walks alone.
inline constexpr std::uint32_t HISTORY_POSITION_LIMIT = 0xE0000000u;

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
  std::uint8_t history[HISTORY_SIZE + HISTORY_OVERRUN];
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
  std::uint8_t history[HISTORY_SIZE + HISTORY_OVERRUN];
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

}  // namespace quillex
