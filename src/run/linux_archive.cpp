#include "run/linux_archive.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <set>

#include "archive/catalogue.h"
#include "archive/codecs.h"
#include "archive/format.h"
#include "archive/registry.h"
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
  std::string* capture = nullptr;  // a member kept to look inside: its bytes, up to NEST_BYTES_MAX
  bool capture_full = false;       // the member was longer: nothing is kept
  int error = 0;  // the failed write's error code
};

// How deep --recursive opens what members hold (a file is depth 0; an LBR
// in an ARC is 1, a member of that LBR 2), and the most bytes of one member
// kept in memory to open it; a longer member is written as it is.
constexpr unsigned NEST_DEPTH_MAX = 8;
constexpr std::uint64_t NEST_BYTES_MAX = std::uint64_t{64} << 20;

int write_to_sink(void* user, const void* data, std::size_t size) {
  auto& sink = *static_cast<ByteSink*>(user);
  if (sink.capture) {
    if (sink.capture->size() + size > NEST_BYTES_MAX) {
      // Too long to keep: the member is written or tested as it is.
      sink.capture_full = true;
      sink.capture->clear();
      sink.capture = nullptr;
    } else {
      sink.capture->append(static_cast<const char*>(data), size);
    }
  }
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
  r.out += printable(archive) + ": " + archive_format_name(c.format) + ", " + std::to_string(c.member_count) +
           (c.member_count == 1 ? " member\n" : " members\n");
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
  if (m.has_crc && m.check_kind != CheckKind::sum16_trailing) std::snprintf(crc, sizeof crc, "%04X", m.crc);
  // A size that is not recorded (a squeezed or crunched file) is shown as "-".
  r.out += pad_left(m.size_known ? std::to_string(m.original_size) : "-", 10) + "  " +
           pad_left(std::to_string(m.compressed_size), 8) + "  " +
           pad_left(m.is_directory || !m.size_known ? "" : ratio_text(m.compressed_size, m.original_size), 5) + "  " +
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
void expand_into(const LinuxSettings& settings, ArchiveWorker& w, InputBuffer& in, ArchiveFormat format,
                 const MemberInfo& m, ByteSink& sink, MemberOutcome& outcome) {
  w.out.sink = Sink{};
  w.out.sink.kind = SinkKind::callback;
  w.out.sink.write_fn = write_to_sink;
  w.out.sink.user = &sink;
  const VerifiedExpansion result =
      expand_verified(in, w.out, w.work, m, password_key(settings.password, format));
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

// What a member's kept bytes hold (nothing when none were kept, or the
// member failed).
Identification held_by(ByteSink& sink, const MemberOutcome& outcome) {
  if (sink.capture == nullptr || sink.capture_full || outcome.status != "ok") return {};
  InputBuffer look;
  input_attach_memory(look, reinterpret_cast<const std::uint8_t*>(sink.capture->data()), sink.capture->size());
  return identify_input(look, sink.capture->size());
}

std::string blocked_text(const MemberInfo& m) {
  return m.is_directory ? "a file is in the way of the directory" : "a file or directory is in the way";
}

// Where a member goes below its level's folder: `base`, then its path made
// safe (only `base` for a directory that is the folder itself); false (the
// outcome says why) when no safe path is left.
bool member_components(const LinuxOptions& options, const std::vector<std::string>& base, const MemberInfo& m,
                       std::vector<std::string>& components, bool& adjusted, MemberOutcome& outcome) {
  components.clear();
  adjusted = false;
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
      return false;
    case SafePathStatus::too_deep:
      outcome.status = "failed";
      outcome.error = "its path is too deep";
      return false;
    case SafePathStatus::too_long:
      outcome.status = "failed";
      outcome.error = "a name in its path is too long";
      return false;
  }
  if (!m.is_directory && options.filetype_suffix && m.has_riscos && m.riscos.filetype >= 0) {
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, ",%03x", static_cast<unsigned>(m.riscos.filetype) & 0xFFF);
    components.back() += suffix;
  }
  components.insert(components.begin(), base.begin(), base.end());
  return true;
}

// The paths of a level's file members below its folder (member_components
// without a base).
using MemberPaths = std::set<std::vector<std::string>>;

