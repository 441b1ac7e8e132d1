// The long-option command line, reached when the first argument begins with
// "--" (the DOS command line answers every such argument with its usage
// screen, so nothing that worked there changes). GNU conventions: options
// anywhere, "--name=value" or "--name value", a long name may be shortened
// to any unambiguous prefix, and "--" ends the options.
#pragma once

#include <string>
#include <vector>

#include "entry/member_target.h"

namespace quillex {

enum class LinuxCommand : std::uint8_t { none, list, test, extract, to_stdout, help, version };

struct LinuxOptions {
  LinuxCommand command = LinuxCommand::none;
  std::vector<std::string> archives;      // the arguments that are no options (for --stdout: the archive, then members)
  std::vector<std::string> member_globs;  // --member, and the members named after --stdout's archive
  std::string directory = ".";            // --directory: where --extract writes (made when missing)
  bool directory_given = false;
  std::string password;                   // --password; empty: none
  OverwritePolicy overwrite = OverwritePolicy::refuse;
  bool keep_broken = false;               // --keep-broken: a member that fails is kept as NAME.broken
  bool quiet = false;                     // --quiet: no progress, no lines for members that are well
  bool json = false;                      // --json: JSON Lines on standard output
  bool recursive = false;                 // --recursive: directories among the archives are walked
  bool filetype_suffix = true;            // --no-filetype-suffix turns off ",xxx" on RISC OS typed files
  bool raw = false;                       // --raw: squeezed, crunched and CrLZH members as stored, not expanded
  unsigned jobs = 0;                      // --jobs; 0: one per processor
};

inline constexpr unsigned JOBS_MAX = 256;

// Fills `options` from argv[1 .. argc-1]. False on a usage error, with its
// text (one line, no program name) in `error`.
bool parse_linux_options(int argc, const char* const* argv, LinuxOptions& options, std::string& error);

}  // namespace quillex
