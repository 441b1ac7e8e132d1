// The C interface of libquillex over the program's own core: the header
// scan of archive/reader.h, expand_member of decode/expand.h and a callback
// sink. Each open archive owns its input buffer, work area and output block,
// so archives are independent of each other and nothing is global.
//
// Nothing below throws: the decoders return statuses, the archive record
// is allocated without exceptions, and a sink that stops is a status too.
// So no C++ exception can cross into a C caller.
#include "quillex.h"

#include <cstring>
#include <new>

#include "archive/format.h"
#include "archive/input.h"
#include "archive/password.h"
#include "archive/reader.h"
#include "decode/expand.h"
#include "decode/work_area.h"
#include "entry/disk_name.h"
#include "output/output.h"
#include "sys/sys.h"

using namespace quillex;

#ifndef QUILLEX_VERSION
#define QUILLEX_VERSION "unknown"
#endif

namespace {

enum class ApiState : std::uint8_t {
  between,   // before the first member, or the last one is expanded
  member,    // qx_next returned a member that is not expanded yet
  skip,      // the member was left part way (stopped, invalid tree): pass over what is left
  finished,  // the end, or an error the archive cannot go past: `final_status` for ever
};

}  // namespace

struct qx_archive {
  InputBuffer in;
  ArchiveCursor cursor;
  ArcEntryHeader header;
  OutputBuffer out;
  WorkArea work;
  std::uint8_t block[LARGEST_THRESHOLD + OUTPUT_SLACK];
  char password[PASSWORD_MAX + 1] = {};
  bool has_password = false;
  int handle = -1;  // the file of qx_open_file, closed by qx_close
  ApiState state = ApiState::between;
  int final_status = QX_OK;
};

namespace {

// Makes an archive record with the program's start state: the work area's
// string tables zeroed (damaged data may read entries no member wrote).
int make_archive(const char* password, qx_archive** out) {
  std::size_t length = 0;
  if (password) {
    length = std::strlen(password);
    if (length > static_cast<std::size_t>(PASSWORD_MAX)) return QX_ERR_ARG;
  }
  qx_archive* a = new (std::nothrow) qx_archive;
  if (!a) return QX_ERR_NOMEM;
  std::memset(&a->work, 0, WORK_STRING_TABLES_END);
  attach_output_block(a->out, a->block, LARGEST_THRESHOLD);
  if (length > 0) {
    prepare_password(password, a->password);
    a->has_password = true;
  }
  *out = a;
  return QX_OK;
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
  std::int64_t seconds = 0;
  e.mtime = sys_packed_time_to_epoch(h.date, h.time, seconds) == 0 ? seconds : 0;
  e.method_name = method_name(h.method);
}

int finish(qx_archive* a, int status) {
  a->state = ApiState::finished;
  a->final_status = status;
  return status;
}

int open_file(const char* path, const char* password, qx_archive** out) {
  if (!out) return QX_ERR_ARG;
  *out = nullptr;
  if (!path) return QX_ERR_ARG;
  qx_archive* a = nullptr;
  if (int status = make_archive(password, &a)) return status;
  int handle;
  if (sys_open_read(path, handle) != 0) {
    delete a;
    return QX_ERR_IO;
  }
  a->handle = handle;
  input_attach_handle(a->in, handle);
  *out = a;
  return QX_OK;
}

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
  Sink& sink = a->out.sink;
  sink = Sink{};
  sink.kind = write ? SinkKind::callback : SinkKind::null;
  sink.write_fn = write;
  sink.user = user;
  a->state = ApiState::between;
  const DecodeStatus status = expand_member(a->in, a->out, a->work, h.method, h.compressed_size,
                                            a->has_password ? a->password : nullptr);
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
      return QX_ERR_STOPPED;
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

}  // namespace

extern "C" {

const char* qx_version(void) { return QUILLEX_VERSION; }

int qx_open_file(const char* path, const char* password, qx_archive** out) {
  return open_file(path, password, out);
}

int qx_open_memory(const void* data, size_t size, const char* password, qx_archive** out) {
  if (!out) return QX_ERR_ARG;
  *out = nullptr;
  if (!data && size != 0) return QX_ERR_ARG;
  qx_archive* a = nullptr;
  if (int status = make_archive(password, &a)) return status;
  input_attach_memory(a->in, static_cast<const std::uint8_t*>(data), size);
  *out = a;
  return QX_OK;
}

int qx_next(qx_archive* a, qx_entry* entry) {
  if (!a || !entry) return QX_ERR_ARG;
  return next_entry(a, entry);
}

int qx_extract(qx_archive* a, qx_write_fn write, void* user) {
  if (!a) return QX_ERR_ARG;
  return extract_entry(a, write, user);
}

unsigned qx_damage_count(const qx_archive* a) { return a ? a->cursor.damaged_stretches : 0; }

void qx_close(qx_archive* a) {
  if (!a) return;
  if (a->handle >= 0) sys_close(a->handle);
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
    case QX_ERR_IO: return "cannot open the archive, or seek in it";
    case QX_ERR_NOMEM: return "out of memory";
    case QX_ERR_ARG: return "invalid argument or call out of order";
    case QX_ERR_STOPPED: return "stopped by the write callback";
    default: return "unknown status";
  }
}

}  // extern "C"
