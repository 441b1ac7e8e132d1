// Runs a command and writes the processor time it took, user plus system,
// in milliseconds, to a file: what bench/compare.sh -c measures instead of
// elapsed time when the machine is shared (other processes then stretch
// the elapsed time of every tool, and by different amounts).
//
//   quillex_cpu_time FILE COMMAND [ARGUMENT...]
//
// The exit status is the command's (128 + the signal when a signal ended
// it; 127 when it could not be run).
#include <cstdio>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s FILE COMMAND [ARGUMENT...]\n", argv[0]);
    return 2;
  }
  const pid_t child = fork();
  if (child < 0) {
    std::perror("fork");
    return 127;
  }
  if (child == 0) {
    execvp(argv[2], argv + 2);
    std::perror(argv[2]);
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (wait4(child, &status, 0, &usage) < 0) {
    std::perror("wait4");
    return 127;
  }
  const double ms = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                    (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-3;
  if (FILE* f = std::fopen(argv[1], "w")) {
    std::fprintf(f, "%.3f\n", ms);
    std::fclose(f);
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}
