// The command line: the option argument, the archive name and the
// remaining arguments (patterns, "@" list files, the target directory).
#pragma once

#include <string>

namespace quillex {

struct RunContext;

// Fills ctx.opt and ctx.specs from argv[first..argc-1]; may end the run
// (usage and information screens, list-file errors). `first` is the index
// after a leading "-Q". The saved printer information is the base of PA/PB.
void parse_command_line(RunContext& ctx, int argc, char** argv, int first, unsigned saved_printer_info);
void add_file_spec(RunContext& ctx, const char* pattern);
void read_list_file(RunContext& ctx, const std::string& name);
bool take_target_directory(RunContext& ctx, const std::string& argument);
void expand_password(RunContext& ctx, const char* password);

}  // namespace quillex
