/*
 * Builds test input and runs the program inside the test process, so a test can go from members to
 * archive to captured text without a subprocess. run_in_process hands run_main a memory file as
 * standard output and afterwards collects it through read_whole_fd, and after_banner can then trim
 * that text.
 */
#include "run_helpers.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "entry/context.h"
#include "run/driver.h"

using namespace quillex;

std::string after_banner(const std::string& out) {
  const std::size_t end = out.find(BANNER_END);
  return end == std::string::npos ? "<no banner> " + out : out.substr(end + BANNER_END.size());
}

ArcMember text_member(const std::string& name, std::string_view text, std::uint8_t method) {
  return make_member(name, method, std::vector<std::uint8_t>(text.begin(), text.end()));
}

std::string archive_of(const std::vector<ArcMember>& members) {
  const std::vector<std::uint8_t> bytes = build_archive(members);
  return {bytes.begin(), bytes.end()};
}

std::time_t dos_local_time(std::uint16_t date, std::uint16_t time) {
  std::tm t{};
  // tm_year counts from 1900 and the packed year from 1980, so a year field of 7 gives 87, that is
  // 1987.
  t.tm_year = 80 + (date >> 9);
  t.tm_mon = ((date >> 5) & 0x0F) - 1;
  t.tm_mday = date & 0x1F;
  t.tm_hour = time >> 11;
  t.tm_min = (time >> 5) & 0x3F;
  t.tm_sec = (time & 0x1F) * 2;
  // -1 leaves mktime to work out whether daylight saving applies on that date.
  t.tm_isdst = -1;
  return std::mktime(&t);
}

std::string read_whole_fd(int fd) {
  std::string text;
  char chunk[65536];
  // The descriptor's offset stands after the last write, so reading without this rewind would find
  // nothing.
  lseek(fd, 0, SEEK_SET);
  for (ssize_t got; (got = read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(got));
  return text;
}

InProcessRun run_in_process(std::vector<std::string> args) {
  args.insert(args.begin(), "quillex");
  std::vector<char*> argv;
  // The pointers refer to the buffers inside args, so args must not change size from here on.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  SysEnv env;
  env.stdout_fd = memfd_create("stdout", 0);
  env.stdin_fd = open("/dev/null", O_RDONLY);
  InProcessRun r;
  r.code = run_main(env, static_cast<int>(args.size()), argv.data());
  close(env.stdin_fd);
  r.out = read_whole_fd(env.stdout_fd);
  close(env.stdout_fd);
  return r;
}
