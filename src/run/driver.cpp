/*
 * Takes the program from argv to its exit code. run_main builds one RunContext, which carries
 * options, messages, output buffer and archive state through the calls. run_archives then parses
 * the command line, sizes the output buffer and passes each archive found to process_archive,
 * where members are read in turn and processed or skipped. Fatal endings arrive as a FatalExit
 * exception, so the cleanup after the catch serves normal and fatal runs alike.
 */
#include <cstring>
#include <memory>

#include "run/driver.h"

#include "entry/context.h"
#include "entry/match.h"
#include "entry/process.h"
#include "run/options.h"
#include "run/screens.h"

namespace quillex {

namespace {

// The output block: the largest of 3968, 3840, ... 896 paragraphs the
// memory allows, plus OUTPUT_SLACK; the threshold is that count times 16.
constexpr std::size_t BUFFER_MOST_PARAGRAPHS = LARGEST_BLOCK_PARAGRAPHS;
constexpr std::size_t BUFFER_LEAST_PARAGRAPHS = 896;
constexpr std::size_t BUFFER_STEP_PARAGRAPHS = 128;
constexpr std::size_t SLACK_PARAGRAPHS = OUTPUT_SLACK / 16;
static_assert(SLACK_PARAGRAPHS * 16 == OUTPUT_SLACK);

void size_output_buffer(RunContext& ctx) {
  // The first size that can be allocated wins, so a smaller one is tried only after a failure. At
  // the last step, 896 paragraphs, the threshold is 896 * 16 = 14336 bytes; the slack is allocated
  // on top and not counted in it.
  for (std::size_t n = BUFFER_MOST_PARAGRAPHS; n >= BUFFER_LEAST_PARAGRAPHS; n -= BUFFER_STEP_PARAGRAPHS) {
    std::uint8_t* block = nullptr;
    if (sys_alloc_paragraphs(ctx.sys, n + SLACK_PARAGRAPHS, block) == 0) {
      attach_output_block(ctx.out, block, static_cast<std::uint32_t>(n * 16));
      return;
    }
  }
  fatal(ctx.msg, EXIT_NO_MEMORY, "Insufficent Memory", "");
}

bool entry_selected(RunContext& ctx) {
  const FileSpecList& specs = ctx.specs;
  if (specs.count == 0) return true;
  char name[NAME_FIELD_SIZE];
  std::memcpy(name, ctx.header.name, NAME_FIELD_SIZE);
  text_upper(name);
  for (int slot = specs.count - 1; slot >= 0; --slot)
    if (match_pattern(specs.slots[slot], name)) return true;
  return false;
}

void process_archive(RunContext& ctx, const std::string& path, std::uint64_t size) {
  Messages& m = ctx.msg;
  put_newline(m);
  const bool searching = ctx.specs.count != 0 || ctx.opt.output_mode == OutputMode::listing || ctx.opt.test_only;
  put_text(m, searching ? "Searching: " : "Unarcing: ");
  put_text(m, path);
  ctx.arc.path = path;
  ctx.arc.size = size;
  ctx.arc.error_count = 0;
  ctx.listing = ListingState{};
  int handle;
  if (sys_open_read(path, handle) != 0) fatal(m, EXIT_CANT_OPEN, "Can't open archive: ", path);
  // Kept in the context so that run_main can close it when a FatalExit cuts the member loop short;
  // the -1 stored after the normal close prevents a second one.
  ctx.arc.handle = handle;
  ctx.arc.cursor = ArchiveCursor{};
  input_attach_handle(ctx.in, handle);
  show_archive_comment(ctx);
  while (next_member(ctx)) {
    if (entry_selected(ctx))
      process_entry(ctx);
    else
      skip_member(ctx);
  }
  sys_close(handle);
  ctx.arc.handle = -1;
  // The verdict speaks for the whole archive, so it is left out when patterns picked only some
  // members.
  if (ctx.opt.test_only && ctx.specs.count == 0) {
    put_newline(m);
    put_text(m, path);
    put_text(m, " has");
    if (ctx.arc.error_count == 0) put_text(m, " no");
    put_text(m, " errors.");
    put_newline(m);
  }
}

int run_archives(RunContext& ctx, int argc, char** argv, unsigned saved_printer_info) {
  int first = 1;
  // The two long options every Linux program answers, each only as the
  // whole command line. --help is -h that succeeds; --version writes its one
  // line and no banner, so that scripts can read it.
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    print_version_line(ctx.msg);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    print_banner(ctx.msg);
    print_help_and_exit(ctx.msg);
  }
  if (argc > 1 && std::strcmp(argv[1], "-zz") == 0) {
    use_null_channel(ctx.msg);
    print_banner(ctx.msg);
    return EXIT_ZZ;
  }
  if (argc > 1 && std::strcmp(argv[1], "-Q") == 0) {
    // Must come before print_banner, so that the banner goes to the null channel too.
    use_null_channel(ctx.msg);
    first = 2;
  }
  print_banner(ctx.msg);
  parse_command_line(ctx, argc, argv, first, saved_printer_info);
  if (ctx.specs.all_files) ctx.specs.count = 0;
  size_output_buffer(ctx);
  ctx.out.scan_disk_calls = ctx.opt.scan_disk_calls;

  SearchRecord search;
  if (sys_find_first(ctx.opt.archive_spec, search) != 0) fatal(ctx.msg, EXIT_NOT_FOUND, "Can't find: ", ctx.opt.archive_spec);
  do {
    process_archive(ctx, search.dir + search.name, search.size);
  } while (sys_find_next(search) == 0);
  // Checked after the last archive: one selected member in one of them is enough.
  if (!ctx.state.selected_any) fatal(ctx.msg, EXIT_MEMBER_ERROR, "No file(s) found.", "");
  return ctx.state.exit_code;
}

}  // namespace

int run_main(SysEnv& sys, int argc, char** argv) {
  const unsigned saved_printer_info = sys_get_device_info(sys) & 0xFF;
  auto ctx = std::make_unique<RunContext>(sys);
  int code;
  try {
    code = run_archives(*ctx, argc, argv, saved_printer_info);
  } catch (const FatalExit& ending) {
    code = ending.code;
  }
  if (ctx->out.sink.kind == SinkKind::file && ctx->out.sink.handle >= 0) sys_close(ctx->out.sink.handle);
  if (ctx->arc.handle >= 0) sys_close(ctx->arc.handle);
  flush_messages(ctx->msg);
  // The block's size is worked back from the threshold (14336 / 16 = 896 paragraphs, plus the
  // slack), so the threshold must stay as size_output_buffer set it. The block is null when the
  // run ended before that call.
  if (ctx->out.block) sys_free_paragraphs(sys, ctx->out.block, ctx->out.threshold / 16 + SLACK_PARAGRAPHS);
  sys_set_device_info(sys, saved_printer_info);
  return code;
}

}  // namespace quillex
