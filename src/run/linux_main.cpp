#include "run/linux_main.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <system_error>
#include <thread>

#include "archive/input.h"
#include "archive/password.h"
#include "archive/registry.h"
#include "entry/match.h"
#include "entry/member_path.h"
#include "run/json_out.h"
#include "run/linux_archive.h"
#include "run/screens.h"
#include "sys/sys.h"

#ifndef QUILLEX_VERSION
#define QUILLEX_VERSION "unknown"
#endif

namespace quillex {

namespace {

constexpr int STDOUT_FD = 1;
constexpr int STDERR_FD = 2;
constexpr std::uint64_t PROGRESS_TICK_MS = 200;

constexpr std::string_view LINUX_HELP =
    "Usage: quillex --list    [OPTION]... ARCHIVE...\n"
    "       quillex --test    [OPTION]... ARCHIVE...\n"
    "       quillex --extract [OPTION]... ARCHIVE... [--directory DIR]\n"
    "       quillex --stdout  [OPTION]... ARCHIVE MEMBER...\n"
    "List, test or extract the members of ARC archives and their family (PAK,\n"
    "ARC 6/7, Spark, ArcFS), LBR libraries and squeezed, crunched and CrLZH\n"
    "files, each known by its content; --stdout writes the members' bytes\n"
    "alone.  An ARCHIVE of - is read from standard input (./- names a file\n"
    "called -).\n"
    "\n"
    "  --member=GLOB         only members whose name or path matches GLOB (shell\n"
    "                        wildcards, case ignored); may be repeated\n"
    "  --directory=DIR       extract into DIR, made when missing (default: .)\n"
    "  --overwrite           replace existing files\n"
    "  --skip-existing       leave existing files alone\n"
    "  --keep-newer          leave existing files that are as new or newer\n"
    "                        (default: refuse to overwrite, report, go on, exit 1)\n"
    "  --keep-broken         keep a member that fails as NAME.broken (default: no\n"
    "                        file is left under the name of a member that fails)\n"
    "  --password=PW         de-garble members with PW\n"
    "  --recursive           walk directories given as archives for the files\n"
    "                        whose content is an archive of ours (whatever their\n"
    "                        names); with --extract each goes to its own folder\n"
    "                        under DIR\n"
    "  --jobs=N              handle N archives at once (default: one per processor)\n"
    "  --json                write JSON Lines: one object per member and archive\n"
    "  --no-filetype-suffix  no ,xxx RISC OS file type suffix on extracted files\n"
    "  --quiet               no progress line, no line for members that are well\n"
    "  --help, --version     this text; the version\n"
    "\n"
    "Data goes to standard output, messages to standard error; nothing is ever\n"
    "asked.  Exit status: 0 all well, 1 a member or archive failed, 2 a usage\n"
    "error, an archive that cannot be opened, or no memory.\n"
    "\n"
    "Examples:  quillex --list --json games.arc\n"
    "           quillex --extract --recursive old/ --directory out\n"
    "           quillex --stdout games.arc README.DOC | less\n"
    "\n"
    "The DOS command line (any first argument that does not begin with \"--\"):\n";

// Whether a file the walk comes upon is for us: a reader bids on it, or
// it is of a kind we name (not ours).
bool walk_takes(const std::string& path, InputBuffer& in) {
  int handle = -1;
  if (sys_open_read(path, handle) != 0) return false;
  const OwnedFd file(handle);
  std::uint64_t size = 0, start = 0;
  bool takes = false;
  if (sys_seek(handle, 0, SeekOrigin::end, size) == 0 && sys_seek(handle, 0, SeekOrigin::start, start) == 0) {
    in = InputBuffer{};
    input_attach_handle(in, handle);
    takes = identify_input(in, size).kind != ContentKind::none;
  }
  return takes;
}

// The folder name of an archive: its name without its extension (or RISC
// OS type suffix); the name itself when nothing else would be left.
std::string without_extension(const std::string& name) {
  const std::size_t cut = name.find_last_of(".,");
  return cut == std::string::npos || cut == 0 ? name : name.substr(0, cut);
}

std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (;;) {
    const std::size_t end = path.find('/', from);
    std::string part = path.substr(from, end == std::string::npos ? std::string::npos : end - from);
    if (!part.empty() && part != "." && part != "..") parts.push_back(std::move(part));
    if (end == std::string::npos) break;
    from = end + 1;
  }
  return parts;
}

// Adds the archive files under `dir` (relative path `rel` below the
// argument), in name order, chosen by content (archive/registry.h), not by
// name; symbolic links to directories are not walked.
void walk_directory(const std::string& dir, const std::string& rel, std::vector<std::pair<std::string, std::string>>& found,
                    std::vector<std::string>& errors, InputBuffer& in) {
  std::vector<DirectoryEntry> entries;
  if (const int error = sys_list_directory(dir, entries)) {
    errors.push_back(dir + ": cannot read the directory: " + sys_error_text(error));
    return;
  }
  for (const DirectoryEntry& e : entries) {
    const std::string path = dir + (dir.back() == '/' ? "" : "/") + e.name;
    const std::string rel_path = rel.empty() ? e.name : rel + "/" + e.name;
    if (e.kind == FileKind::directory && !e.is_link)
      walk_directory(path, rel_path, found, errors, in);
    else if (e.kind == FileKind::regular && walk_takes(path, in))
      found.emplace_back(path, rel_path);
  }
}

struct Plan {
  std::vector<ArchiveJob> jobs;
  std::vector<std::string> errors;  // arguments that name nothing usable
};

// A folder name as the member rule makes names safe: control bytes become
// '_'; empty when nothing usable is left ("", "." and "..", or too long).
std::string safe_folder_name(std::string name) {
  for (char& c : name)
    if (static_cast<std::uint8_t>(c) < 0x20 || c == 0x7F) c = '_';
  if (name == "." || name == ".." || name.size() > SAFE_COMPONENT_MAX) name.clear();
  return name;
}

// The folder an archive found at `rel` (below the argument) is extracted
// into under --recursive: its directories, then its name without its
// extension; when that is no safe name or is another archive's folder, its
// name with '.' as '_', then that with _2, _3, ...: each candidate checked
// again, in the order the archives were found, so that the folders never
// depend on --jobs.
std::vector<std::string> folder_for(const std::string& rel, std::set<std::vector<std::string>>& taken) {
  std::vector<std::string> target = split_path(rel);
  if (target.empty()) target.push_back("archive");
  for (std::size_t i = 0; i + 1 < target.size(); ++i) {
    target[i] = safe_folder_name(target[i]);
    if (target[i].empty()) target[i].push_back('_');
  }
  const std::string full = target.back();
  std::string flat = full;
  std::replace(flat.begin(), flat.end(), '.', '_');
  for (unsigned n = 0;; ++n) {
    std::string suffix;
    if (n >= 2) suffix.append(1, '_').append(std::to_string(n));
    std::string candidate = without_extension(full);
    if (n >= 1) candidate.assign(flat, 0, SAFE_COMPONENT_MAX - suffix.size()).append(suffix);
    target.back() = safe_folder_name(std::move(candidate));
    if (!target.back().empty() && taken.insert(target).second) return target;
  }
}

void plan_archives(const LinuxOptions& options, Plan& plan) {
  std::set<std::vector<std::string>> taken;
  auto add = [&](const std::string& path, const std::string& rel, bool walked) {
    ArchiveJob job;
    job.path = path;
    job.found_by_walk = walked;
    if (options.recursive) job.target = folder_for(rel, taken);
    plan.jobs.push_back(std::move(job));
  };
  bool standard_input = false;
  std::unique_ptr<InputBuffer> walk_input;
  for (const std::string& argument : options.archives) {
    if (argument == "-") {
      // Standard input, read once: its folder under --recursive is "stdin".
      if (standard_input) {
        plan.errors.push_back("-: standard input given twice");
        continue;
      }
      standard_input = true;
      add(argument, "stdin", false);
      continue;
    }
    const FileKind kind = sys_path_kind(argument);
    if (kind == FileKind::directory) {
      if (!options.recursive) {
        plan.errors.push_back(argument + ": is a directory (--recursive walks it)");
        continue;
      }
      std::vector<std::pair<std::string, std::string>> found;
      if (!walk_input) walk_input.reset(new InputBuffer);
      walk_directory(argument, "", found, plan.errors, *walk_input);
      for (const auto& [path, rel] : found) add(path, rel, true);
    } else {
      const std::size_t slash = argument.find_last_of('/');
      add(argument, slash == std::string::npos ? argument : argument.substr(slash + 1), false);
    }
  }
}

std::string human_bytes(std::uint64_t bytes) {
  char text[32];
  if (bytes < 10 * 1024)
    std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
  else if (bytes < 10ull * 1024 * 1024)
    std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024);
  else
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024));
  return text;
}

