// The browser's way into the core: an archive held in the module's memory,
// its catalogue read once, its members expanded one at a time by index, and
// everything the page shows given as the long-option command line's JSON
// lines and texts (run/json_out.h), so the page and the program agree field
// for field. Built by scripts/web.sh with em++ from the same src/ files as
// the library; nothing here decodes.
//
// Every qxw_ function is called from JavaScript (web/engine.js) with
// pointers into the module's memory. Strings handed back stay valid until
// the next call on the same archive.
#include <emscripten/emscripten.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "archive/catalogue.h"
#include "archive/codecs.h"
#include "archive/input.h"
#include "archive/password.h"
#include "decode/verified.h"
#include "decode/work_area.h"
#include "entry/member_path.h"
#include "output/output.h"
#include "run/json_out.h"

using namespace quillex;

namespace {

// The most one member may expand to in the page: a wasm32 heap holds 2 GiB
// at most, and a damaged member must not take it all.
constexpr std::size_t MEMBER_BYTES_MAX = std::size_t{1} << 30;
// Room set aside before a member expands, at most: its header's size may be
// damaged, and the bytes grow the buffer as they come anyway.
constexpr std::size_t RESERVE_MAX = std::size_t{16} << 20;

// Progress while a member expands: the bytes so far, once per output block.
EM_JS(void, report_expanded, (double bytes), {
  if (Module["onExpanded"]) Module["onExpanded"](bytes);
});

}  // namespace

struct WebArchive {
  std::uint8_t* bytes = nullptr;  // the archive, malloc'd by the caller and owned from qxw_open on
  std::size_t size = 0;
  InputBuffer in;
  OutputBuffer out;
  WorkArea work;
  std::uint8_t block[LARGEST_THRESHOLD + OUTPUT_SLACK];
  PasswordKeys password;            // the key depends on the format (password_key)
  Catalogue catalogue;
  std::string text;                 // the last string handed out
  std::vector<std::uint8_t> result; // the last member expanded
  bool result_too_large = false;
  std::uint64_t counted = 0;        // the bytes of the last member tested
};

namespace {

int collect(void* user, const void* data, std::size_t size) {
  auto* a = static_cast<WebArchive*>(user);
  if (a->result.size() + size > MEMBER_BYTES_MAX) {
    a->result_too_large = true;
    return 1;
  }
  const auto* p = static_cast<const std::uint8_t*>(data);
  a->result.insert(a->result.end(), p, p + size);
  report_expanded(static_cast<double>(a->result.size()));
  return 0;
}

// Testing: the bytes are only counted.
int count(void* user, const void*, std::size_t size) {
  auto* a = static_cast<WebArchive*>(user);
  a->counted += size;
  report_expanded(static_cast<double>(a->counted));
  return 0;
}

}  // namespace

extern "C" {

// Opens the `size` bytes at `bytes` (from malloc; freed by qxw_close, even
// when this fails) and reads the catalogue. `password` may be empty.
// Returns null only when memory runs out.
EMSCRIPTEN_KEEPALIVE WebArchive* qxw_open(std::uint8_t* bytes, std::size_t size, const char* password) {
  auto* a = new (std::nothrow) WebArchive;
  if (!a) {
    std::free(bytes);
    return nullptr;
  }
  a->bytes = bytes;
  a->size = size;
  // The program's start state: string tables zeroed (damaged data may read
  // entries no member wrote).
  std::memset(&a->work, 0, WORK_STRING_TABLES_END);
  attach_output_block(a->out, a->block, LARGEST_THRESHOLD);
  if (password && std::strlen(password) <= static_cast<std::size_t>(PASSWORD_MAX))
    prepare_password_keys(password, a->password);
  input_attach_memory(a->in, bytes, size);
  read_catalogue(a->in, size, a->catalogue);
  return a;
}

EMSCRIPTEN_KEEPALIVE void qxw_close(WebArchive* a) {
  if (!a) return;
  std::free(a->bytes);
  delete a;
}

// The listing as JSON lines: the archive's line (mode "list"), then one
// line per member, as `quillex --list --json` writes them for `name`.
EMSCRIPTEN_KEEPALIVE const char* qxw_listing(WebArchive* a, const char* name) {
  ArchiveSummary summary;
  summary.archive = name;
  summary.catalogue = &a->catalogue;
  summary.selected = a->catalogue.members.size();
  summary.error = catalogue_text(a->catalogue);
  a->text = archive_json_line(summary, "list");
  for (std::size_t i = 0; i < a->catalogue.members.size(); ++i)
    a->text += member_json_line(name, i, a->catalogue.members[i], nullptr);
  return a->text.c_str();
}

// Expands member `index` and returns the error text: "" when its bytes are
// whole and pass their check. With `keep`, the bytes are the result
// (qxw_result, qxw_result_size); without, only their number is
// (qxw_result_size).
EMSCRIPTEN_KEEPALIVE const char* qxw_expand(WebArchive* a, std::size_t index, int keep) {
  a->result.clear();
  a->result.shrink_to_fit();
  a->result_too_large = false;
  a->counted = 0;
  if (index >= a->catalogue.members.size()) return "no such member";
  const MemberInfo& m = a->catalogue.members[index];
  if (m.is_directory) return "";
  if (keep) a->result.reserve(std::min<std::size_t>(m.original_size, RESERVE_MAX));
  a->out.sink = Sink{};
  a->out.sink.kind = SinkKind::callback;
  a->out.sink.write_fn = keep ? collect : count;
  a->out.sink.user = a;
  const VerifiedExpansion done =
      expand_verified(a->in, a->out, a->work, m, password_key(a->password, a->catalogue.format));
  if (a->result_too_large) return "too large to expand in the browser";
  if (verdict_ok(done.verdict)) return "";
  a->text = status_text(done, m);
  return a->text.c_str();
}

EMSCRIPTEN_KEEPALIVE const std::uint8_t* qxw_result(WebArchive* a) { return a->result.data(); }
EMSCRIPTEN_KEEPALIVE double qxw_result_size(WebArchive* a) {
  return static_cast<double>(a->result.empty() ? a->counted : a->result.size());
}

// The path under which the command line extracts member `index`: its safe
// components joined with '/', or "" when no safe name is left of it.
EMSCRIPTEN_KEEPALIVE const char* qxw_safe_path(WebArchive* a, std::size_t index) {
  a->text.clear();
  if (index >= a->catalogue.members.size()) return "";
  const MemberInfo& m = a->catalogue.members[index];
  std::vector<std::string> components;
  const SafePathStatus status = safe_member_path(m.path, m.name, member_charset(m), components);
  if (status != SafePathStatus::ok && status != SafePathStatus::adjusted) return "";
  for (const std::string& c : components) {
    if (!a->text.empty()) a->text += '/';
    a->text += c;
  }
  return a->text.c_str();
}

// The bytes as text of their code page (code page 437, or Latin-1 with
// Acorn's additions when `acorn`), as member names are shown: UTF-8 in a
// buffer from malloc that the caller frees, its length in *text_size.
EMSCRIPTEN_KEEPALIVE char* qxw_text(const std::uint8_t* bytes, std::size_t size, int acorn, std::size_t* text_size) {
  const std::string text = name_to_utf8({reinterpret_cast<const char*>(bytes), size},
                                        acorn ? NameCharset::acorn : NameCharset::cp437);
  auto* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (!out) return nullptr;
  std::memcpy(out, text.data(), text.size());
  *text_size = text.size();
  return out;
}

}  // extern "C"
