// The work area of the table-driven decoders: one member is decoded at a
// time, so the squeezed, old crunched and dynamic LZW tables share it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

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
// The second chain of long members (squeeze.cpp): it decodes ahead from a
// guessed place in the input block, at most SQUEEZE_AHEAD_BYTES from where
// it starts and SQUEEZE_AHEAD_GROUPS refills of four look-ups, recording
// where each refill's look-ups start and their symbols.
inline constexpr std::uint32_t SQUEEZE_AHEAD_BYTES = 4096;
inline constexpr std::uint32_t SQUEEZE_AHEAD_GROUPS = 2048;
inline constexpr std::uint32_t SQUEEZE_AHEAD_SYMBOLS = SQUEEZE_AHEAD_GROUPS * 4 * SQUEEZE_MULTI_SYMBOLS + 64;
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
  // Per multi-symbol entry, bit k set where one of its symbols starts k
  // bits into the window.
  std::uint16_t multi_starts[1u << SQUEEZE_MULTI_BITS];
  // The second chain's refills (the bit its look-ups start at | their
  // first symbol's offset << 32) and symbols.
  std::uint64_t ahead_groups[SQUEEZE_AHEAD_GROUPS];
  std::uint8_t ahead_symbols[SQUEEZE_AHEAD_SYMBOLS];
};

// ---- Dictionary decoders: strings copied from a history of decoded bytes ----
inline constexpr std::uint32_t HISTORY_SIZE = 131072;  // recent decoded bytes (before the run-length stage)
inline constexpr std::uint32_t HISTORY_KEEP = 65536;   // what a slide keeps
// Room past the history's end for the 16-byte steps of a string copy (at
// most 15 bytes past the string) and the 16-byte loads of the escape search.
inline constexpr std::uint32_t HISTORY_OVERRUN = 64;
// Decoded bytes gathered in the history before the run-length stage runs
// over them (crunched and old crunched members with runs).
inline constexpr unsigned RLE_BATCH = 4096;
// Positions among a member's decoded bytes are 32-bit: past this many, the
// decoders go on by table walks alone.
inline constexpr std::uint32_t HISTORY_POSITION_LIMIT = 0xE0000000u;

// ---- Old crunched (fixed 12-bit LZW, hashed table) ----
inline constexpr unsigned OLD_CODE_BITS = 12;
inline constexpr int OLD_TABLE_SIZE = 1 << OLD_CODE_BITS;
// The room a string needs at the history's end: the longest an old
// crunched string can be before it overflows the table, and the 16-byte
// steps past it. (LZW strings are longer: LZW_LONGEST_STRING.)
inline constexpr unsigned OLD_CRUNCH_LONGEST_STRING = OLD_TABLE_SIZE + 16;
static_assert(OLD_CRUNCH_LONGEST_STRING <= HISTORY_SIZE - HISTORY_KEEP, "a slide leaves room for any string");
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
  // Where each slot's string was last decoded and its length (0 for a
  // slot not in use), as in LzwTables; used only while the codes are well
  // formed (see oldcrunch.cpp).
  std::uint32_t at[OLD_TABLE_SIZE];
  std::uint16_t length[OLD_TABLE_SIZE];
  std::uint8_t history[HISTORY_SIZE + HISTORY_OVERRUN];
  // Once every slot is in use (the table never changes again): the first
  // 15 bytes of each slot's string and, last, its length (a mark when longer),
  // so that a short string is one line.
  alignas(16) std::uint8_t first16[OLD_TABLE_SIZE][16];
};

// ---- Dynamic LZW (crunched 12-bit, squashed 13-bit) ----
inline constexpr unsigned CRUNCHED_MAX_BITS = 12;  // method 8's widest code
inline constexpr unsigned SQUASHED_MAX_BITS = 13;  // method 9's widest code
inline constexpr std::uint16_t LZW_CLEAR = 256;
inline constexpr int LZW_TABLE_SIZE = 1 << SQUASHED_MAX_BITS;
inline constexpr int LZW_SCRATCH_SIZE = 8192;
// The room a dynamic LZW string needs at the history's end: as long as the
// scratch area that a walk fills, and the 16-byte steps past it.
inline constexpr unsigned LZW_LONGEST_STRING = LZW_SCRATCH_SIZE + 16;
static_assert(LZW_LONGEST_STRING <= HISTORY_SIZE - HISTORY_KEEP, "a slide leaves room for any string");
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

