// Copies of strings within a history of decoded bytes, for the dictionary
// decoders (dynamic LZW and old crunched).
#pragma once

#include <cstdint>
#include <cstring>

namespace quillex {

// Copies n bytes in 16-byte steps; up to 15 bytes past the end of both
// ranges are read and written. The ranges may overlap only where `from`
// ends at or before `to`; one step may still overlap itself (a string
// shorter than 16 bytes repeated right after itself), hence memmove, which
// compiles to the same load and store.
inline void copy_in_steps(std::uint8_t* to, const std::uint8_t* from, unsigned n) {
  for (unsigned i = 0; i < n; i += 16) std::memmove(to + i, from + i, 16);
}

}  // namespace quillex
