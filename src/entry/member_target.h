// Where an extracted member goes: its safe path components (member_path.h)
// created one below the other under a target directory, walking from the
// target's descriptor with every step refusing to follow a symbolic link.
// A symbolic link found where a directory belongs is in the way as a file
// would be (the overwrite policy decides: it is then removed and replaced);
// where the file belongs, it is replaced by the rename, never followed; so
// nothing is ever written outside the target.
//
// A file member is written to a temporary file beside its place and renamed
// into place only when the caller has its verdict (publish_member_target):
// a member that fails leaves no file under its name, and what was there
// before stays until the new file is whole.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quillex {

// What happens when the file a member would become is already there.
enum class OverwritePolicy : std::uint8_t {
  refuse,         // leave it, and report the member as failed
  overwrite,      // replace it
  skip_existing,  // leave it, quietly
  keep_newer,     // leave it when it is as new as the member or newer, replace it otherwise
};

enum class [[nodiscard]] TargetStatus : std::uint8_t {
  created,  // a file member: `file` is open on a new, empty file; a directory member: the directories exist
  exists,   // refused: something is there (policy refuse)
  kept,     // skip_existing or keep_newer left what is there
  blocked,  // a file is where a directory is needed, or a directory where the file goes
  failed,   // the system refused an operation: `error` holds its code
};

struct MemberTarget {
  int dir = -1;          // the directory holding the file, open
  int file = -1;         // the temporary file, open for writing
  std::string leaf;      // the member's name in `dir`
  std::string temporary; // the temporary file's name in `dir` (empty once renamed or removed)
  bool replace = false;  // the policy lets the new file replace what is at `leaf`
};

// Makes the directories of components[0 .. n-2] (of all n for a directory
// member) under `root` and, for a file member, creates the file of the last
// component by `policy`; `member_seconds` is the member's time (when
// has_time) for keep_newer.
TargetStatus open_member_target(int root, const std::vector<std::string>& components, bool is_directory,
                                OverwritePolicy policy, bool has_time, std::int64_t member_seconds, MemberTarget& target,
                                int& error);

// Opens the directory of `components` under `root` (root itself when there
// are none), made as for a directory member.
TargetStatus open_directory_under(int root, const std::vector<std::string>& components, int& handle, int& error);

// Renames the temporary file to the member's name (`as`, when given, instead:
// a name that says the member failed) and closes what the target holds
// open. Without `replace`, something that appeared at the name meanwhile
// makes it fail (exists); the temporary file is then removed.
TargetStatus publish_member_target(MemberTarget& target, int& error, const std::string& as = {});

// Closes what the target holds open and removes the temporary file, if it
// was not renamed.
void close_member_target(MemberTarget& target);

}  // namespace quillex
