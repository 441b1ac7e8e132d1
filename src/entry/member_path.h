// Member names as text and as places on disk, for the long-option command
// line. A catalogue gives a member's name and path as the bytes the archive
// stores; here they become UTF-8 for display, and safe relative path
// components for extraction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "archive/catalogue.h"

namespace quillex {

// The character set of a stored name: code page 437 for the ARC family (and
// the MS-DOS headers inside Spark archives), the Acorn extension of Latin-1
// for names with RISC OS metadata.
enum class NameCharset : std::uint8_t { cp437, acorn };

// The character set of a member's stored name and path.
inline NameCharset member_charset(const MemberInfo& m) {
  return m.has_riscos ? NameCharset::acorn : NameCharset::cp437;
}

// The name's bytes as UTF-8: ASCII as itself (control characters included:
// the caller escapes them where they would reach a terminal), code page 437
// or Latin-1 above. Acorn's typographic glyphs at 0x80 to 0x9F have no
// agreed mapping and become U+FFFD.
std::string name_to_utf8(std::string_view raw, NameCharset charset);

// The deepest path extracted, in components; the longest component, in
// bytes of UTF-8 (the Linux limit).
inline constexpr std::size_t SAFE_PATH_MAX_DEPTH = 64;
inline constexpr std::size_t SAFE_COMPONENT_MAX = 255;

enum class [[nodiscard]] SafePathStatus : std::uint8_t {
  ok,        // every component kept as stored (characters may be converted)
  adjusted,  // components were dropped ("", ".", "..", a leading '/') or characters replaced
  empty,     // nothing usable is left: no file may be written for it
  too_deep,  // more than SAFE_PATH_MAX_DEPTH components
  too_long,  // a component longer than SAFE_COMPONENT_MAX bytes
};

// Turns a member's path (raw bytes, directories joined with '/') into
// components that are safe to create one below the other under a target
// directory: each non-empty, never "." or "..", without '/' or '\', without
// control characters, in UTF-8. When the path is the member's stored name,
// or ends in '/' and that name, the name is one component whatever it holds
// (a '/' in a CP/M name is part of it); the rest is split at '/'. Then:
//   - empty, "." and ".." components are dropped (so the directories of
//     "/etc/" and "a/../../" are "etc" and "a");
//   - '/' inside the name and '\' anywhere become '_' (so the names
//     "../../x" and "\..\y" are the harmless ".._.._x" and "_.._y");
//   - bytes 0x00 to 0x1F and 0x7F become '_';
//   - code page 437 names: a CP/M attribute bit on a letter or digit is
//     cleared, other bytes from 0x80 up become their UTF-8 characters (as
//     the DOS command line names files); Acorn names: as name_to_utf8.
// The components are stored only when the status is ok or adjusted.
SafePathStatus safe_member_path(std::string_view path, std::string_view name, NameCharset charset,
                                std::vector<std::string>& components);

// A directory entry's components: exactly the directories its members'
// paths give them, so that an entry and what it holds always agree ("/etc"
// is "etc", as for "/etc/x"; ".." is the target itself: no components).
// The status is ok or adjusted (components may then be none), or too_deep
// or too_long.
SafePathStatus safe_directory_path(std::string_view path, NameCharset charset, std::vector<std::string>& components);

}  // namespace quillex
