// Small pieces shared by the tests that run the program as a whole: the
// banner cut off its output, archives of text members, the local time a
// packed date and time stand for, and an in-process run with standard output
// captured.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "encoders.h"

inline constexpr std::string_view BANNER_END = "QUILLEX/h for help\r\n";

// What follows the banner; "<no banner> " + out when there is none, so that
// a missing banner never passes for an expected text.
std::string after_banner(const std::string& out);

// A member holding `text`, made with the encoder of `method`.
ArcMember text_member(const std::string& name, std::string_view text, std::uint8_t method = 2);

// The archive of `members`, with its end marker, as a string of bytes.
std::string archive_of(const std::vector<ArcMember>& members);

// The local time a packed date and time stand for, as the program sets it
// on extracted files.
std::time_t dos_local_time(std::uint16_t date, std::uint16_t time);

// Everything written to `fd` (a memory file, say), read from its start.
std::string read_whole_fd(int fd);

struct InProcessRun {
  int code = -1;
  std::string out;  // all of standard output, banner included
};

// Calls run_main with argv = "quillex" + args in this process; standard
// input is /dev/null and standard output goes to a memory file.
InProcessRun run_in_process(std::vector<std::string> args);