// The run's shared state: the reports waiting to be written in order, the
// counters the progress line shows, and the lock that keeps writes whole.
struct Board {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<ArchiveReport> reports;
  std::vector<bool> ready;
  std::size_t next_to_write = 0;
  std::size_t archives_done = 0;
  std::atomic<std::uint64_t> bytes_done{0};
  std::atomic<std::size_t> next_job{0};
  bool finished = false;
  int stdout_error = 0;         // a write to standard output failed (errno): nothing more is written there
  std::atomic<bool> stop{false};  // no more archives are started (standard output failed)
  bool progress = false;        // a progress line is drawn on standard error
  bool progress_shown = false;  // one is on the screen now
  std::uint64_t started_ms = 0;
};

void put(int fd, const std::string& text) {
  if (!text.empty()) (void)sys_write_all(fd, text.data(), text.size());
}

// Standard output, checked: the first write that fails stops the run's
// output there and no more archives are started. Called with the lock held
// (or by the one thread left).
void put_out(Board& board, const std::string& text) {
  if (text.empty() || board.stdout_error != 0) return;
  if (const int error = sys_write_all(STDOUT_FD, text.data(), text.size())) {
    board.stdout_error = error;
    board.stop = true;
  }
}

// Called with the lock held.
void clear_progress(Board& board) {
  if (!board.progress_shown) return;
  put(STDERR_FD, "\r\x1b[K");
  board.progress_shown = false;
}

