// The program's own screens: the banner, the usage screen and the
// information screen.
#pragma once

#include <string_view>

namespace quillex {

struct Messages;

void print_banner(Messages& m);
[[noreturn]] void print_usage_and_exit(Messages& m);
// The DOS command line's usage screen as it is shown (CR LF line ends), for
// the long-option --help, which shows both grammars.
std::string_view dos_usage_text();
[[noreturn]] void print_info_and_exit(Messages& m);

}  // namespace quillex
