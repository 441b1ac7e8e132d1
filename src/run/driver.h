// The program's run: the command line, then each archive found in turn.
#pragma once

namespace quillex {

struct SysEnv;

// Runs the program over argv[1..argc-1]; returns the exit code. Every
// ending (normal, fatal, the screens) comes back here, so the caller can
// restore the terminal modes and end the process.
int run_main(SysEnv& sys, int argc, char** argv);

}  // namespace quillex
