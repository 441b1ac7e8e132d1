// The console pager: member text shown a screen at a time, with a prompt
// and a key read between screens.
#pragma once

#include <cstdint>

namespace quillex {

struct Messages;
struct SysEnv;

// Where the pager stands in the member being shown; reset for each member
// by the code that starts it (entry/process.cpp).
struct PagerState {
  std::uint8_t column = 0;
  std::uint8_t line = 0;
  bool skipping = false;   // Esc was chosen: the rest of the member is dropped
};

inline constexpr char MORE_PROMPT[] =
    "\rMore: Space for next screen, \x11\xC4\xD9 for next line, Esc to skip file";
static_assert(sizeof MORE_PROMPT - 1 == 65, "the prompt is 65 bytes, 64 of them visible");

// Shows count bytes of member text through the pager: the text goes out
// with the messages (in their order), the keys come from `sys`.
void page_block(PagerState& p, Messages& m, SysEnv& sys, const std::uint8_t* bytes, std::uint32_t count);

}  // namespace quillex
