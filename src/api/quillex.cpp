// The C interface of libquillex over the program's own core. Two ways
// through an archive share one handle record:
// - the catalogue (archive/catalogue.h), read once, lists every member by
//   the offset of its header; qx_extract_at expands one by its record alone
//   (expand_catalogued: one seek, no walk);
// - the 1.0 walk (qx_next, qx_extract) over the header scan of
//   archive/reader.h, as the program walks.
// Each open archive owns its input buffer, work area and output block, so
// archives are independent of each other and nothing is global; handles
// made by qx_dup share the catalogue, which is never changed once read.
//
// Every qx_ function catches whatever the core might throw: no C++
// exception may cross into a C caller.
#include "quillex.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "archive/catalogue.h"
#include "archive/registry.h"
#include "archive/codecs.h"
#include "archive/format.h"
#include "archive/input.h"
#include "archive/password.h"
#include "archive/reader.h"
#include "decode/expand.h"
#include "decode/verified.h"
#include "decode/work_area.h"
#include "entry/disk_name.h"
#include "entry/member_path.h"
#include "entry/member_time.h"
#include "output/output.h"
#include "sys/sys.h"

using namespace quillex;

#ifndef QUILLEX_VERSION
#define QUILLEX_VERSION "unknown"
#endif

namespace {

constexpr std::uint64_t NO_LIMIT = std::numeric_limits<std::uint64_t>::max();

enum class ApiState : std::uint8_t {
  between,   // before the first member, or the last one is expanded
  member,    // qx_next returned a member that is not expanded yet
  skip,      // the member was left part way (stopped, invalid tree): pass over what is left
  finished,  // the end, or an error the archive cannot go past: `final_status` for ever
};

// What a handle has been used for: the walk and the catalogue both move
// the one input buffer, so a handle does one or the other.
enum class ApiMode : std::uint8_t { fresh, walk, catalogue };

// A read catalogue with what the C records point into; shared by the
// handles of qx_dup and never changed after it is made. Counted by hand
// rather than by std::shared_ptr, whose type information would be exported
// from the static library under std:: names.
struct SharedCatalogue {
  std::atomic<unsigned> refs{1};
  Catalogue catalogue;
  int status = QX_OK;                                    // of qx_member_count
  std::vector<std::pair<std::uint64_t, std::size_t>> by_offset;  // header offset -> index, sorted
};

// The caller's callback behind the byte limit: hands out at most `left`
// bytes, then stops the member.
struct LimitedWrite {
  qx_write_fn write = nullptr;  // null: the member is only tested
  void* user = nullptr;
  std::uint64_t left = NO_LIMIT;
  bool over = false;
};

int limited_write(void* user, const void* data, std::size_t size) {
  auto* w = static_cast<LimitedWrite*>(user);
  std::size_t given = size;
  if (size > w->left) {
    given = static_cast<std::size_t>(w->left);
    w->over = true;
  }
  w->left -= given;
  if (w->write && given > 0 && w->write(w->user, data, given) != 0) return 1;
  return w->over ? 1 : 0;
}

}  // namespace

struct qx_archive {
  InputBuffer in;
  ArchiveCursor cursor;
  ArcEntryHeader header;
  OutputBuffer out;
  WorkArea work;
  std::uint8_t block[LARGEST_THRESHOLD + OUTPUT_SLACK];
  PasswordKeys password;               // archive/password.h: the key depends on the format
  // The source, kept so that qx_dup can open it again.
  const std::uint8_t* memory = nullptr;
  std::size_t memory_size = 0;
  OwnedFd file;                        // the file of qx_open_file, closed with the handle
  std::uint64_t max_member_bytes = NO_LIMIT;
  std::uint32_t max_members = CatalogueLimits{}.max_members;
  ApiMode mode = ApiMode::fresh;
  ApiState state = ApiState::between;
  int final_status = QX_OK;
  SharedCatalogue* shared = nullptr;   // read once, then shared (qx_dup); released by qx_close
  std::int64_t stray_header = -1;      // of the last qx_extract_at
  qx_extract_info last{};              // the last qx_extract_at; struct_size 0 before the first
  std::string last_message;            // what last.message points into
};

