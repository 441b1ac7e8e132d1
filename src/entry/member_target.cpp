#include "entry/member_target.h"

#include <cerrno>

#include "sys/sys.h"

namespace quillex {

namespace {

// Steps from directory `at` into its directory `name`, made when missing;
// a symbolic link there is removed first. `owned` tells whether `at` is ours
// to close.
TargetStatus enter_directory(int& at, bool& owned, const std::string& name, int& error) {
  std::int64_t seconds = 0;
  FileKind kind = sys_kind_at(at, name, seconds);
  if (kind == FileKind::symlink) {
    if ((error = sys_unlink_at(at, name)) != 0) return TargetStatus::failed;
    kind = FileKind::missing;
  }
  if (kind == FileKind::regular || kind == FileKind::other) return TargetStatus::blocked;
  if (kind == FileKind::missing && (error = sys_make_directory_at(at, name)) != 0) return TargetStatus::failed;
  int next = -1;
  if ((error = sys_open_directory_at(at, name, next)) != 0)
    return error == ELOOP || error == ENOTDIR ? TargetStatus::blocked : TargetStatus::failed;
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
  if (components.empty()) return TargetStatus::blocked;
  int at = root;
  bool owned = false;
  const std::size_t directories = is_directory ? components.size() : components.size() - 1;
  for (std::size_t i = 0; i < directories; ++i) {
    const TargetStatus entered = enter_directory(at, owned, components[i], error);
    if (entered != TargetStatus::created) {
      if (owned) sys_close(at);
      return entered;
    }
  }
  if (is_directory) {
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
    switch (policy) {
      case OverwritePolicy::refuse:
        status = TargetStatus::exists;
        break;
      case OverwritePolicy::skip_existing:
        status = TargetStatus::kept;
        break;
      case OverwritePolicy::keep_newer:
        if (!has_time || existing_seconds >= member_seconds) status = TargetStatus::kept;
        break;
      case OverwritePolicy::overwrite:
        break;
    }
    if (status == TargetStatus::created && (error = sys_unlink_at(at, leaf)) != 0) status = TargetStatus::failed;
  }
  if (status == TargetStatus::created && (error = sys_create_at(at, leaf, target.file)) != 0)
    status = TargetStatus::failed;
  if (status != TargetStatus::created) {
    if (owned) sys_close(at);
    return status;
  }
  // The root stays the caller's: the file's directory is held by a
  // descriptor of our own, so that discarding the file needs no path.
  if (!owned && (error = sys_open_directory_at(at, ".", at)) != 0) {
    sys_close(target.file);
    target.file = -1;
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
    const TargetStatus entered = enter_directory(at, owned, name, error);
    if (entered != TargetStatus::created) {
      if (owned) sys_close(at);
      return entered;
    }
  }
  if (!owned && (error = sys_open_directory_at(root, ".", at)) != 0) return TargetStatus::failed;
  handle = at;
  return TargetStatus::created;
}

void close_member_target(MemberTarget& target, bool discard) {
  if (target.file >= 0) sys_close(target.file);
  if (discard && target.dir >= 0 && !target.leaf.empty()) (void)sys_unlink_at(target.dir, target.leaf);
  if (target.dir >= 0) sys_close(target.dir);
  target = MemberTarget{};
}

}  // namespace quillex
