// The console pager: member text shown a screen at a time, with a prompt
// and a key read between screens.
#pragma once

#include <cstdint>

namespace quillex {

struct OutputBuffer;

struct PagerState {
  std::uint8_t column = 0;
  std::uint8_t line = 0;
  bool skipping = false;   // Esc was chosen: the rest of the member is dropped
};

inline constexpr char MORE_PROMPT[] =
    "\rMore: Space for next screen, \x11\xC4\xD9 for next line, Esc to skip file";
static_assert(sizeof MORE_PROMPT - 1 == 65, "the prompt is 65 bytes, 64 of them visible");

// Shows count bytes of member text through the pager of `out`.
void page_block(OutputBuffer& out, const std::uint8_t* bytes, std::uint32_t count);

}  // namespace quillex
