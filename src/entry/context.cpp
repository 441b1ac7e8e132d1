/*
 * Wires the records of one run to each other and to the caller's SysEnv, which must outlive the
 * context.
 */
#include "entry/context.h"

namespace quillex {

RunContext::RunContext(SysEnv& env) : sys(env) {
  msg.sys = &env;
  msg.text.handle = env.stdout_fd;
  msg.console.handle = env.stdout_fd;
  msg.text.cp437_as_utf8 = env.stdout_cp437_as_utf8;
  msg.console.cp437_as_utf8 = env.stdout_cp437_as_utf8;
  msg.text.terminal = env.stdout_terminal;
  // Points into this same object, so a copy of the context would still use the first one's
  // messages.
  terminal.messages = &msg;
  terminal.sys = &env;
  std::memset(&work, 0, WORK_STRING_TABLES_END);
}

void start_memory_archive(RunContext& ctx, const std::uint8_t* bytes, std::size_t size, const std::string& path) {
  ctx.arc.path = path;
  ctx.arc.size = size;
  ctx.arc.cursor = ArchiveCursor{};
  input_attach_memory(ctx.in, bytes, size);
}

}  // namespace quillex
