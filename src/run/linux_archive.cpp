#include "run/linux_archive.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "archive/catalogue.h"
#include "archive/codecs.h"
#include "archive/format.h"
#include "decode/expand.h"
#include "decode/verified.h"
#include "entry/member_path.h"
#include "entry/member_target.h"
#include "entry/member_time.h"
#include "run/json_out.h"
#include "sys/sys.h"

namespace quillex {

namespace {

constexpr std::string_view PROGRAM = "quillex: ";

// Where expanded bytes go: a descriptor (standard output or the extracted
// file), or nowhere (test mode); they are counted either way.
struct ByteSink {
  int handle = -1;
  std::uint64_t count = 0;
  std::atomic<std::uint64_t>* progress = nullptr;
  int error = 0;  // the failed write's error code
};

int write_to_sink(void* user, const void* data, std::size_t size) {
  auto& sink = *static_cast<ByteSink*>(user);
  if (sink.handle >= 0 && (sink.error = sys_write_all(sink.handle, data, size)) != 0) return 1;
  sink.count += size;
  sink.progress->fetch_add(size, std::memory_order_relaxed);
  return 0;
}

// Text for a terminal or a log: control characters shown as '?'.
std::string printable(std::string text) {
  for (char& c : text)
    if (static_cast<std::uint8_t>(c) < 0x20 || c == 0x7F) c = '?';
  return text;
}

std::string shown_path(const MemberInfo& m) {
  std::string shown = printable(name_to_utf8(m.path, member_charset(m)));
  if (m.is_directory) shown += '/';
  return shown;
}

void message(ArchiveReport& report, const std::string& archive, const std::string& member, const std::string& text) {
  report.err += PROGRAM;
  report.err += printable(archive);
  if (!member.empty()) {
    report.err += ": ";
    report.err += member;
  }
  report.err += ": ";
  report.err += text;
  report.err += '\n';
}

std::string join(const std::vector<std::string>& components) {
  std::string out;
  for (const std::string& c : components) {
    if (!out.empty()) out += '/';
    out += c;
  }
  return out;
}

std::string pad_left(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}
std::string pad_right(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

// The part of the original size saved, in whole percent ("-" when empty).
std::string ratio_text(std::uint64_t compressed, std::uint64_t original) {
  if (original == 0) return "-";
  const long long saved = 100 - static_cast<long long>(compressed * 100 / original);
  return std::to_string(saved) + "%";
}

std::string method_text(const MemberInfo& m) {
  if (m.is_directory) return "Dir";
  const std::string name = codec_name(m.codec);
  return name == "Unknown" ? "Unknown(" + std::to_string(m.method) + ")" : name;
}

bool member_selected(const LinuxOptions& options, const MemberInfo& m, std::vector<bool>& matched) {
  if (options.member_globs.empty()) return true;
  const NameCharset charset = member_charset(m);
  const std::string path = name_to_utf8(m.path, charset);
  const std::string name = name_to_utf8(m.name, charset);
  bool selected = false;
  for (std::size_t i = 0; i < options.member_globs.size(); ++i) {
    const char* glob = options.member_globs[i].c_str();
    if (sys_glob_match(glob, path.c_str()) || sys_glob_match(glob, name.c_str())) {
      matched[i] = true;
      selected = true;
    }
  }
  return selected;
}

// The listing of one archive, for people: a title, one line per member, the
// totals.
struct ListingText {
  std::uint64_t original = 0;
  std::uint64_t compressed = 0;
  std::size_t files = 0;
};

void list_title(ArchiveReport& r, const std::string& archive, const Catalogue& c) {
  r.out += printable(archive) + ": " + archive_format_name(c.format) + ", " + std::to_string(c.members.size()) +
           (c.members.size() == 1 ? " member\n" : " members\n");
  if (!c.comment.empty()) r.out += "  comment: " + printable(name_to_utf8(c.comment, NameCharset::cp437)) + "\n";
  r.out += "    Length      Size  Ratio  Method      Date       Time      CRC   Name\n";
  r.out += "----------  --------  -----  ----------  ---------- --------  ----  ----\n";
}

void list_line(ArchiveReport& r, const MemberInfo& m, ListingText& totals) {
  std::string date = "          ", time = "        ";
  if (const std::optional<std::string> iso = member_iso_time(m)) {
    date = iso->substr(0, 10);
    time = iso->substr(11, 8);
  }
  char crc[8] = "----";
  if (m.has_crc) std::snprintf(crc, sizeof crc, "%04X", m.crc);
  r.out += pad_left(std::to_string(m.original_size), 10) + "  " + pad_left(std::to_string(m.compressed_size), 8) + "  " +
           pad_left(m.is_directory ? "" : ratio_text(m.compressed_size, m.original_size), 5) + "  " +
           pad_right(method_text(m), 10) + "  " + date + " " + time + "  " + crc + "  " + shown_path(m) + "\n";
  if (!m.comment.empty()) r.out += std::string(65, ' ') + "comment: " +
                                   printable(name_to_utf8(m.comment, member_charset(m))) + "\n";
  if (m.is_directory) return;
  totals.original += m.original_size;
  totals.compressed += m.compressed_size;
  ++totals.files;
}

void list_totals(ArchiveReport& r, const ListingText& t) {
  r.out += "----------  --------  -----                                           ----\n";
  r.out += pad_left(std::to_string(t.original), 10) + "  " + pad_left(std::to_string(t.compressed), 8) + "  " +
           pad_left(ratio_text(t.compressed, t.original), 5) + std::string(45, ' ') + std::to_string(t.files) +
           (t.files == 1 ? " file\n" : " files\n");
}

// Expands one member into `sink`; sets the outcome's verdict.
void expand_into(const LinuxSettings& settings, ArchiveWorker& w, const Catalogue& c, const MemberInfo& m,
                 ByteSink& sink, MemberOutcome& outcome) {
  w.out.sink = Sink{};
  w.out.sink.kind = SinkKind::callback;
  w.out.sink.write_fn = write_to_sink;
  w.out.sink.user = &sink;
  const VerifiedExpansion result =
      expand_verified(w.in, w.out, w.work, m, password_key(settings.password, c.format));
  outcome.verdict = result.verdict;
  outcome.checked = m.has_crc && result.status == DecodeStatus::done;
  outcome.crc_ok = result.crc_matches;
  if (verdict_ok(result.verdict)) {
    outcome.warning = status_text(result, m);
  } else {
    outcome.status = "failed";
    outcome.error = status_text(result, m);
  }
}

std::string blocked_text(const MemberInfo& m) {
  return m.is_directory ? "a file is in the way of the directory" : "a file or directory is in the way";
}

void extract_member(const LinuxSettings& settings, ArchiveWorker& w, const std::string& archive, int root,
                    const Catalogue& c, const MemberInfo& m, ByteSink& sink, MemberOutcome& outcome, ArchiveReport& report) {
  const LinuxOptions& options = *settings.options;
  if (!m.is_directory && !codec_expandable(m.codec)) {
    outcome.status = "failed";
    outcome.error = "unknown compression method " + std::to_string(m.method);
    return;
  }
  std::vector<std::string> components;
  bool adjusted = false;
  const SafePathStatus safe = m.is_directory ? safe_directory_path(m.path, member_charset(m), components)
                                             : safe_member_path(m.path, m.name, member_charset(m), components);
  switch (safe) {
    case SafePathStatus::ok:
      break;
    case SafePathStatus::adjusted:
      adjusted = true;
      break;
    case SafePathStatus::empty:
      outcome.status = "failed";
      outcome.error = "no safe name is left of its path";
      return;
    case SafePathStatus::too_deep:
      outcome.status = "failed";
      outcome.error = "its path is too deep";
      return;
    case SafePathStatus::too_long:
      outcome.status = "failed";
      outcome.error = "a name in its path is too long";
      return;
  }
  if (!m.is_directory && options.filetype_suffix && m.has_riscos && m.riscos.filetype >= 0) {
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, ",%03x", static_cast<unsigned>(m.riscos.filetype) & 0xFFF);
    components.back() += suffix;
  }
  if (m.is_directory && components.empty()) return;  // the target itself
  outcome.written = join(components);
  if (adjusted && !options.quiet) message(report, archive, shown_path(m), "written as " + printable(outcome.written));
  const MemberTime time = member_time(m);
  const bool has_time = time.source != MemberTimeSource::none;
  const std::int64_t seconds = time.seconds;
  MemberTarget target;
  int error = 0;
  switch (open_member_target(root, components, m.is_directory, options.overwrite, has_time, seconds, target, error)) {
    case TargetStatus::created:
      break;
    case TargetStatus::exists:
      outcome.status = "failed";
      outcome.error = "exists: not overwritten (--overwrite replaces it, --skip-existing passes it over)";
      return;
    case TargetStatus::kept:
      outcome.status = "skipped";
      outcome.error = "exists: kept";
      return;
    case TargetStatus::blocked:
      outcome.status = "failed";
      outcome.error = blocked_text(m);
      return;
    case TargetStatus::failed:
      outcome.status = "failed";
      outcome.error = "cannot create " + outcome.written + ": " + sys_error_text(error);
      return;
  }
  if (m.is_directory) return;
  sink.handle = target.file;
  expand_into(settings, w, c, m, sink, outcome);
  if (outcome.verdict == MemberVerdict::write_failed) outcome.error = "write error on " + outcome.written;
  if (outcome.status != "failed") {
    if (has_time) (void)sys_set_file_epoch(target.file, seconds);
    switch (publish_member_target(target, error)) {
      case TargetStatus::created:
        return;
      case TargetStatus::exists:
        outcome.error = "exists: not overwritten (it appeared while the member was expanded)";
        break;
      case TargetStatus::blocked:
        outcome.error = blocked_text(m);
        break;
      default:
        outcome.error = "cannot write " + outcome.written + ": " + sys_error_text(error);
        break;
    }
    outcome.status = "failed";
    return;
  }
  if (options.keep_broken && outcome.verdict != MemberVerdict::write_failed) {
    const std::string kept = target.leaf + ".broken";
    if (publish_member_target(target, error, kept) == TargetStatus::created) {
      outcome.written += ".broken";
      outcome.error += " (kept as " + printable(outcome.written) + ")";
      return;
    }
    outcome.error += " (not kept: " + sys_error_text(error) + ")";
  }
  outcome.written.clear();
  close_member_target(target);
}

const char* mode_name(LinuxCommand command) {
  switch (command) {
    case LinuxCommand::list: return "list";
    case LinuxCommand::test: return "test";
    case LinuxCommand::extract: return "extract";
    default: return "stdout";
  }
}

}  // namespace

std::unique_ptr<ArchiveWorker> make_archive_worker() {
  std::unique_ptr<ArchiveWorker> w(new (std::nothrow) ArchiveWorker);
  if (!w) return w;
  std::memset(&w->work, 0, WORK_STRING_TABLES_END);
  attach_output_block(w->out, w->block, LINUX_OUTPUT_THRESHOLD);
  return w;
}

void run_archive(const LinuxSettings& settings, ArchiveWorker& w, const ArchiveJob& job, ArchiveReport& report,
                 std::atomic<std::uint64_t>& bytes_done) {
  const LinuxOptions& options = *settings.options;
  const LinuxCommand command = options.command;
  const std::string& archive = job.path;
  report.globs_matched.assign(options.member_globs.size(), false);
  ArchiveSummary summary;
  summary.archive = archive;

  int handle = -1;
  // "-" is standard input.
  if (const int error = archive == "-" ? sys_open_standard_input(handle) : sys_open_read(archive, handle)) {
    const std::string what = archive == "-" ? "cannot read standard input: " : "cannot open: ";
    message(report, archive, "", what + sys_error_text(error));
    report.fatal = report.failed = true;
    summary.error = what + sys_error_text(error);
    if (options.json) report.out += archive_json_line(summary, mode_name(command));
    return;
  }
  std::uint64_t size = 0;
  std::uint64_t start = 0;
  int seek_error = sys_seek(handle, 0, SeekOrigin::end, size);
  if (seek_error == 0) seek_error = sys_seek(handle, 0, SeekOrigin::start, start);
  if (seek_error != 0) {
    sys_close(handle);
    message(report, archive, "", "cannot read: " + sys_error_text(seek_error));
    report.fatal = report.failed = true;
    summary.error = "cannot read: " + sys_error_text(seek_error);
    if (options.json) report.out += archive_json_line(summary, mode_name(command));
    return;
  }
  // Every archive starts from the same state, whichever worker takes it and
  // whatever it did before: damaged data can read string table entries that
  // no member of its own wrote. The rest of the work area is always written
  // before it is read, and is left alone (zeroing it all cost every archive
  // a megabyte of stores and the worker its pages).
  w.in = InputBuffer{};
  std::memset(&w.work, 0, WORK_STRING_TABLES_END);
  std::memset(w.block, 0, sizeof w.block);
  input_attach_handle(w.in, handle);
  Catalogue catalogue;
  const CatalogueStatus status = read_catalogue(w.in, size, catalogue);
  summary.catalogue = &catalogue;
  if (status != CatalogueStatus::ok) {
    summary.error = catalogue_text(catalogue);
    report.failed = true;
  }

  int root = settings.target_root;
  int folder = -1;
  if (command == LinuxCommand::extract && status != CatalogueStatus::not_an_archive) {
    summary.target = join(job.target);
    int error = 0;
    if (open_directory_under(settings.target_root, job.target, folder, error) != TargetStatus::created) {
      summary.error = "cannot make the folder " + summary.target + (error ? ": " + sys_error_text(error) : "");
      report.failed = true;
      catalogue.members.clear();
    }
    root = folder;
  }

  const bool human = !options.json && command != LinuxCommand::to_stdout;
  ListingText totals;
  if (human && command == LinuxCommand::list && status != CatalogueStatus::not_an_archive)
    list_title(report, archive, catalogue);
  ByteSink sink;
  sink.progress = &bytes_done;
  for (std::size_t index = 0; index < catalogue.members.size(); ++index) {
    const MemberInfo& m = catalogue.members[index];
    if (!member_selected(options, m, report.globs_matched)) continue;
    ++summary.selected;
    ++report.members;
    if (command == LinuxCommand::list) {
      if (options.json)
        report.out += member_json_line(archive, index, m, nullptr);
      else
        list_line(report, m, totals);
      continue;
    }
    MemberOutcome outcome;
    sink.handle = -1;
    const std::uint64_t before = sink.count;
    if (command == LinuxCommand::extract) {
      extract_member(settings, w, archive, root, catalogue, m, sink, outcome, report);
    } else if (m.is_directory) {
      outcome.status = "skipped";
    } else {
      if (command == LinuxCommand::to_stdout) sink.handle = 1;
      expand_into(settings, w, catalogue, m, sink, outcome);
      if (command == LinuxCommand::to_stdout && outcome.verdict == MemberVerdict::write_failed) {
        // Standard output takes no more: the run says so once and stops.
        report.stdout_error = sink.error;
        report.failed = true;
        break;
      }
    }
    summary.bytes += sink.count - before;
    if (outcome.status == "failed") {
      ++summary.failed;
      report.failed = true;
      message(report, archive, shown_path(m), outcome.error);
    } else if (!outcome.warning.empty() && !options.quiet) {
      message(report, archive, shown_path(m), "warning: " + outcome.warning);
    }
    if (options.json) {
      report.out += member_json_line(archive, index, m, &outcome);
    } else if (command == LinuxCommand::test && !m.is_directory && (!options.quiet || outcome.status == "failed")) {
      report.out += printable(archive) + ": " + shown_path(m) + ": " +
                    (outcome.status == "failed" ? "FAILED (" + outcome.error + ")" : "OK") + "\n";
    }
  }
  if (human && command == LinuxCommand::list && status != CatalogueStatus::not_an_archive) {
    list_totals(report, totals);
    if (settings.many_archives) report.out += '\n';
  }
  if (folder >= 0) sys_close(folder);
  sys_close(handle);
  report.failed_members = summary.failed;
  report.bytes = summary.bytes;
  if (!summary.error.empty()) message(report, archive, "", summary.error);
  if (catalogue.damaged_stretches > 0 && status == CatalogueStatus::ok && !options.quiet)
    message(report, archive, "", std::to_string(catalogue.damaged_stretches) + " damaged stretch" +
                                     (catalogue.damaged_stretches == 1 ? "" : "es") + " passed over");
  if (options.json) report.out += archive_json_line(summary, mode_name(command));
}

}  // namespace quillex