void draw_progress(Board& board) {
  const std::uint64_t elapsed = sys_monotonic_ms() - board.started_ms;
  const std::uint64_t bytes = board.bytes_done.load(std::memory_order_relaxed);
  const std::uint64_t rate = elapsed ? bytes * 1000 / elapsed : 0;
  std::string line = "\rquillex: " + std::to_string(board.archives_done) + "/" + std::to_string(board.reports.size()) +
                     " archives, " + human_bytes(bytes) + ", " + human_bytes(rate) + "/s\x1b[K";
  put(STDERR_FD, line);
  board.progress_shown = true;
}

// Writes every report that is ready and next in order. Called with the lock held.
void write_ready_reports(Board& board) {
  while (board.next_to_write < board.reports.size() && board.ready[board.next_to_write]) {
    ArchiveReport& r = board.reports[board.next_to_write];
    if (!r.out.empty() || !r.err.empty()) clear_progress(board);
    put_out(board, r.out);
    put(STDERR_FD, r.err);
    if (r.stdout_error != 0 && board.stdout_error == 0) {
      board.stdout_error = r.stdout_error;
      board.stop = true;
    }
    r.out.clear();
    r.out.shrink_to_fit();
    r.err.clear();
    r.err.shrink_to_fit();
    ++board.next_to_write;
  }
}

// An archive's place in the order of writing.
struct Turn {
  Board* board;
  std::size_t index;
};

// A report's lines so far, written when every archive before it is
// written (the ones after wait for it to be done).
void pass_on_report(void* user, ArchiveReport& r) {
  const Turn& turn = *static_cast<const Turn*>(user);
  Board& board = *turn.board;
  const std::lock_guard<std::mutex> hold(board.lock);
  if (board.next_to_write != turn.index) return;
  clear_progress(board);
  put_out(board, r.out);
  put(STDERR_FD, r.err);
  r.out.clear();
  r.err.clear();
  if (board.stdout_error != 0 && r.stdout_error == 0) r.stdout_error = board.stdout_error;
}

