/*
 * Converts stored name bytes to UTF-8 and splits member paths into relative components for
 * extraction. safe_member_path separates the leaf from its directories, then passes each piece
 * through one lambda that drops, converts and measures it. safe_directory_path reuses that path by
 * asking for a made-up member inside the directory. Components gather in a local vector and are
 * moved to the caller only on success, so a failing status leaves the caller's vector as it was.
 */
#include "entry/member_path.h"

#include "entry/disk_name.h"
#include "output/cp437.h"

namespace quillex {

namespace {

constexpr char16_t REPLACEMENT_CHARACTER = 0xFFFD;

// Takes a single 16-bit unit, so three bytes are the longest output. Example: 0xE9 gives 0xC0 | 3
// = 0xC3, then 0x80 | 0x29 = 0xA9.
void append_utf8(std::string& out, char16_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

char16_t acorn_char(std::uint8_t byte) {
  if (byte >= 0x80 && byte < 0xA0) return REPLACEMENT_CHARACTER;
  return byte;  // ASCII, and Latin-1 from 0xA0 up
}

bool control_byte(std::uint8_t byte) { return byte < 0x20 || byte == 0x7F; }

// One component, already split and checked for "", "." and "..".
std::string disk_component(std::string_view raw, NameCharset charset, bool& replaced) {
  std::string cleaned(raw);
  for (char& c : cleaned) {
    // Works on the stored bytes, so it must run before the conversion below; each hit also turns
    // the final status into adjusted.
    if (control_byte(static_cast<std::uint8_t>(c)) || c == '\\' || c == '/') {
      c = '_';
      replaced = true;
    }
  }
  if (charset == NameCharset::acorn) return name_to_utf8(cleaned, charset);
  // The buffer is made as large as disk_name_room asks for, then cut to the length
  // member_disk_name returns.
  std::string out(disk_name_room(cleaned.size()), '\0');
  out.resize(member_disk_name(cleaned.data(), cleaned.size(), out.data()));
  return out;
}

}  // namespace

std::string name_to_utf8(std::string_view raw, NameCharset charset) {
  std::string out;
  out.reserve(raw.size());
  for (const char c : raw) {
    const auto byte = static_cast<std::uint8_t>(c);
    if (byte < 0x80)
      out += c;
    else
      append_utf8(out, charset == NameCharset::cp437 ? CP437_HIGH[byte - 0x80] : acorn_char(byte));
  }
  return out;
}

SafePathStatus safe_member_path(std::string_view path, std::string_view name, NameCharset charset,
                                std::vector<std::string>& components) {
  std::string_view directories;
  std::string_view leaf = name;
  if (path == name) {
    // The whole path is the leaf, so a '/' inside the name does not split it, and directories
    // stays empty.
    leaf = path;
  } else if (path.size() > name.size() && path.substr(path.size() - name.size()) == name &&
             path[path.size() - name.size() - 1] == '/') {
    // The byte before the name has to be '/': for path "lib/xfoo" and name "foo" it is 'x', so the
    // split falls to the last slash instead and gives "lib" and "xfoo".
    directories = path.substr(0, path.size() - name.size() - 1);
  } else {
    const std::size_t slash = path.rfind('/');
    directories = slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
    leaf = slash == std::string_view::npos ? path : path.substr(slash + 1);
  }
  std::vector<std::string> kept;
  bool adjusted = false;
  auto keep = [&](std::string_view raw) {
    if (raw.empty() || raw == "." || raw == "..") {
      adjusted = true;
      return SafePathStatus::ok;
    }
    std::string component = disk_component(raw, charset, adjusted);
    // Measured after conversion, because one stored byte can grow to three bytes of UTF-8.
    if (component.size() > SAFE_COMPONENT_MAX) return SafePathStatus::too_long;
    kept.push_back(std::move(component));
    // Dropped pieces do not count towards the depth; the 64th kept component passes and the 65th
    // gives too_deep.
    return kept.size() > SAFE_PATH_MAX_DEPTH ? SafePathStatus::too_deep : SafePathStatus::ok;
  };
  // Without this test a bare name would send its empty directory part to keep and be reported as
  // adjusted. For "/etc" the loop does run once on "", which drops the leading slash and marks the
  // path adjusted.
  if (path != leaf) {
    std::size_t from = 0;
    for (;;) {
      const std::size_t end = directories.find('/', from);
      const std::size_t stop = end == std::string_view::npos ? directories.size() : end;
      if (const SafePathStatus s = keep(directories.substr(from, stop - from)); s != SafePathStatus::ok) return s;
      if (end == std::string_view::npos) break;
      from = end + 1;
    }
  }
  // A name that is no name ("", ".", "..") leaves no file, even in a
  // directory: the directory's own name must not stand in for it.
  if (leaf.empty() || leaf == "." || leaf == "..") return SafePathStatus::empty;
  if (const SafePathStatus s = keep(leaf); s != SafePathStatus::ok) return s;
  if (kept.empty()) return SafePathStatus::empty;
  components = std::move(kept);
  return adjusted ? SafePathStatus::adjusted : SafePathStatus::ok;
}

SafePathStatus safe_directory_path(std::string_view path, NameCharset charset, std::vector<std::string>& components) {
  // The components its members get for their directories: those of a
  // member "x" inside it.
  const std::string inside = std::string(path) + "/x";
  std::vector<std::string> kept;
  const SafePathStatus status = safe_member_path(inside, "x", charset, kept);
  if (status != SafePathStatus::ok && status != SafePathStatus::adjusted) return status;
  // Removes the made-up "x", leaving only directories. It counted towards the depth, so 63 kept
  // directories is the most this function accepts.
  kept.pop_back();
  components = std::move(kept);
  return status;
}

}  // namespace quillex
