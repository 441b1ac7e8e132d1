/*
 * Connects output sinks to the console or the printer through callbacks that receive a
 * TerminalOutput as their user pointer. Paged text joins the message buffers by way of the pager;
 * other text is written directly.
 */
#include "terminal/console.h"

#include "output/output.h"
#include "sys/sys.h"
#include "terminal/messages.h"

namespace quillex {

namespace {

int write_to_console(void* user, const void* data, std::size_t size) {
  TerminalOutput& t = *static_cast<TerminalOutput*>(user);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  if (t.paged) {
    page_block(t.pager, *t.messages, *t.sys, bytes, static_cast<std::uint32_t>(size));
  } else {
    // Direct writes bypass the message buffers, so waiting text must go out first to keep its
    // place.
    flush_messages(*t.messages);
    write_console(t.sys->stdout_fd, t.sys->stdout_cp437_as_utf8, bytes, size);
  }
  return 0;
}

int write_to_printer(void* user, const void* data, std::size_t size) {
  TerminalOutput& t = *static_cast<TerminalOutput*>(user);
  flush_messages(*t.messages);
  return print_bytes(*t.sys, static_cast<const std::uint8_t*>(data), size) ? 0 : 1;
}

}  // namespace

// The sink keeps only a pointer, so `t` must outlive it; `paged` is read at each write.
void use_console_sink(Sink& sink, TerminalOutput& t) {
  sink.kind = SinkKind::callback;
  sink.write_fn = write_to_console;
  sink.user = &t;
}

void use_printer_sink(Sink& sink, TerminalOutput& t) {
  sink.kind = SinkKind::callback;
  sink.write_fn = write_to_printer;
  sink.user = &t;
}

bool print_bytes(SysEnv& sys, const std::uint8_t* bytes, std::size_t count) {
  return sys_printer_write(sys, bytes, count) == 0;
}

}  // namespace quillex
