// The terminal's sinks: member text shown on the console (paged or not) or
// sent to the printer. The output layer knows nothing of them: each is a
// callback sink (output/output.h) whose function is called once per flush
// with the block's bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "terminal/pager.h"

namespace quillex {

struct Messages;
struct Sink;
struct SysEnv;

// What the console and printer sinks write through. `messages` and `sys`
// are set once by the run's context (entry/context.cpp); `paged` and
// `pager` by the code that starts each member (entry/process.cpp).
struct TerminalOutput {
  Messages* messages = nullptr;  // console and printer text keep their order with the messages
  SysEnv* sys = nullptr;
  bool paged = false;            // console text goes through the pager
  PagerState pager;
};

// Points `sink` at the console (descriptor 1 of `t.sys`), or at the
// printer. Only kind, write_fn and user are set; the target path is the
// caller's. A console sink never stops; a printer sink stops when there is
// no printer at all.
void use_console_sink(Sink& sink, TerminalOutput& t);
void use_printer_sink(Sink& sink, TerminalOutput& t);

// Hands bytes to the printer; false when there is none at all (descriptor 4
// was closed at start and lp cannot be run), so that printed text is never
// lost without a word. Write errors on a printer that exists are ignored.
[[nodiscard]] bool print_bytes(SysEnv& sys, const std::uint8_t* bytes, std::size_t count);

}  // namespace quillex
