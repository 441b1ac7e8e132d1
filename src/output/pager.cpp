/*
 * Shows expanded bytes a screenful at a time, counting lines and columns as they go out and
 * waiting for a key when the screen is full. The counts live in the buffer's pager state, so they
 * run on from one block to the next, and Esc silences later blocks too.
 */
#include "output/pager.h"

#include "output/messages.h"
#include "output/output.h"
#include "sys/sys.h"

namespace quillex {

namespace {

constexpr int SCREEN_LINES = 24;
constexpr int SCREEN_COLUMNS = 80;
constexpr int PROMPT_VISIBLE = 64;

// Returns false when the user chose Esc.
bool pager_prompt(OutputBuffer& out) {
  Messages& m = *out.messages;
  put_text(m, std::string_view(MORE_PROMPT, sizeof MORE_PROMPT - 1));
  flush_messages(m);
  int key;
  for (;;) {
    key = sys_read_key(*out.sys);
    if (key == KEY_END) key = 0x1B;  // input has ended: nobody can page on
    if (key == '\r' || key == 0x1B || key == ' ') break;
  }
  put_char(m, '\r');
  put_spaces(m, PROMPT_VISIBLE);
  put_char(m, '\r');
  if (key == 0x1B) {
    out.pager.skipping = true;
    return false;
  }
  out.pager.column = 0;
  // Space allows 24 more lines; Enter sets the count to 23, so the very next line prompts again.
  out.pager.line = key == ' ' ? 0 : SCREEN_LINES - 1;
  return true;
}

}  // namespace

void page_block(OutputBuffer& out, const std::uint8_t* bytes, std::uint32_t count) {
  PagerState& p = out.pager;
  if (p.skipping) return;
  Messages& m = *out.messages;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint8_t c = bytes[i];
    if (c == 0x1A) continue;
    console_char(m, c);
    if (c == '\r') {
      p.column = 0;
    } else if (c == '\n') {
      // A full row has already counted as a line, so 80 characters and a line feed count as two.
      if (++p.line == SCREEN_LINES && !pager_prompt(out)) return;
    } else if (++p.column == SCREEN_COLUMNS) {
      p.column = 0;
      if (++p.line == SCREEN_LINES && !pager_prompt(out)) return;
    }
  }
}

}  // namespace quillex
