/*
 * Copies member text to the console buffer while counting screen lines, and stops for a key when
 * the screen is full. The position lives in PagerState, so counting carries on from one block to
 * the next.
 */
#include "terminal/pager.h"

#include "sys/sys.h"
#include "terminal/messages.h"

namespace quillex {

namespace {

constexpr int SCREEN_LINES = 24;
constexpr int SCREEN_COLUMNS = 80;
constexpr int PROMPT_VISIBLE = 64;

// Returns false when the user chose Esc.
bool pager_prompt(PagerState& p, Messages& m, SysEnv& sys) {
  put_text(m, std::string_view(MORE_PROMPT, sizeof MORE_PROMPT - 1));
  flush_messages(m);
  int key;
  for (;;) {
    key = sys_read_key(sys);
    if (key == KEY_END) key = 0x1B;  // input has ended: nobody can page on
    if (key == '\r' || key == 0x1B || key == ' ') break;
  }
  put_char(m, '\r');
  put_spaces(m, PROMPT_VISIBLE);
  put_char(m, '\r');
  if (key == 0x1B) {
    p.skipping = true;
    return false;
  }
  p.column = 0;
  // After Enter the count resumes at 23, so a single further line brings the prompt back.
  p.line = key == ' ' ? 0 : SCREEN_LINES - 1;
  return true;
}

}  // namespace

void page_block(PagerState& p, Messages& m, SysEnv& sys, const std::uint8_t* bytes, std::uint32_t count) {
  if (p.skipping) return;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint8_t c = bytes[i];
    if (c == 0x1A) continue;
    console_char(m, c);
    if (c == '\r') {
      p.column = 0;
    } else if (c == '\n') {
      if (++p.line == SCREEN_LINES && !pager_prompt(p, m, sys)) return;
    } else if (++p.column == SCREEN_COLUMNS) {
      // The 80th column counts as a line of its own, so 80 characters followed by CR LF use two.
      p.column = 0;
      if (++p.line == SCREEN_LINES && !pager_prompt(p, m, sys)) return;
    }
  }
}

}  // namespace quillex
