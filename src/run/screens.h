// The program's own screens: the banner, the usage screen and the
// information screen.
#pragma once

struct Messages;

void print_banner(Messages& m);
[[noreturn]] void print_usage_and_exit(Messages& m);
[[noreturn]] void print_info_and_exit(Messages& m);