namespace {

// Takes a password in both of its forms (archive/password.h); null or
// empty for none.
int set_password(qx_archive* a, const char* password) {
  if (password && std::strlen(password) > static_cast<std::size_t>(PASSWORD_MAX)) return QX_ERR_ARG;
  prepare_password_keys(password, a->password);
  return QX_OK;
}

// Makes an archive record with the program's start state: the work area's
// string tables zeroed (damaged data may read entries no member wrote).
int make_archive(const char* password, qx_archive** out) {
  if (password && std::strlen(password) > static_cast<std::size_t>(PASSWORD_MAX)) return QX_ERR_ARG;
  qx_archive* a = new (std::nothrow) qx_archive;
  if (!a) return QX_ERR_NOMEM;
  std::memset(&a->work, 0, WORK_STRING_TABLES_END);
  attach_output_block(a->out, a->block, LARGEST_THRESHOLD);
  set_password(a, password);
  *out = a;
  return QX_OK;
}

void attach_handle(qx_archive* a, int handle) {
  a->file = OwnedFd(handle);
  input_attach_handle(a->in, handle);
}

int attach_file(qx_archive* a, const char* path) {
  int handle;
  if (sys_open_read(path, handle) != 0) return QX_ERR_IO;
  attach_handle(a, handle);
  return QX_OK;
}

void attach_memory(qx_archive* a, const void* data, std::size_t size) {
  a->memory = static_cast<const std::uint8_t*>(data);
  a->memory_size = size;
  input_attach_memory(a->in, a->memory, size);
}

std::int64_t local_seconds(std::uint16_t date, std::uint16_t time) {
  std::int64_t seconds = 0;
  return sys_packed_time_to_epoch(date, time, seconds) == 0 ? seconds : 0;
}

void fill_entry(const ArcEntryHeader& h, qx_entry& e) {
  std::memcpy(e.name, h.name, sizeof e.name);
  e.name[sizeof e.name - 1] = 0;
  e.method = h.method;
  e.compressed_size = h.compressed_size;
  e.original_size = h.expanded_size;
  e.dos_date = h.date;
  e.dos_time = h.time;
  e.crc = h.crc;
  e.mtime = local_seconds(h.date, h.time);
  e.method_name = method_name(h.method);
}

int finish(qx_archive* a, int status) {
  a->state = ApiState::finished;
  a->final_status = status;
  return status;
}

int trap_exception() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return QX_ERR_NOMEM;
  } catch (...) {
    return QX_ERR_IO;
  }
}

// Points the output at the caller's callback behind the byte limit.
void attach_limited_sink(qx_archive* a, LimitedWrite& limited) {
  Sink& sink = a->out.sink;
  sink = Sink{};
  sink.kind = SinkKind::callback;
  sink.write_fn = limited_write;
  sink.user = &limited;
}

// --- the walk ---------------------------------------------------------------

int next_entry(qx_archive* a, qx_entry* entry) {
  switch (a->state) {
    case ApiState::finished:
      return a->final_status;
    case ApiState::member:
    case ApiState::skip:
      // Only a source that cannot seek (a pipe, a FIFO) fails here: it
      // would have to go back.
      if (!skip_entry_data(a->in, a->cursor)) return finish(a, QX_ERR_IO);
      break;
    case ApiState::between:
      break;
  }
  a->state = ApiState::between;
  switch (read_next_header(a->in, a->cursor, a->header)) {
    case HeaderStatus::member:
      fill_entry(a->header, *entry);
      a->state = ApiState::member;
      return QX_OK;
    case HeaderStatus::end_marker:
      return finish(a, QX_END);
    case HeaderStatus::no_end_marker:
    case HeaderStatus::cut_header:
      break;
  }
  return finish(a, QX_ERR_DATA);
}

