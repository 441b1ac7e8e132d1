// The program's own screens: the banner, the usage screen and the
// information screen.
#pragma once

namespace quillex {

struct Messages;

void print_banner(Messages& m);
[[noreturn]] void print_usage_and_exit(Messages& m);
// --help: the usage screen, ending with exit status 0.
[[noreturn]] void print_help_and_exit(Messages& m);
// --version: "quillex VERSION" and the line end.
void print_version_line(Messages& m);
[[noreturn]] void print_info_and_exit(Messages& m);

}  // namespace quillex