void work(const LinuxSettings& settings, const std::vector<ArchiveJob>& jobs, Board& board) {
  std::unique_ptr<ArchiveWorker> worker = make_archive_worker();
  for (;;) {
    if (board.stop) return;
    const std::size_t i = board.next_job.fetch_add(1);
    if (i >= jobs.size()) return;
    ArchiveReport report;
    Turn turn{&board, i};
    report.outlet.pass_on = pass_on_report;
    report.outlet.user = &turn;
    try {
      if (!worker) throw std::bad_alloc();
      run_archive(settings, *worker, jobs[i], report, board.bytes_done);
    } catch (const std::bad_alloc&) {
      report.err += "quillex: " + jobs[i].path + ": out of memory\n";
      report.fatal = report.failed = true;
    }
    const std::lock_guard<std::mutex> hold(board.lock);
    report.outlet = ReportOutlet{};
    board.reports[i] = std::move(report);
    board.ready[i] = true;
    ++board.archives_done;
    write_ready_reports(board);
    if (board.progress) draw_progress(board);
  }
}

void show_progress(Board& board) {
  std::unique_lock<std::mutex> hold(board.lock);
  while (!board.finished) {
    board.changed.wait_for(hold, std::chrono::milliseconds(PROGRESS_TICK_MS));
    if (!board.finished) draw_progress(board);
  }
}

int usage_error(const std::string& text) {
  put(STDERR_FD, "quillex: " + text + "\nTry 'quillex --help' for more information.\n");
  return LINUX_EXIT_FATAL;
}

std::string lf_lines(std::string_view crlf) {
  std::string out;
  out.reserve(crlf.size());
  for (const char c : crlf)
    if (c != '\r') out += c;
  return out;
}

// The password does not stay readable in the process's command line (as
// on the DOS command line): its characters become '*'.
void hide_password(int argc, char** argv) {
  constexpr std::string_view OPTION = "--password";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") return;
    const std::size_t equals = arg.find('=');
    const std::string_view name = arg.substr(0, equals);
    // "--p" is the shortest name only --password begins with.
    if (name.size() < 3 || OPTION.substr(0, name.size()) != name) continue;
    if (equals != std::string_view::npos) {
      std::memset(argv[i] + equals + 1, '*', arg.size() - equals - 1);
    } else if (i + 1 < argc) {
      std::memset(argv[i + 1], '*', std::strlen(argv[i + 1]));
      ++i;
    }
  }
}

}  // namespace

