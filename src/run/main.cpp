/*
 * Runs run_main between sys_start and sys_finish, then returns its code.
 */
#include "run/driver.h"
#include "sys/sys.h"

using namespace quillex;

int main(int argc, char** argv) {
  SysEnv env;
  sys_start(env);
  int code = run_main(env, argc, argv);
  sys_finish(env);
  return code;
}
