/*
 * Walks from a root descriptor through a member's directories, making them as needed, and prepares
 * a temporary file in the last one. open_member_target fills a MemberTarget, which the caller ends
 * with publish_member_target or close_member_target. Both walks go through enter_directory, which
 * swaps the current descriptor for the child's and closes the parent only when it was opened here,
 * so the caller's root stays open throughout.
 */
#include "entry/member_target.h"

#include <cerrno>

#include "sys/sys.h"

namespace quillex {

namespace {

// What the policy says of something other than a directory in the way.
TargetStatus in_the_way(OverwritePolicy policy) {
  // Here created means "go ahead and replace". For keep_newer the answer is kept, since no times
  // are known at this point; open_member_target compares them for the leaf, while a link in a
  // directory's place is left alone.
  switch (policy) {
    case OverwritePolicy::refuse: return TargetStatus::exists;
    case OverwritePolicy::skip_existing:
    case OverwritePolicy::keep_newer: return TargetStatus::kept;
    case OverwritePolicy::overwrite: return TargetStatus::created;
  }
  return TargetStatus::exists;
}

// Steps from directory `at` into its directory `name`, made when missing;
// a symbolic link there is in the way as the policy says, and removed when
// it may be replaced. `owned` tells whether `at` is ours to close.
TargetStatus enter_directory(int& at, bool& owned, const std::string& name, OverwritePolicy policy, int& error) {
  std::int64_t seconds = 0;
  FileKind kind = sys_kind_at(at, name, seconds);
  if (kind == FileKind::symlink) {
    if (const TargetStatus allowed = in_the_way(policy); allowed != TargetStatus::created) return allowed;
    if ((error = sys_unlink_at(at, name)) != 0) return TargetStatus::failed;
    // With the link gone, the name is handled as missing, so the directory is made in its place
    // below.
    kind = FileKind::missing;
  }
  if (kind == FileKind::regular || kind == FileKind::other) return TargetStatus::blocked;
  if (kind == FileKind::missing && (error = sys_make_directory_at(at, name)) != 0) return TargetStatus::failed;
  int next = -1;
  // The open checks again what the kind query saw, as the entry may have changed in between; ELOOP
  // or ENOTDIR means that no real directory is there.
  if ((error = sys_open_directory_at(at, name, next)) != 0)
    return error == ELOOP || error == ENOTDIR ? TargetStatus::blocked : TargetStatus::failed;
  // The parent is closed only once the child is open. On every earlier return `at` and `owned` are
  // unchanged, so the caller can still close the right descriptor.
  if (owned) sys_close(at);
  at = next;
  owned = true;
  return TargetStatus::created;
}

}  // namespace

TargetStatus open_member_target(int root, const std::vector<std::string>& components, bool is_directory,
                                OverwritePolicy policy, bool has_time, std::int64_t member_seconds, MemberTarget& target,
                                int& error) {
  target = MemberTarget{};
  error = 0;
  // An empty list would make size() - 1 wrap around below and leave back() without an element.
  if (components.empty()) return TargetStatus::blocked;
  int at = root;
  bool owned = false;
  // For {"a", "b", "c.txt"} a file member walks 2 directories and a directory member 3.
  const std::size_t directories = is_directory ? components.size() : components.size() - 1;
  for (std::size_t i = 0; i < directories; ++i) {
    const TargetStatus entered = enter_directory(at, owned, components[i], policy, error);
    if (entered != TargetStatus::created) {
      if (owned) sys_close(at);
      return entered;
    }
  }
  if (is_directory) {
    // A directory member leaves the target in its default state, with nothing open to publish or
    // close.
    if (owned) sys_close(at);
    return TargetStatus::created;
  }
  const std::string& leaf = components.back();
  std::int64_t existing_seconds = 0;
  const FileKind kind = sys_kind_at(at, leaf, existing_seconds);
  TargetStatus status = TargetStatus::created;
  if (kind == FileKind::directory) {
    status = TargetStatus::blocked;
  } else if (kind != FileKind::missing) {
    status = in_the_way(policy);
    // Only a strictly older file gives way: 100 against a member's 101 is replaced, 101 against
    // 101 is kept, and so is anything when the member has no time.
    if (policy == OverwritePolicy::keep_newer && has_time && existing_seconds < member_seconds)
      status = TargetStatus::created;
    // Set whatever the policy says; it matters only if the status stays created, because the
    // target is reset otherwise.
    target.replace = true;
  }
  if (status == TargetStatus::created && (error = sys_create_temporary_at(at, target.temporary, target.file)) != 0)
    status = TargetStatus::failed;
  if (status != TargetStatus::created) {
    if (owned) sys_close(at);
    target = MemberTarget{};
    return status;
  }
  // The root stays the caller's: the file's directory is held by a
  // descriptor of our own, so that renaming or removing the file needs no path.
  if (!owned && (error = sys_open_directory_at(at, ".", at)) != 0) {
    // Undoes the file just created. The removal goes through root, which is the file's directory
    // here, as `at` was the output argument of the open that failed.
    sys_close(target.file);
    (void)sys_unlink_at(root, target.temporary);
    target = MemberTarget{};
    return TargetStatus::failed;
  }
  target.dir = at;
  target.leaf = leaf;
  return TargetStatus::created;
}

TargetStatus open_directory_under(int root, const std::vector<std::string>& components, int& handle, int& error) {
  error = 0;
  int at = root;
  bool owned = false;
  for (const std::string& name : components) {
    // With refuse, a symbolic link on the way ends the walk with exists and is never removed.
    const TargetStatus entered = enter_directory(at, owned, name, OverwritePolicy::refuse, error);
    if (entered != TargetStatus::created) {
      if (owned) sys_close(at);
      return entered;
    }
  }
  if (!owned && (error = sys_open_directory_at(root, ".", at)) != 0) return TargetStatus::failed;
  // Written only on success. The handle is separate from root even for an empty list, so the
  // caller closes it without losing root.
  handle = at;
  return TargetStatus::created;
}

TargetStatus publish_member_target(MemberTarget& target, int& error, const std::string& as) {
  error = 0;
  if (target.file >= 0) sys_close(target.file);
  // Marks the file as closed, so that close_member_target does not close the descriptor a second
  // time.
  target.file = -1;
  const bool kept_broken = !as.empty();
  // A name given in `as` never replaces anything, even when the policy allowed it for the leaf.
  error = sys_rename_at(target.dir, target.temporary, kept_broken ? as : target.leaf, !kept_broken && target.replace);
  // An empty name tells close_member_target there is nothing to remove; after a failed rename the
  // name stays and the temporary file is deleted.
  if (error == 0) target.temporary.clear();
  close_member_target(target);
  if (error == EEXIST) return TargetStatus::exists;
  if (error == EISDIR) return TargetStatus::blocked;
  return error == 0 ? TargetStatus::created : TargetStatus::failed;
}

void close_member_target(MemberTarget& target) {
  if (target.file >= 0) sys_close(target.file);
  // Must come before dir is closed, since the name is relative to it.
  if (target.dir >= 0 && !target.temporary.empty()) (void)sys_unlink_at(target.dir, target.temporary);
  if (target.dir >= 0) sys_close(target.dir);
  // The reset makes a second call on the same target do nothing.
  target = MemberTarget{};
}

}  // namespace quillex