int extract_entry(qx_archive* a, qx_write_fn write, void* user) {
  if (a->state != ApiState::member) return QX_ERR_ARG;
  const ArcEntryHeader& h = a->header;
  if (h.expanded_size > a->max_member_bytes) {
    a->state = ApiState::skip;
    return QX_ERR_LIMIT;
  }
  LimitedWrite limited{write, user, a->max_member_bytes};
  attach_limited_sink(a, limited);
  a->state = ApiState::between;
  // The walk reads classic ARC headers: the password upper-cased.
  const DecodeStatus status = expand_member(a->in, a->out, a->work, h.method, h.compressed_size,
                                            a->password.set ? a->password.upper : nullptr);
  switch (status) {
    case DecodeStatus::done:
      return a->out.member_crc == h.crc ? QX_OK : QX_ERR_CRC;
    case DecodeStatus::unknown_method:
      a->state = ApiState::skip;
      return QX_ERR_METHOD;
    case DecodeStatus::bad_tree:
    case DecodeStatus::bad_width:
    case DecodeStatus::bad_data:
    case DecodeStatus::cut_short:
    case DecodeStatus::too_long:
      a->state = ApiState::skip;
      return QX_ERR_DATA;
    case DecodeStatus::sink_stopped:
      a->state = ApiState::skip;
      return limited.over ? QX_ERR_LIMIT : QX_ERR_STOPPED;
    case DecodeStatus::cannot_seek:  // expand_member never gives it
      finish(a, QX_ERR_IO);
      return QX_ERR_IO;
    case DecodeStatus::cut_tree:
      finish(a, QX_ERR_DATA);
      return QX_ERR_DATA;
    case DecodeStatus::table_overflow:
      finish(a, QX_ERR_TABLE);
      return QX_ERR_TABLE;
  }
  return QX_ERR_DATA;
}

// --- the catalogue ----------------------------------------------------------

int catalogue_status(CatalogueStatus status) {
  switch (status) {
    case CatalogueStatus::ok: return QX_OK;
    case CatalogueStatus::damaged: return QX_ERR_DATA;
    case CatalogueStatus::not_an_archive:
    case CatalogueStatus::not_ours: return QX_ERR_FORMAT;
    case CatalogueStatus::too_many: return QX_ERR_LIMIT;
    case CatalogueStatus::cannot_seek: return QX_ERR_IO;
  }
  return QX_ERR_DATA;
}

int problem_number(CatalogueProblem problem) {
  switch (problem) {
    case CatalogueProblem::none: return QX_PROBLEM_NONE;
    case CatalogueProblem::no_end_marker: return QX_PROBLEM_NO_END_MARKER;
    case CatalogueProblem::cut_header: return QX_PROBLEM_CUT_HEADER;
    case CatalogueProblem::data_past_end: return QX_PROBLEM_DATA_PAST_END;
    case CatalogueProblem::bad_header: return QX_PROBLEM_BAD_HEADER;
    case CatalogueProblem::bad_catalogue: return QX_PROBLEM_BAD_CATALOGUE;
    case CatalogueProblem::unknown_entry: return QX_PROBLEM_UNKNOWN_ENTRY;
    case CatalogueProblem::too_deep: return QX_PROBLEM_TOO_DEEP;
    case CatalogueProblem::too_many_members: return QX_PROBLEM_TOO_MANY_MEMBERS;
    case CatalogueProblem::overlapping_data:
    case CatalogueProblem::missed_members: return QX_PROBLEM_OTHER;
  }
  return QX_PROBLEM_OTHER;
}