// Whether the file that a compressed member's bytes hold would be written
// under the path of another member of its level (a library holding X.ZDK
// and X.ZYK, a crunched X.ZDK): the member is then kept as stored, so that
// neither is lost and nothing is refused.
bool inside_path_taken(const LinuxOptions& options, const std::string& bytes, const MemberInfo& m,
                       const MemberPaths& level_paths) {
  InputBuffer look;
  input_attach_memory(look, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  Catalogue inside;
  if (read_catalogue(look, bytes.size(), inside) != CatalogueStatus::ok || inside.members.size() != 1) return false;
  std::vector<std::string> own;
  std::vector<std::string> held;
  bool adjusted = false;
  MemberOutcome unused;
  if (!member_components(options, {}, m, own, adjusted, unused) ||
      !member_components(options, {}, inside.members[0], held, adjusted, unused))
    return false;
  std::vector<std::string> there = own;
  there.pop_back();
  there.insert(there.end(), held.begin(), held.end());
  return there != own && level_paths.count(there) != 0;  // (its own place is the member's to give)
}

// Writes the member below `root`, its expansion from `in`. When the sink
// keeps the bytes (sink.capture) and they are well, `held` says what they
// hold; with `unwrap`, a member that is one compressed file is then not
// left on disk (what it holds is written instead), unless what it holds
// would take another member's path of the level (`level_paths`).
void extract_member(const LinuxSettings& settings, ArchiveWorker& w, InputBuffer& in, ArchiveFormat format,
                    const std::string& archive, int root, const std::vector<std::string>& base, const MemberInfo& m,
                    bool unwrap, const MemberPaths* level_paths, ByteSink& sink, MemberOutcome& outcome,
                    ArchiveReport& report, Identification& held) {
  const LinuxOptions& options = *settings.options;
  if (!m.is_directory && !codec_expandable(m.codec)) {
    outcome.status = "failed";
    outcome.error = "unknown compression method " + std::to_string(m.method);
    return;
  }
  std::vector<std::string> components;
  bool adjusted = false;
  if (!member_components(options, base, m, components, adjusted, outcome)) return;
  if (m.is_directory && components.size() == base.size()) return;  // the folder itself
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
  expand_into(settings, w, in, format, m, sink, outcome);
  if (outcome.verdict == MemberVerdict::write_failed) outcome.error = "write error on " + outcome.written;
  held = held_by(sink, outcome);
  if (unwrap && held.kind == ContentKind::single_file && level_paths &&
      inside_path_taken(options, *sink.capture, m, *level_paths)) {
    held = {};
    if (!options.quiet)
      message(report, archive, shown_path(m), "kept as stored: the file inside has the name of another member");
  }
  if (unwrap && held.kind == ContentKind::single_file) {
    // What it holds is written in its place.
    outcome.written.clear();
    close_member_target(target);
    return;
  }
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

// One catalogue of the run: a file's, or (with --recursive, or for what a
// library member holds) a member's bytes read from memory.
struct Level {
  std::string chain;               // in messages and JSON: the file, then "::" and a member's path per level
  int root = -1;                   // extract: the folder everything of this file goes below
  std::vector<std::string> base;   // extract: where this level's members go below root
  std::vector<std::string> target; // extract: root's own folder below the --directory (for JSON)
  unsigned depth = 0;              // 0: the file itself
  bool found_by_walk = false;      // the walk came upon the file (not ours is then not a failure)
  bool library = false;            // an LBR: a member that is one compressed file is opened even without --recursive
  ArchiveFormat format = ArchiveFormat::arc;  // the catalogue's (the password's form depends on it)
  const MemberPaths* member_paths = nullptr;  // extract: its file members' paths below `base`
};

// The folder a nested archive's members go to: its name (a safe one)
// without its extension; its name with '.' made '_' when that would leave
// no name, "." or ".." (a member named "..lbr" must not send its members
// into the folder above).
std::string nested_folder(const std::string& leaf) {
  const std::size_t dot = leaf.rfind('.');
  std::string folder = dot != std::string::npos ? leaf.substr(0, dot) : leaf + "_";
  if (folder.empty() || folder == "." || folder == "..") {
    folder = leaf;
    std::replace(folder.begin(), folder.end(), '.', '_');
  }
  return folder;
}

void run_level(const LinuxSettings& settings, ArchiveWorker& w, InputBuffer& in, std::uint64_t size,
               const Level& level, ArchiveReport& report, ByteSink& sink);

// Whether a member may hold what the run opens: an archive (with
// --recursive) or a squeezed, crunched or CrLZH file (expanded under the
// name inside unless --raw; without --recursive, only an LBR's members). A
// stored member is looked at first; another is kept in memory (with
// --recursive) to be looked at when expanded.
bool may_nest(const LinuxSettings& settings, InputBuffer& in, const MemberInfo& m, unsigned depth, bool library) {
  const LinuxOptions& options = *settings.options;
  if (m.is_directory || depth + 1 > NEST_DEPTH_MAX || settings.password.set) return false;
  if (!options.recursive && !library) return false;
  if (m.codec != METHOD_STORED) return options.recursive;
  std::uint8_t head[BID_HEAD_SIZE];
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(m.original_size, BID_HEAD_SIZE));
  if (n == 0 || input_seek(in, static_cast<std::int64_t>(m.data_offset), SeekOrigin::start) != 0) return false;
  empty_input(in);
  if (input_read_direct(in, head, n) != n) return false;
  const ContentKind kind = identify_head(head, n, m.original_size).kind;
  return (kind == ContentKind::single_file && !options.raw) || (kind == ContentKind::archive && options.recursive);
}

// Tests or extracts one member; with its bytes kept, opens what they hold.
void handle_member(const LinuxSettings& settings, ArchiveWorker& w, InputBuffer& in, const Level& level,
                   std::size_t index, const MemberInfo& m, ByteSink& sink, MemberOutcome& outcome,
                   ArchiveReport& report) {
  const LinuxOptions& options = *settings.options;
  const LinuxCommand command = options.command;
  std::string bytes;
  sink.capture = nullptr;
  sink.capture_full = false;
  if (command != LinuxCommand::to_stdout && !m.is_directory && codec_expandable(m.codec) &&
      may_nest(settings, in, m, level.depth, level.library))
    sink.capture = &bytes;
  Identification held;
  if (command == LinuxCommand::extract) {
    extract_member(settings, w, in, level.format, level.chain, level.root, level.base, m, !options.raw,
                   level.member_paths, sink, outcome, report, held);
  } else if (m.is_directory) {
    outcome.status = "skipped";
  } else {
    expand_into(settings, w, in, level.format, m, sink, outcome);
    if (command == LinuxCommand::to_stdout && outcome.verdict == MemberVerdict::write_failed) {
      // Standard output takes no more: the run says so once and stops.
      report.stdout_error = sink.error;
      report.failed = true;
      sink.capture = nullptr;
      return;
    }
    held = held_by(sink, outcome);
  }
  sink.capture = nullptr;
  const bool unwrap = held.kind == ContentKind::single_file && !options.raw;
  const bool open_archive = held.kind == ContentKind::archive && options.recursive;
  Level nested;
  if (unwrap || open_archive) {
    nested.chain = level.chain + "::" + shown_path(m);
    nested.root = level.root;
    nested.target = level.target;
    nested.depth = level.depth + 1;
    std::vector<std::string> components;
    bool adjusted = false;
    MemberOutcome unused;
    if (command == LinuxCommand::extract && member_components(options, level.base, m, components, adjusted, unused)) {
      // What the member holds goes where the member would (in its place
      // when it is one compressed file; beside it, in a folder of its
      // name, when it is an archive).
      nested.base = components;
      nested.base.back() = nested_folder(nested.base.back());
      if (unwrap) nested.base.pop_back();
    }
  }
  if (outcome.status == "failed") {
    report.failed = true;
    message(report, level.chain, shown_path(m), outcome.error);
  } else if (!outcome.warning.empty() && !options.quiet) {
    message(report, level.chain, shown_path(m), "warning: " + outcome.warning);
  }
  if (options.json) {
    report.out += member_json_line(level.chain, index, m, &outcome);
  } else if (command == LinuxCommand::test && !m.is_directory && (!options.quiet || outcome.status == "failed")) {
    report.out += printable(level.chain) + ": " + shown_path(m) + ": " +
                  (outcome.status == "failed" ? "FAILED (" + outcome.error + ")" : "OK") + "\n";
  }
  if (unwrap && m.codec == METHOD_STORED && m.compressed_size > bytes.size()) {
    // A compressed file's range is the member's whole sectors: a pad count
    // that is wrong must not cut its last bytes off (what follows its end
    // code is passed over).
    std::string whole(m.compressed_size, '\0');
    if (input_seek(in, static_cast<std::int64_t>(m.data_offset), SeekOrigin::start) == 0) {
      empty_input(in);
      if (input_read_direct(in, reinterpret_cast<std::uint8_t*>(whole.data()), whole.size()) == whole.size())
        bytes.swap(whole);
    }
    empty_input(in);
  }
  if (unwrap || open_archive) {
    InputBuffer* inner = new (std::nothrow) InputBuffer;
    if (inner == nullptr) throw std::bad_alloc();
    const std::unique_ptr<InputBuffer> owner(inner);
    input_attach_memory(*inner, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    run_level(settings, w, *inner, bytes.size(), nested, report, sink);
  }
}

// Hands the report's lines on while the archive is read, when the run has
// an outlet for them: once REPORT_PASS_BYTES have gathered, or
// REPORT_PASS_MS after the last time, so that a large archive's lines come
// as its members are handled without a write for each.
constexpr std::size_t REPORT_PASS_BYTES = 16 * 1024;
constexpr std::uint64_t REPORT_PASS_MS = 100;

void pass_on_lines(ArchiveReport& report) {
  ReportOutlet& outlet = report.outlet;
  if (outlet.pass_on == nullptr || (report.out.empty() && report.err.empty())) return;
  const std::uint64_t now = sys_monotonic_ms();
  if (report.out.size() + report.err.size() < REPORT_PASS_BYTES && now - outlet.last_ms < REPORT_PASS_MS) return;
  outlet.last_ms = now;
  outlet.pass_on(outlet.user, report);
}

// One level's run: what its members share while they are handled.
struct LevelRun {
  const LinuxSettings& settings;
  ArchiveWorker& w;
  InputBuffer& in;
  const Level& level;
  ArchiveReport& report;
  ByteSink& sink;
  Level here;
  ArchiveSummary summary;
  ListingText totals;
  MemberPaths paths;
  bool human = false;
  bool readable = false;
  bool failed = false;
  std::uint64_t bytes_before = 0;
};

// The catalogue is known but for its members: the title, and for
// extraction where the members go.
void level_ready(LevelRun& run, const Catalogue& catalogue) {
  const LinuxOptions& options = *run.settings.options;
  const LinuxCommand command = options.command;
  const CatalogueStatus status = catalogue.status;
  run.summary.archive = run.level.chain;
  run.summary.catalogue = &catalogue;
  if (status != CatalogueStatus::ok) {
    run.summary.error = catalogue_text(catalogue);
    // A file the walk came upon that is not ours is named, not failed: it
    // was not asked for.
    run.failed = status != CatalogueStatus::not_ours || !run.level.found_by_walk;
  }
  run.readable = status != CatalogueStatus::not_an_archive && status != CatalogueStatus::not_ours;
  run.here = run.level;
  run.here.library = catalogue.format == ArchiveFormat::lbr;
  run.here.format = catalogue.format;
  // Only where a member may be written as the file it holds (may_nest).
  if (command == LinuxCommand::extract && !options.raw && (options.recursive || run.here.library)) {
    std::vector<std::string> components;
    bool adjusted = false;
    MemberOutcome unused;
    for (const MemberInfo& m : catalogue.members)
      if (!m.is_directory && member_components(options, {}, m, components, adjusted, unused))
        run.paths.insert(components);
    run.here.member_paths = &run.paths;
  }
  if (command == LinuxCommand::extract && run.readable) {
    std::vector<std::string> target = run.level.target;
    target.insert(target.end(), run.level.base.begin(), run.level.base.end());
    run.summary.target = join(target);
  }
  run.human = !options.json && command != LinuxCommand::to_stdout;
  if (run.human && command == LinuxCommand::list && run.readable) list_title(run.report, run.level.chain, catalogue);
  run.bytes_before = run.sink.count;
}

// One member by the run's command; false when the run must stop.
bool level_member(LevelRun& run, std::size_t index, const MemberInfo& m) {
  const LinuxOptions& options = *run.settings.options;
  const LinuxCommand command = options.command;
  ArchiveReport& report = run.report;
  // --member picks the file's members; what they hold is taken whole.
  if (run.level.depth == 0 && !member_selected(options, m, report.globs_matched)) return true;
  ++run.summary.selected;
  ++report.members;
  if (command == LinuxCommand::list) {
    if (options.json)
      report.out += member_json_line(run.level.chain, index, m, nullptr);
    else
      list_line(report, m, run.totals);
  } else {
    MemberOutcome outcome;
    run.sink.handle = command == LinuxCommand::to_stdout ? 1 : -1;
    handle_member(run.settings, run.w, run.in, run.here, index, m, run.sink, outcome, report);
    if (outcome.status == "failed") {
      ++report.failed_members;
      ++run.summary.failed;
    }
  }
  pass_on_lines(report);
  return report.stdout_error == 0;
}

// The totals and what is to be said of the catalogue.
void level_done(LevelRun& run, const Catalogue& catalogue) {
  const LinuxOptions& options = *run.settings.options;
  const LinuxCommand command = options.command;
  ArchiveReport& report = run.report;
  const std::string& archive = run.level.chain;
  if (run.human && command == LinuxCommand::list && run.readable) {
    list_totals(report, run.totals);
    if (run.settings.many_archives) report.out += '\n';
  }
  run.summary.bytes = run.sink.count - run.bytes_before;
  if (run.failed) report.failed = true;
  if (!run.summary.error.empty()) message(report, archive, "", run.summary.error);
  if (!catalogue.warning.empty() && !options.quiet) message(report, archive, "", catalogue.warning);
  if (catalogue.damaged_stretches > 0 && catalogue.status == CatalogueStatus::ok && !options.quiet)
    message(report, archive, "", std::to_string(catalogue.damaged_stretches) + " damaged stretch" +
                                     (catalogue.damaged_stretches == 1 ? "" : "es") + " passed over");
  if (options.json) report.out += archive_json_line(run.summary, mode_name(command));
}

// Reads the catalogue in `in` and handles its members by the run's
// command. Listing, testing and writing to standard output take members as
// they are read, so that a level's memory does not grow with its member
// count; extraction reads the catalogue whole first, for the paths its
// members may take (may_nest).
void run_level(const LinuxSettings& settings, ArchiveWorker& w, InputBuffer& in, std::uint64_t size,
               const Level& level, ArchiveReport& report, ByteSink& sink) {
  LevelRun run{settings, w, in, level, report, sink, {}, {}, {}, {}};
  Catalogue catalogue;
  if (settings.options->command == LinuxCommand::extract) {
    read_catalogue(in, size, catalogue);
    level_ready(run, catalogue);
    for (std::size_t index = 0; index < catalogue.members.size(); ++index)
      if (!level_member(run, index, catalogue.members[index])) return;
  } else {
    MemberTaker taker;
    taker.ready = [](void* user, const Catalogue& c) { level_ready(*static_cast<LevelRun*>(user), c); };
    taker.take = [](void* user, std::size_t index, const MemberInfo& m) {
      return level_member(*static_cast<LevelRun*>(user), index, m);
    };
    taker.user = &run;
    read_catalogue_streamed(in, size, catalogue, taker);
    if (report.stdout_error != 0) return;
  }
  level_done(run, catalogue);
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

  int handle = -1;
  std::string open_error;
  // "-" is standard input.
  if (const int error = archive == "-" ? sys_open_standard_input(handle) : sys_open_read(archive, handle))
    open_error = (archive == "-" ? "cannot read standard input: " : "cannot open: ") + sys_error_text(error);
  OwnedFd file(handle);
  std::uint64_t size = 0;
  std::uint64_t start = 0;
  if (open_error.empty()) {
    int seek_error = sys_seek(handle, 0, SeekOrigin::end, size);
    if (seek_error == 0) seek_error = sys_seek(handle, 0, SeekOrigin::start, start);
    if (seek_error != 0) open_error = "cannot read: " + sys_error_text(seek_error);
  }
  if (!open_error.empty()) {
    message(report, archive, "", open_error);
    report.fatal = report.failed = true;
    ArchiveSummary summary;
    summary.archive = archive;
    summary.error = open_error;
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

  Level level;
  level.chain = archive;
  level.root = settings.target_root;
  level.found_by_walk = job.found_by_walk;
  int folder = -1;
  OwnedFd folder_owner;
  if (command == LinuxCommand::extract && !job.target.empty()) {
    // The file's folder is made only when it is one of ours.
    const ContentKind kind = identify_input(w.in, size).kind;
    int error = 0;
    if ((kind == ContentKind::archive || kind == ContentKind::single_file) &&
        open_directory_under(settings.target_root, job.target, folder, error) != TargetStatus::created) {
      const std::string text = "cannot make the folder " + join(job.target) + (error ? ": " + sys_error_text(error) : "");
      message(report, archive, "", text);
      report.failed = true;
      ArchiveSummary summary;
      summary.archive = archive;
      summary.error = text;
      if (options.json) report.out += archive_json_line(summary, mode_name(command));
      return;
    }
    folder_owner = OwnedFd(folder);
    level.root = folder;
    level.target = job.target;
  }
  ByteSink sink;
  sink.progress = &bytes_done;
  run_level(settings, w, w.in, size, level, report, sink);
  report.bytes = sink.count;
}

}  // namespace quillex
