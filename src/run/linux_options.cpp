/*
 * Turns the long-option arguments into a filled LinuxOptions, or into one line of error text. The
 * parser walks argv once, resolves each option name through a table, fetches a value where the
 * table asks for one, and applies the option to the result at once. Checks that depend on several
 * options or on the archives wait until the walk is done. The first error ends the parse with the
 * structure partly filled, so its contents count only after a true return.
 */
#include "run/linux_options.h"

#include <cstring>
#include <string_view>

namespace quillex {

namespace {

// An id ties a row of OPTIONS to a case in apply_option; a new option needs all three.
enum class OptionId : std::uint8_t {
  list, test, extract, to_stdout, help, version,
  directory, member, password, overwrite, skip_existing, keep_newer, keep_broken,
  quiet, jobs, recursive, json, no_filetype_suffix, raw,
};

struct OptionSpec {
  std::string_view name;
  OptionId id;
  // When true, the value follows '=' or is the next argument; when false, an '=' is a usage error.
  bool takes_value;
};

// Row order does not affect the lookup. A new name can make a prefix ambiguous that worked before:
// "--r" already fits both recursive and raw.
constexpr OptionSpec OPTIONS[] = {
    {"list", OptionId::list, false},
    {"test", OptionId::test, false},
    {"extract", OptionId::extract, false},
    {"stdout", OptionId::to_stdout, false},
    {"help", OptionId::help, false},
    {"version", OptionId::version, false},
    {"directory", OptionId::directory, true},
    {"member", OptionId::member, true},
    {"password", OptionId::password, true},
    {"overwrite", OptionId::overwrite, false},
    {"skip-existing", OptionId::skip_existing, false},
    {"keep-newer", OptionId::keep_newer, false},
    {"keep-broken", OptionId::keep_broken, false},
    {"quiet", OptionId::quiet, false},
    {"jobs", OptionId::jobs, true},
    {"recursive", OptionId::recursive, false},
    {"json", OptionId::json, false},
    {"no-filetype-suffix", OptionId::no_filetype_suffix, false},
    {"raw", OptionId::raw, false},
};

// The option a name stands for: its exact name, or the one option it is a
// prefix of. Null (with `error` set) otherwise.
const OptionSpec* find_option(std::string_view name, std::string& error) {
  // Holds the latest prefix match and is returned only if it was the sole one. "--ver" fits
  // version alone; "--keep" fits keep-newer and keep-broken, so prefixed ends at 2 and the name is
  // refused.
  const OptionSpec* found = nullptr;
  int prefixed = 0;
  for (const OptionSpec& spec : OPTIONS) {
    // An exact match wins at once, even if the name is also the start of a longer one.
    if (spec.name == name) return &spec;
    // The name is empty for an argument such as "--=x". Without this test it would be a prefix of
    // every row and be reported as ambiguous instead of unrecognized.
    if (!name.empty() && spec.name.substr(0, name.size()) == name) {
      found = &spec;
      ++prefixed;
    }
  }
  if (prefixed == 1) return found;
  error = std::string(prefixed ? "option '--" : "unrecognized option '--") + std::string(name) +
          (prefixed ? "' is ambiguous" : "'");
  return nullptr;
}

// Accepts plain decimal digits only, no sign or spaces, and leaves `jobs` untouched on failure.
// "256" builds up as 2, 25, 256 and is just within JOBS_MAX.
bool parse_jobs(const std::string& text, unsigned& jobs) {
  // Three digits at most keep the value below 1000, so the sum cannot overflow.
  if (text.empty() || text.size() > 3) return false;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value < 1 || value > JOBS_MAX) return false;
  jobs = value;
  return true;
}

// Help and version override the other commands wherever they stand, and the first of the two given
// stays. Among the rest, repeating the same command is fine but mixing two is an error.
bool set_command(LinuxOptions& options, LinuxCommand command, std::string& error) {
  if (options.command == LinuxCommand::help || options.command == LinuxCommand::version) return true;
  if (command == LinuxCommand::help || command == LinuxCommand::version) {
    options.command = command;
    return true;
  }
  if (options.command != LinuxCommand::none && options.command != command) {
    error = "give one of --list, --test, --extract and --stdout";
    return false;
  }
  options.command = command;
  return true;
}

// Stores one option, already matched with its value. A repeated single-valued option replaces the
// earlier value, while each --member adds another pattern.
bool apply_option(LinuxOptions& options, OptionId id, const std::string& value, std::string& error) {
  switch (id) {
    case OptionId::list: return set_command(options, LinuxCommand::list, error);
    case OptionId::test: return set_command(options, LinuxCommand::test, error);
    case OptionId::extract: return set_command(options, LinuxCommand::extract, error);
    case OptionId::to_stdout: return set_command(options, LinuxCommand::to_stdout, error);
    case OptionId::help: return set_command(options, LinuxCommand::help, error);
    case OptionId::version: return set_command(options, LinuxCommand::version, error);
    case OptionId::directory:
      if (value.empty()) {
        error = "--directory needs a directory name";
        return false;
      }
      options.directory = value;
      options.directory_given = true;
      return true;
    case OptionId::member:
      options.member_globs.push_back(value);
      return true;
    case OptionId::password:
      options.password = value;
      return true;
    // The three overwrite policies share one field, so the last one given wins.
    case OptionId::overwrite:
      options.overwrite = OverwritePolicy::overwrite;
      return true;
    case OptionId::skip_existing:
      options.overwrite = OverwritePolicy::skip_existing;
      return true;
    case OptionId::keep_newer:
      options.overwrite = OverwritePolicy::keep_newer;
      return true;
    case OptionId::keep_broken:
      options.keep_broken = true;
      return true;
    case OptionId::quiet:
      options.quiet = true;
      return true;
    case OptionId::jobs:
      if (!parse_jobs(value, options.jobs)) {
        error = "--jobs takes a number from 1 to " + std::to_string(JOBS_MAX) + ", not '" + value + "'";
        return false;
      }
      return true;
    case OptionId::recursive:
      options.recursive = true;
      return true;
    case OptionId::json:
      options.json = true;
      return true;
    case OptionId::no_filetype_suffix:
      options.filetype_suffix = false;
      return true;
    case OptionId::raw:
      options.raw = true;
      return true;
  }
  return true;
}

// The checks that need the whole command line.
bool check_options(LinuxOptions& options, std::string& error) {
  // Help and version pass without an archive; the other commands need at least one.
  switch (options.command) {
    case LinuxCommand::help:
    case LinuxCommand::version:
      return true;
    case LinuxCommand::none:
      error = "give one of --list, --test, --extract and --stdout";
      return false;
    case LinuxCommand::to_stdout:
      if (options.json) {
        error = "--json does not go with --stdout";
        return false;
      }
      if (options.recursive) {
        error = "--recursive does not go with --stdout";
        return false;
      }
      // An empty list has to leave here, since begin() + 1 below needs a first element.
      if (options.archives.empty()) break;
      // The members named after the archive select like --member.
      options.member_globs.insert(options.member_globs.end(), options.archives.begin() + 1, options.archives.end());
      // Only after the copy above may the list be cut. "--stdout a.arc x y" ends with archives
      // {a.arc} and x and y added to the member patterns.
      options.archives.resize(1);
      return true;
    default:
      break;
  }
  if (options.archives.empty()) {
    error = "no archive given";
    return false;
  }
  return true;
}

}  // namespace