// ---- The family codecs (archive/codecs.h) ----
// Their tables lie past the string tables, like the speed additions above:
// a damaged classic member reads the same leftovers whichever codecs ran
// before it. Every entry they read, they wrote first for their member.
struct FamilyLeftovers {
  std::uint8_t string_tables[WORK_STRING_TABLES_END];  // not touched by the family codecs
};

// Crushed: 8192 slots of a parent and a byte, each with a counter of recent use.
inline constexpr unsigned CRUSHED_SLOTS = 8192;
inline constexpr unsigned CRUSHED_HISTORY = 500;  // the kinds of the last symbols, which set the mode
struct CrushedTables {
  FamilyLeftovers keep;
  std::uint16_t parent[CRUSHED_SLOTS];
  std::uint8_t byte[CRUSHED_SLOTS];
  std::uint8_t counter[CRUSHED_SLOTS];
  std::uint8_t kinds[CRUSHED_HISTORY];   // 1 for a string, 0 for a literal
  std::uint8_t scratch[CRUSHED_SLOTS + 1];  // a string, collected last byte first
};

// Trimmed and CrLZH: the adaptive Huffman tree (314 symbols for trimmed,
// 315 for CrLZH) and the window (4 KiB for trimmed, 2 KiB for CrLZH); the
// tables are sized for the larger of each.
inline constexpr unsigned ADAPTIVE_LZH_MAX_SYMBOLS = 315;
inline constexpr unsigned ADAPTIVE_LZH_MAX_NODES = 2 * ADAPTIVE_LZH_MAX_SYMBOLS - 1;
inline constexpr unsigned ADAPTIVE_LZH_MAX_WINDOW = 4096;
struct TrimmedTables {
  FamilyLeftovers keep;
  std::uint16_t freq[ADAPTIVE_LZH_MAX_NODES + 1];  // by position; a sentinel after the last node
  std::uint16_t kid[ADAPTIVE_LZH_MAX_NODES];       // first child's position, or symbol + the node count
  std::uint16_t up[ADAPTIVE_LZH_MAX_NODES + ADAPTIVE_LZH_MAX_SYMBOLS];  // parent of a position; [nodes + s]: leaf of s
  std::uint8_t window[ADAPTIVE_LZH_MAX_WINDOW];
};

// Distilled: the static code's values, an 8 KiB window, and the codes by
// their first DISTILLED_LOOKUP_BITS bits (what a code that starts with them
// is, or the node a longer one goes on from).
inline constexpr unsigned DISTILLED_MAX_VALUES = 628;
inline constexpr unsigned DISTILLED_WINDOW = 8192;
inline constexpr unsigned DISTILLED_LOOKUP_BITS = 10;
struct DistilledLookup {
  std::uint16_t value;  // the symbol, or the node to go on from
  std::uint8_t bits;    // the bits it takes
  std::uint8_t kind;    // DistilledLookupKind
};
struct DistilledTables {
  FamilyLeftovers keep;
  std::uint16_t values[DISTILLED_MAX_VALUES];
  std::uint8_t window[DISTILLED_WINDOW];
  DistilledLookup lookup[1u << DISTILLED_LOOKUP_BITS];
};

// The family's dynamic LZW: codes up to 16 bits.
inline constexpr unsigned COMPRESS_TABLE_SIZE = 65536;
// The longest string: every learned entry's prefix chain at most.
inline constexpr std::uint32_t COMPRESS_LONGEST_STRING = COMPRESS_TABLE_SIZE - 256;
// The fast path's history of decoded bytes: room for the longest string
// after what a slide keeps, which holds the longest string too. A 16-bit
// table's strings are used far apart: the history is large, and a slide
// keeps half of it.
inline constexpr std::uint32_t COMPRESS_HISTORY_SIZE = 1u << 19;
inline constexpr std::uint32_t COMPRESS_HISTORY_KEEP = COMPRESS_HISTORY_SIZE / 2;
static_assert(COMPRESS_LONGEST_STRING + 16 <= COMPRESS_HISTORY_SIZE - COMPRESS_HISTORY_KEEP &&
                  COMPRESS_LONGEST_STRING <= COMPRESS_HISTORY_KEEP,
              "a slide leaves room for any string and keeps the previous one");
