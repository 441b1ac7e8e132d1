// The registry of readers: every format Quillex reads, and the kinds it
// names but does not read, each with a function that bids on the first
// bytes and the size of an input. read_catalogue (archive/catalogue.h) lets
// the highest bid read; the long-option command line's --recursive walk,
// the nesting of archives inside members and the library's is-it-an-archive
// question all ask the same table, so they agree.
//
// A new reader is one file (its bid and its read function) and one line in
// the table of registry.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "archive/input.h"

namespace quillex {

// What the best bid says an input is.
enum class ContentKind : std::uint8_t {
  none,         // no reader bids: not an archive
  archive,      // a reader reads it as an archive of members (ARC family, LBR)
  single_file,  // a reader reads it as one compressed file (squeezed, crunched, CrLZH)
  not_ours,     // a kind that looks like ours but is not (ZIP, LZH, Commodore ARC, ...)
};

struct Identification {
  ContentKind kind = ContentKind::none;
  const char* key = "";          // the registry's name of the winner ("arc", "lbr", "squeezed", "lzh", ...)
  const char* description = "";  // for messages: "an ARC archive", "an LZH archive"
  int confidence = 0;            // 1..100; 0 with ContentKind::none
};

// How many first bytes a bid sees (fewer when the input is shorter).
inline constexpr std::size_t BID_HEAD_SIZE = 512;

// Asks every reader of the registry about the input of `size` bytes in
// `in` (a file or bytes in memory); leaves the input at no particular
// place. A reader may look past the first bytes (the family's search for
// an archive behind a self-extractor's stub), but only when no reader has
// bid higher than it could.
Identification identify_input(InputBuffer& in, std::uint64_t size);

// The same question from the first bytes alone (`head`, n of them) of an
// input of `size` bytes: a look before reading the rest (a stored member's
// first bytes). The family's search behind a stub sees only those bytes.
Identification identify_head(const std::uint8_t* head, std::size_t n, std::uint64_t size);

}  // namespace quillex