int run_linux(SysEnv& /*sys*/, int argc, char** argv) {
  sys_hold_standard_descriptors();
  LinuxOptions options;
  std::string error;
  if (!parse_linux_options(argc, argv, options, error)) return usage_error(error);
  hide_password(argc, argv);
  if (options.command == LinuxCommand::help || options.command == LinuxCommand::version) {
    const std::string text = options.command == LinuxCommand::help
                                 ? std::string(LINUX_HELP) + lf_lines(dos_usage_text())
                                 : std::string("quillex " QUILLEX_VERSION "\n");
    if (const int error = sys_write_all(STDOUT_FD, text.data(), text.size())) {
      put(STDERR_FD, "quillex: standard output: " + sys_error_text(error) + "\n");
      return LINUX_EXIT_FAILED;
    }
    return LINUX_EXIT_OK;
  }
  const std::uint64_t started = sys_monotonic_ms();
  LinuxSettings settings;
  settings.options = &options;
  if (!options.password.empty()) {
    if (options.password.size() > static_cast<std::size_t>(PASSWORD_MAX))
      return usage_error("--password takes at most " + std::to_string(PASSWORD_MAX) + " characters");
    char text[PASSWORD_MAX + 1] = {};
    std::memcpy(text, options.password.data(), options.password.size());
    prepare_password_keys(text, settings.password);
  }

  Plan plan;
  plan_archives(options, plan);
  int code = LINUX_EXIT_OK;
  for (const std::string& e : plan.errors) {
    put(STDERR_FD, "quillex: " + e + "\n");
    code = LINUX_EXIT_FATAL;
  }

  settings.many_archives = plan.jobs.size() > 1;
  int root = -1;
  // The directory is made only when some archive opens: a run whose
  // archives all fail to open leaves nothing behind.
  const bool any_opens = std::any_of(plan.jobs.begin(), plan.jobs.end(), [](const ArchiveJob& job) {
    int handle = -1;
    if (job.path == "-" || sys_open_read(job.path, handle) != 0) return job.path == "-";
    const OwnedFd opened(handle);
    return true;
  });
  if (options.command == LinuxCommand::extract && any_opens) {
    int made = 0;
    if (sys_path_kind(options.directory) != FileKind::directory) made = sys_make_directories(options.directory);
    if (made != 0 || sys_open_directory(options.directory, root) != 0) {
      put(STDERR_FD, "quillex: cannot make the directory " + options.directory +
                         (made ? ": " + sys_error_text(made) : std::string()) + "\n");
      return LINUX_EXIT_FATAL;
    }
    settings.target_root = root;
  }
  const OwnedFd root_owner(root);

  Board board;
  board.reports.resize(plan.jobs.size());
  board.ready.assign(plan.jobs.size(), false);
  board.started_ms = started;
  board.progress = !options.quiet && options.command != LinuxCommand::list && sys_is_terminal(STDERR_FD);
  unsigned threads = options.jobs ? options.jobs : sys_processor_count();
  // Archives extracted into one shared directory go one at a time, so that
  // the overwrite rules meet their files in a fixed order.
  if ((options.command == LinuxCommand::extract && !options.recursive) || options.command == LinuxCommand::to_stdout)
    threads = 1;
  threads = static_cast<unsigned>(std::min<std::size_t>(threads, plan.jobs.size()));
  // A thread the system will not start is done without: the progress line
  // goes, and the archives are shared by the threads that did start (this
  // one at least).
  std::thread progress_thread;
  try {
    if (board.progress && !plan.jobs.empty()) progress_thread = std::thread(show_progress, std::ref(board));
  } catch (const std::system_error&) {
    board.progress = false;
  }
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) {
    try {
      pool.emplace_back(work, std::cref(settings), std::cref(plan.jobs), std::ref(board));
    } catch (const std::system_error&) {
      break;
    }
  }
  work(settings, plan.jobs, board);
  for (std::thread& t : pool) t.join();
  {
    const std::lock_guard<std::mutex> hold(board.lock);
    board.finished = true;
  }
  board.changed.notify_all();
  if (progress_thread.joinable()) progress_thread.join();
  clear_progress(board);

  RunSummary summary;
  summary.archives = plan.jobs.size();
  std::vector<std::string> failed;
  std::vector<bool> matched(options.member_globs.size(), false);
  for (std::size_t i = 0; i < plan.jobs.size(); ++i) {
    const ArchiveReport& r = board.reports[i];
    summary.members += r.members;
    summary.failed_members += r.failed_members;
    summary.bytes += r.bytes;
    if (r.failed) failed.push_back(plan.jobs[i].path);
    if (r.fatal) code = LINUX_EXIT_FATAL;
    else if (r.failed && code == LINUX_EXIT_OK) code = LINUX_EXIT_FAILED;
    for (std::size_t g = 0; g < r.globs_matched.size(); ++g)
      if (r.globs_matched[g]) matched[g] = true;
  }
  summary.failed_archives = failed.size();
  summary.seconds = static_cast<double>(sys_monotonic_ms() - started) / 1000.0;
  for (std::size_t g = 0; g < matched.size(); ++g) {
    if (matched[g] || plan.jobs.empty()) continue;
    put(STDERR_FD, "quillex: no member matches '" + options.member_globs[g] + "'\n");
    if (code == LINUX_EXIT_OK) code = LINUX_EXIT_FAILED;
  }
  const bool many = options.recursive || plan.jobs.size() > 1;
  if (many && (options.command == LinuxCommand::test || options.command == LinuxCommand::extract)) {
    if (options.json) put_out(board, summary_json_line(summary, failed));
    if (!options.quiet || !failed.empty()) {
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%.2f", summary.seconds);
      put(STDERR_FD, "quillex: " + std::to_string(summary.archives) + " archives, " + std::to_string(summary.members) +
                         " members, " + std::to_string(summary.bytes) + " bytes, " + std::to_string(failed.size()) +
                         " archives failed (" + std::to_string(summary.failed_members) + " members), " + seconds +
                         " s\n");
      for (const std::string& path : failed) put(STDERR_FD, "quillex: failed: " + path + "\n");
    }
  }
  if (board.stdout_error != 0) {
    put(STDERR_FD, "quillex: standard output: " + sys_error_text(board.stdout_error) + "\n");
    if (code == LINUX_EXIT_OK) code = LINUX_EXIT_FAILED;
  }
  return code;
}

}  // namespace quillex