// Reads the catalogue on first use; QX_OK when the handle has one (whatever
// its status), QX_ERR_ARG when the handle walks.
int need_catalogue(qx_archive* a) {
  if (a->shared) return QX_OK;
  if (a->mode == ApiMode::walk) return QX_ERR_ARG;
  a->mode = ApiMode::catalogue;
  std::unique_ptr<SharedCatalogue> made(new SharedCatalogue);
  // A catalogue needs a source that seeks (not a pipe or a FIFO).
  if (input_seek(a->in, 0, SeekOrigin::end) != 0) return QX_ERR_IO;
  const std::uint64_t size = a->in.source_pos;
  if (input_seek(a->in, 0, SeekOrigin::start) != 0) return QX_ERR_IO;
  empty_input(a->in);
  CatalogueLimits limits;
  limits.max_members = a->max_members;
  made->status = catalogue_status(read_catalogue(a->in, size, made->catalogue, limits));
  const std::vector<MemberInfo>& members = made->catalogue.members;
  made->by_offset.reserve(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) made->by_offset.emplace_back(members[i].header_offset, i);
  std::sort(made->by_offset.begin(), made->by_offset.end());
  a->shared = made.release();
  return QX_OK;
}

const MemberInfo* member_at_offset(const SharedCatalogue& s, std::uint64_t offset) {
  auto it = std::lower_bound(s.by_offset.begin(), s.by_offset.end(), std::make_pair(offset, std::size_t{0}));
  if (it == s.by_offset.end() || it->first != offset) return nullptr;
  return &s.catalogue.members[it->second];
}

// Copies the first struct_size bytes of a full record to the caller's,
// which then says how much it holds.
template <typename Record>
int give_record(const Record& full, Record* to) {
  if (!to || to->struct_size < sizeof(std::size_t)) return QX_ERR_ARG;
  const std::size_t n = std::min(to->struct_size, sizeof(Record));
  std::memcpy(static_cast<void*>(to), &full, n);
  to->struct_size = n;
  return QX_OK;
}

void fill_member(const MemberInfo& m, qx_member& e) {
  e.struct_size = sizeof e;
  e.header_offset = m.header_offset;
  e.data_offset = m.data_offset;
  e.compressed_size = m.compressed_size;
  e.original_size = m.original_size;
  e.method = m.method;
  e.flags = (m.is_directory ? QX_MEMBER_DIRECTORY : 0u) | (m.has_crc ? QX_MEMBER_HAS_CRC : 0u) |
            (m.has_dos_time ? QX_MEMBER_DOS_TIME : 0u) | (m.has_riscos ? QX_MEMBER_RISCOS : 0u) |
            (!m.is_directory && codec_expandable(m.codec) ? QX_MEMBER_EXPANDABLE : 0u);
  e.dos_date = m.dos_date;
  e.dos_time = m.dos_time;
  e.crc = m.crc;
  e.mtime = member_time(m).seconds;
  e.method_name = m.is_directory ? "Directory" : codec_name(m.codec);
  e.name = m.name.c_str();
  e.name_size = m.name.size();
  e.path = m.path.c_str();
  e.path_size = m.path.size();
  e.comment = m.comment.c_str();
  e.comment_size = m.comment.size();
  e.riscos_load = m.riscos.load;
  e.riscos_exec = m.riscos.exec;
  e.riscos_attributes = m.riscos.attributes;
  e.riscos_filetype = m.riscos.filetype;
  e.long_name = m.long_name.c_str();
  e.long_name_size = m.long_name.size();
}

// The program's extracting walk reads its next header from where the
// decoder stopped, not from the member's end. When the member's data ended
// early, looks through its unused bytes as that walk would (from the bytes
// already in the buffer, then raw) and returns the offset of a marker
// followed by a method byte, if one starts before member_end; -1 otherwise.
std::int64_t stray_header_offset(InputBuffer& in, std::uint64_t member_end) {
  std::uint64_t marker_at = 0;
  if (next_header_method(in, marker_at, member_end) == INPUT_END) return -1;
  return marker_at < member_end ? static_cast<std::int64_t>(marker_at) : -1;
}