struct CompressTables {
  FamilyLeftovers keep;
  std::uint16_t prefix[COMPRESS_TABLE_SIZE];
  std::uint8_t suffix[COMPRESS_TABLE_SIZE];
  std::uint8_t scratch[COMPRESS_TABLE_SIZE];  // a string, collected last byte first
  // The fast path: where each entry's string was last decoded (a position
  // in the history), its length, and the history.
  std::uint32_t at[COMPRESS_TABLE_SIZE];
  std::uint16_t length[COMPRESS_TABLE_SIZE];
  std::uint8_t history[COMPRESS_HISTORY_SIZE + HISTORY_OVERRUN];
};

// Crunch v2: dynamic 9-12-bit LZW whose table, once full, is reused. The
// string tables and the history as for the dynamic LZW, and the hash the
// encoder places its strings by (the code in each slot, CRUNCH2_NO_CODE for
// none), which says which entry a new string replaces once the table is
// full, and whether each entry has been referenced.
inline constexpr unsigned CRUNCH2_TABLE_SIZE = 4096;
inline constexpr unsigned CRUNCH2_HASH_SLOTS = 5003;
inline constexpr std::uint16_t CRUNCH2_NO_CODE = 0xFFFF;
struct Crunch2Tables {
  FamilyLeftovers keep;
  std::uint16_t prefix[CRUNCH2_TABLE_SIZE];
  std::uint8_t suffix[CRUNCH2_TABLE_SIZE];
  std::uint8_t scratch[CRUNCH2_TABLE_SIZE + 16];  // a string, collected last byte first
  std::uint32_t at[CRUNCH2_TABLE_SIZE];
  std::uint16_t length[CRUNCH2_TABLE_SIZE];
  std::uint16_t slots[CRUNCH2_HASH_SLOTS];
  std::uint8_t referenced[CRUNCH2_TABLE_SIZE];
  std::uint8_t history[HISTORY_SIZE + HISTORY_OVERRUN];
};

// One member is decoded at a time, so the decoders share one work area:
// one block of bytes that each decoder sees through the view of its own
// tables (work_tables below). Damaged dynamic LZW data can read string table
// entries that no code of its member defined, and a squeezed tree can name
// nodes its table did not set: those hold what earlier members left there,
// whatever decoder wrote them. The additions for speed (the squeezed
// multi-symbol table, the LZW history) lie past the string tables so that
// those leftovers stay the same.
inline constexpr std::size_t WORK_AREA_SIZE =
    std::max({sizeof(SqueezeTables), sizeof(OldCrunchTables), sizeof(LzwTables), sizeof(CrushedTables),
              sizeof(TrimmedTables), sizeof(DistilledTables), sizeof(CompressTables), sizeof(Crunch2Tables)});
inline constexpr std::size_t WORK_AREA_ALIGN =
    std::max({alignof(SqueezeTables), alignof(OldCrunchTables), alignof(LzwTables), alignof(CrushedTables),
              alignof(TrimmedTables), alignof(DistilledTables), alignof(CompressTables), alignof(Crunch2Tables)});
struct WorkArea {
  alignas(WORK_AREA_ALIGN) unsigned char bytes[WORK_AREA_SIZE];
};
static_assert(offsetof(LzwTables, suffix) + LZW_TABLE_SIZE == WORK_STRING_TABLES_END);
static_assert(offsetof(LzwTables, scratch) == WORK_STRING_TABLES_END);
static_assert(offsetof(SqueezeTables, multi) == WORK_STRING_TABLES_END);
static_assert(sizeof(SqueezeTables) <= sizeof(LzwTables), "the second chain's records take no more room than the LZW history");
static_assert(offsetof(OldCrunchTables, string_stack) == WORK_STRING_TABLES_END);

// The work area seen as one decoder's tables, holding the bytes the area
// holds now. A view is taken once per member, and only the view taken last
// is used. The memmove onto itself is what makes reading one decoder's
// leftovers through another's tables well defined: it is an operation that
// creates the tables' objects in the bytes, with the values the bytes spell
// (C++20 implicit object creation, what std::start_lifetime_as will say);
// compilers emit nothing for it.
template <typename Tables>
Tables& work_tables(WorkArea& work) {
  static_assert(std::is_trivially_copyable_v<Tables> && std::is_trivially_destructible_v<Tables>);
  static_assert(sizeof(Tables) <= WORK_AREA_SIZE && alignof(Tables) <= WORK_AREA_ALIGN);
  void* bytes = work.bytes;
  return *std::launder(static_cast<Tables*>(std::memmove(bytes, bytes, sizeof(Tables))));
}

}  // namespace quillex