bool parse_linux_options(int argc, const char* const* argv, LinuxOptions& options, std::string& error) {
  // Starts from the defaults, so nothing from an earlier parse, such as its member patterns, is
  // carried over.
  options = LinuxOptions{};
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // An empty argument and a lone "-" count as archives too. The size test also makes sure that
    // arg[1] exists below.
    if (options_ended || arg.size() < 2 || arg[0] != '-') {
      options.archives.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    if (arg[1] != '-') {
      error = "unrecognized option '" + std::string(arg) + "' (options are long: --list, --extract, ...)";
      return false;
    }
    const std::size_t equals = arg.find('=');
    // Both leading characters are '-', so the first '=' is at index 2 or later. For "--jobs=4" it
    // is at 6, and the name is the 4 characters from index 2.
    const std::string_view name = arg.substr(2, equals == std::string_view::npos ? std::string_view::npos : equals - 2);
    const OptionSpec* spec = find_option(name, error);
    if (!spec) return false;
    std::string value;
    if (spec->takes_value) {
      if (equals != std::string_view::npos) {
        // Later '=' signs belong to the value, and "--member=" gives an empty value rather than
        // taking the next argument.
        value = arg.substr(equals + 1);
      } else if (i + 1 < argc) {
        // The next argument is taken whatever it looks like, even one that begins with "--"; the
        // increment keeps the loop from reading it again.
        value = argv[++i];
      } else {
        error = "option '--" + std::string(spec->name) + "' requires an argument";
        return false;
      }
    } else if (equals != std::string_view::npos) {
      error = "option '--" + std::string(spec->name) + "' doesn't allow an argument";
      return false;
    }
    if (!apply_option(options, spec->id, value, error)) return false;
  }
  return check_options(options, error);
}

}  // namespace quillex