// Counts the bytes handed on, for qx_last_extract.
struct CountedWrite {
  LimitedWrite limited;
  std::uint64_t bytes = 0;
};

int counted_write(void* user, const void* data, std::size_t size) {
  auto* w = static_cast<CountedWrite*>(user);
  const std::uint64_t left = w->limited.left;
  const int stop = limited_write(&w->limited, data, size);
  w->bytes += left - w->limited.left;
  return stop;
}

int expand_at(qx_archive* a, const MemberInfo& m, CountedWrite& counted, VerifiedExpansion& done) {
  if (m.is_directory) return QX_OK;
  if (m.original_size > a->max_member_bytes) return QX_ERR_LIMIT;
  Sink& sink = a->out.sink;
  sink = Sink{};
  sink.kind = SinkKind::callback;
  sink.write_fn = counted_write;
  sink.user = &counted;
  // Method 10's two dialects are told apart by the CRC (decode/verified.h).
  done = expand_verified(a->in, a->out, a->work, m, password_key(a->password, a->shared->catalogue.format));
  const LimitedWrite& limited = counted.limited;
  switch (done.status) {
    case DecodeStatus::done:
      a->stray_header = stray_header_offset(a->in, m.data_offset + m.compressed_size);
      // The member's verdict (decode/verified.h): its check, and its length
      // against the header's.
      switch (done.verdict) {
        case MemberVerdict::ok:
        case MemberVerdict::ok_cut: return QX_OK;
        case MemberVerdict::short_length: return QX_ERR_SHORT;
        case MemberVerdict::check_failed:
        case MemberVerdict::decode_failed:  // not with a finished decode
        case MemberVerdict::write_failed: return QX_ERR_CRC;
      }
      return QX_ERR_CRC;
    case DecodeStatus::unknown_method: return QX_ERR_METHOD;
    case DecodeStatus::bad_tree:
    case DecodeStatus::cut_tree:
    case DecodeStatus::bad_width:
    case DecodeStatus::bad_data:
    case DecodeStatus::cut_short:
    case DecodeStatus::too_long: return QX_ERR_DATA;
    case DecodeStatus::table_overflow: return QX_ERR_TABLE;
    case DecodeStatus::sink_stopped: return limited.over ? QX_ERR_LIMIT : QX_ERR_STOPPED;
    case DecodeStatus::cannot_seek: return QX_ERR_IO;
  }
  return QX_ERR_DATA;
}

int extract_at(qx_archive* a, std::uint64_t offset, qx_write_fn write, void* user) {
  if (int status = need_catalogue(a)) return status;
  a->stray_header = -1;
  const MemberInfo* m = member_at_offset(*a->shared, offset);
  if (!m) return QX_ERR_ARG;
  CountedWrite counted{LimitedWrite{write, user, a->max_member_bytes}};
  VerifiedExpansion done;
  done.codec = m->codec;
  const int status = expand_at(a, *m, counted, done);
  qx_extract_info& last = a->last;
  last = qx_extract_info{};
  last.struct_size = sizeof last;
  last.status = status;
  last.header_offset = m->header_offset;
  last.bytes = counted.bytes;
  last.method_name = m->is_directory ? "Directory" : codec_name(done.codec);
  last.other_dialect = done.other_dialect ? 1 : 0;
  last.stray_header = a->stray_header;
  last.cut = done.cut ? 1 : 0;
  // The member's verdict in the command line's words; the caller's own stop
  // and limit (and what never reached the decoder) in the library's.
  const bool verdict = !m->is_directory && status != QX_ERR_STOPPED && status != QX_ERR_LIMIT;
  a->last_message = verdict ? status_text(done, *m) : std::string();
  if (a->last_message.empty() && status != QX_OK) a->last_message = qx_strerror(status);
  last.message = a->last_message.c_str();
  return status;
}

