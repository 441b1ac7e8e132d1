// The long-option command line's run: the archives found (directories
// walked with --recursive), handled by a pool of threads, their reports
// written whole and in the order the archives were found, a progress line
// on a terminal, a summary, and the exit code (0 all well, 1 a member or
// archive failed, 2 a usage error or a fatal one).
#pragma once

namespace quillex {

struct SysEnv;

// Runs the long-option command line over argv[1 .. argc-1]; returns the
// exit code. A --password's characters in argv are overwritten.
int run_linux(SysEnv& sys, int argc, char** argv);

// The exit codes of the long-option command line.
inline constexpr int LINUX_EXIT_OK = 0;
inline constexpr int LINUX_EXIT_FAILED = 1;
inline constexpr int LINUX_EXIT_FATAL = 2;

}  // namespace quillex