int dup_archive(qx_archive* a, qx_archive** out) {
  qx_archive* b = nullptr;
  if (int status = make_archive(nullptr, &b)) return status;
  b->password = a->password;
  if (a->file.fd >= 0) {
    // The very file a has open, not whatever its path names now.
    int handle = -1;
    if (sys_reopen_read(a->file.fd, handle) != 0) {
      delete b;
      return QX_ERR_IO;
    }
    attach_handle(b, handle);
  } else {
    attach_memory(b, a->memory, a->memory_size);
  }
  b->max_member_bytes = a->max_member_bytes;
  b->max_members = a->max_members;
  if (a->shared) {
    a->shared->refs.fetch_add(1, std::memory_order_relaxed);
    b->shared = a->shared;
    b->mode = ApiMode::catalogue;
  }
  *out = b;
  return QX_OK;
}

}  // namespace

extern "C" {

const char* qx_version(void) { return QUILLEX_VERSION; }

unsigned qx_version_number(void) { return QX_VERSION_NUMBER; }

int qx_version_compatible(unsigned header_version) {
  return header_version / 10000 == QX_VERSION_MAJOR && header_version / 100 <= QX_VERSION_NUMBER / 100;
}

int qx_open_file(const char* path, const char* password, qx_archive** out) {
  try {
    if (!out) return QX_ERR_ARG;
    *out = nullptr;
    if (!path) return QX_ERR_ARG;
    qx_archive* a = nullptr;
    if (int status = make_archive(password, &a)) return status;
    if (int status = attach_file(a, path)) {
      delete a;
      return status;
    }
    *out = a;
    return QX_OK;
  } catch (...) {
    return trap_exception();
  }
}

int qx_open_memory(const void* data, size_t size, const char* password, qx_archive** out) {
  try {
    if (!out) return QX_ERR_ARG;
    *out = nullptr;
    if (!data && size != 0) return QX_ERR_ARG;
    qx_archive* a = nullptr;
    if (int status = make_archive(password, &a)) return status;
    attach_memory(a, data, size);
    *out = a;
    return QX_OK;
  } catch (...) {
    return trap_exception();
  }
}

int qx_dup(qx_archive* a, qx_archive** out) {
  if (!out) return QX_ERR_ARG;
  *out = nullptr;
  if (!a) return QX_ERR_ARG;
  try {
    return dup_archive(a, out);
  } catch (...) {
    return trap_exception();
  }
}

int qx_set_password(qx_archive* a, const char* password) {
  if (!a) return QX_ERR_ARG;
  return set_password(a, password);
}

int qx_set_limit(qx_archive* a, int which, uint64_t value) {
  if (!a) return QX_ERR_ARG;
  switch (which) {
    case QX_LIMIT_MEMBER_BYTES:
      a->max_member_bytes = value;
      return QX_OK;
    case QX_LIMIT_MEMBERS:
      if (a->shared) return QX_ERR_ARG;
      a->max_members = value > std::numeric_limits<std::uint32_t>::max()
                           ? std::numeric_limits<std::uint32_t>::max()
                           : static_cast<std::uint32_t>(value);
      return QX_OK;
    default:
      return QX_ERR_ARG;
  }
}

int qx_member_count(qx_archive* a, size_t* count) {
  if (!a || !count) return QX_ERR_ARG;
  *count = 0;
  try {
    if (int status = need_catalogue(a)) return status;
    *count = a->shared->catalogue.members.size();
    return a->shared->status;
  } catch (...) {
    return trap_exception();
  }
}

int qx_member_info(qx_archive* a, size_t index, qx_member* info) {
  if (!a || !info) return QX_ERR_ARG;
  try {
    if (int status = need_catalogue(a)) return status;
    const std::vector<MemberInfo>& members = a->shared->catalogue.members;
    if (index >= members.size()) return QX_ERR_ARG;
    qx_member full{};
    fill_member(members[index], full);
    return give_record(full, info);
  } catch (...) {
    return trap_exception();
  }
}

int qx_get_archive_info(qx_archive* a, qx_archive_info* info) {
  if (!a || !info) return QX_ERR_ARG;
  try {
    if (int status = need_catalogue(a)) return status;
    const Catalogue& c = a->shared->catalogue;
    qx_archive_info full{};
    full.struct_size = sizeof full;
    full.format = archive_format_name(c.format);
    full.archive_offset = c.archive_offset;
    full.damaged_stretches = c.damaged_stretches;
    full.comment = c.comment.c_str();
    full.comment_size = c.comment.size();
    full.status = c.status == CatalogueStatus::damaged ? QX_WARN_DAMAGED : catalogue_status(c.status);
    full.problem = problem_number(c.problem);
    full.problem_text = status_text(c.problem);  // the words of the command line's messages and JSON
    full.problem_offset = c.problem_offset;
    return give_record(full, info);
  } catch (...) {
    return trap_exception();
  }
}

int qx_find_member(qx_archive* a, uint64_t header_offset, size_t* index) {
  if (!a || !index) return QX_ERR_ARG;
  try {
    if (int status = need_catalogue(a)) return status;
    const MemberInfo* m = member_at_offset(*a->shared, header_offset);
    if (!m) return QX_ERR_ARG;
    *index = static_cast<std::size_t>(m - a->shared->catalogue.members.data());
    return QX_OK;
  } catch (...) {
    return trap_exception();
  }
}

int qx_extract_at(qx_archive* a, uint64_t header_offset, qx_write_fn write, void* user) {
  if (!a) return QX_ERR_ARG;
  try {
    return extract_at(a, header_offset, write, user);
  } catch (...) {
    return trap_exception();
  }
}

int64_t qx_stray_header(const qx_archive* a) { return a ? a->stray_header : -1; }

int qx_next(qx_archive* a, qx_entry* entry) {
  if (!a || !entry) return QX_ERR_ARG;
  if (a->mode == ApiMode::catalogue) return QX_ERR_ARG;
  a->mode = ApiMode::walk;
  try {
    return next_entry(a, entry);
  } catch (...) {
    return finish(a, trap_exception());
  }
}

int qx_extract(qx_archive* a, qx_write_fn write, void* user) {
  if (!a) return QX_ERR_ARG;
  try {
    return extract_entry(a, write, user);
  } catch (...) {
    return finish(a, trap_exception());
  }
}

int qx_identify(qx_archive* a, const char** kind) {
  if (kind) *kind = "";
  if (!a) return QX_ERR_ARG;
  if (a->mode == ApiMode::walk) return QX_ERR_ARG;
  if (input_seek(a->in, 0, SeekOrigin::end) != 0) return QX_ERR_IO;
  const std::uint64_t size = a->in.source_pos;
  if (input_seek(a->in, 0, SeekOrigin::start) != 0) return QX_ERR_IO;
  empty_input(a->in);
  const Identification id = identify_input(a->in, size);
  empty_input(a->in);
  if (input_seek(a->in, 0, SeekOrigin::start) != 0) return QX_ERR_IO;
  if (kind) *kind = id.key;
  switch (id.kind) {
    case ContentKind::archive: return QX_CONTENT_ARCHIVE;
    case ContentKind::single_file: return QX_CONTENT_FILE;
    case ContentKind::not_ours: return QX_CONTENT_NOT_OURS;
    case ContentKind::none: break;
  }
  return QX_CONTENT_NONE;
}

unsigned qx_damage_count(const qx_archive* a) {
  if (!a) return 0;
  return a->shared ? a->shared->catalogue.damaged_stretches : a->cursor.damaged_stretches;
}

int qx_last_extract(const qx_archive* a, qx_extract_info* info) {
  if (!a || a->last.struct_size == 0) return QX_ERR_ARG;
  return give_record(a->last, info);
}

int qx_member_path(qx_archive* a, size_t index, char* out, size_t size, size_t* length) {
  if (!a || (!out && size != 0)) return QX_ERR_ARG;
  if (length) *length = 0;
  try {
    if (int status = need_catalogue(a)) return status;
    const std::vector<MemberInfo>& members = a->shared->catalogue.members;
    if (index >= members.size()) return QX_ERR_ARG;
    const MemberInfo& m = members[index];
    std::vector<std::string> components;
    const SafePathStatus safe = safe_member_path(m.path, m.name, member_charset(m), components);
    if (safe != SafePathStatus::ok && safe != SafePathStatus::adjusted) return QX_ERR_NAME;
    std::string joined;
    for (const std::string& c : components) {
      if (!joined.empty()) joined += '/';
      joined += c;
    }
    if (length) *length = joined.size();
    if (out && joined.size() < size) std::memcpy(out, joined.c_str(), joined.size() + 1);
    return safe == SafePathStatus::ok ? QX_OK : QX_WARN_ADJUSTED;
  } catch (...) {
    return trap_exception();
  }
}

int qx_member_time(qx_archive* a, size_t index, qx_time* t) {
  if (!a || !t) return QX_ERR_ARG;
  try {
    if (int status = need_catalogue(a)) return status;
    const std::vector<MemberInfo>& members = a->shared->catalogue.members;
    if (index >= members.size()) return QX_ERR_ARG;
    const MemberTime time = member_time(members[index]);
    qx_time full{};
    full.struct_size = sizeof full;
    full.source = time.source == MemberTimeSource::riscos ? QX_TIME_RISCOS
                  : time.source == MemberTimeSource::dos  ? QX_TIME_DOS
                                                          : QX_TIME_NONE;
    full.seconds = time.seconds;
    full.centiseconds = time.centiseconds;
    full.year = static_cast<int>(time.year);
    full.month = static_cast<int>(time.month);
    full.day = static_cast<int>(time.day);
    full.hour = static_cast<int>(time.hour);
    full.minute = static_cast<int>(time.minute);
    full.second = static_cast<int>(time.second);
    return give_record(full, t);
  } catch (...) {
    return trap_exception();
  }
}

void qx_close(qx_archive* a) {
  if (!a) return;
  if (a->shared && a->shared->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete a->shared;
  delete a;
}

size_t qx_disk_name(const char* name, char* out, size_t size) {
  if (!name) return 0;
  const std::size_t length = strnlen(name, NAME_FIELD_SIZE - 1);
  char disk[disk_name_room(NAME_FIELD_SIZE - 1)];
  const std::size_t disk_length = member_disk_name(name, length, disk);
  if (out && disk_length < size) std::memcpy(out, disk, disk_length + 1);
  return disk_length;
}

const char* qx_strerror(int status) {
  switch (status) {
    case QX_OK: return "no error";
    case QX_END: return "end of archive";
    case QX_ERR_CRC: return "CRC check failed";
    case QX_ERR_METHOD: return "unknown compression method";
    case QX_ERR_DATA: return "error in archive";
    case QX_ERR_TABLE: return "internal table overflow";
    case QX_ERR_IO: return "cannot open or read the archive";
    case QX_ERR_NOMEM: return "out of memory";
    case QX_ERR_ARG: return "invalid argument or call out of order";
    case QX_ERR_STOPPED: return "stopped by the write callback";
    case QX_ERR_LIMIT: return "a limit set by the caller was reached";
    case QX_ERR_FORMAT: return "not an archive";
    case QX_ERR_NAME: return "no safe path is left of the member's name";
    case QX_ERR_SHORT: return "the member expanded to fewer bytes than its header says";
    case QX_WARN_DAMAGED: return "the archive is damaged; the members listed are usable";
    case QX_WARN_ADJUSTED: return "the path was made safe";
    default: return "unknown status";
  }
}

}  // extern "C"
