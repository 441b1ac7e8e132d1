// The long-option command line: safe member paths, targets made without
// following symbolic links, option parsing, and whole runs (JSON against the
// schema and the DOS listing, trees extracted as the DOS command line
// extracts them, hostile names, overwrite rules, the progress line).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "archive/codecs.h"
#include "decode/expand.h"
#include "entry/member_path.h"
#include "entry/member_target.h"
#include "harness.h"
#include "encoders.h"
#include "run/linux_archive.h"
#include "run/linux_options.h"
#include "run_helpers.h"
#include "sys/sys.h"

using namespace quillex;

namespace {

using Json = nlohmann::json;
using Components = std::vector<std::string>;

TEST(SafeMemberPath, TurnsHostilePathsIntoComponentsBelowTheTarget) {
  const struct {
    std::string path;
    std::string name;
    NameCharset charset;
    SafePathStatus status;
    Components components;
  } cases[] = {
      // A name is one component, whatever it holds.
      {"README.TXT", "README.TXT", NameCharset::cp437, SafePathStatus::ok, {"README.TXT"}},
      {"../../x", "../../x", NameCharset::cp437, SafePathStatus::adjusted, {".._.._x"}},
      {"/etc/x", "/etc/x", NameCharset::cp437, SafePathStatus::adjusted, {"_etc_x"}},
      {"\\..\\y", "\\..\\y", NameCharset::cp437, SafePathStatus::adjusted, {"_.._y"}},
      {"..", "..", NameCharset::cp437, SafePathStatus::empty, {}},
      {".", ".", NameCharset::cp437, SafePathStatus::empty, {}},
      {"", "", NameCharset::cp437, SafePathStatus::empty, {}},
      // Directories in the path: split, with empty, "." and ".." dropped.
      {"a/../../x", "x", NameCharset::cp437, SafePathStatus::adjusted, {"a", "x"}},
      {"../../x", "x", NameCharset::cp437, SafePathStatus::adjusted, {"x"}},
      {"/etc/x", "x", NameCharset::cp437, SafePathStatus::adjusted, {"etc", "x"}},
      {"a//./b/x", "x", NameCharset::cp437, SafePathStatus::adjusted, {"a", "b", "x"}},
      {"SUB/NESTED/DEEP.TXT", "DEEP.TXT", NameCharset::cp437, SafePathStatus::ok, {"SUB", "NESTED", "DEEP.TXT"}},
      {"\\..\\y/x", "x", NameCharset::cp437, SafePathStatus::adjusted, {"_.._y", "x"}},
      {"../..", "..", NameCharset::cp437, SafePathStatus::empty, {}},
      // Control characters, CP/M attribute bits, code page 437 and Latin-1.
      {std::string("a\nb\x7f", 4), std::string("a\nb\x7f", 4), NameCharset::cp437, SafePathStatus::adjusted, {"a_b_"}},
      {"PACK.DO\xC3", "PACK.DO\xC3", NameCharset::cp437, SafePathStatus::ok, {"PACK.DOC"}},
      {"\x82T\xE0", "\x82T\xE0", NameCharset::cp437, SafePathStatus::ok, {"\xC3\xA9T\xCE\xB1"}},
      {"Dir/Caf\xE9.txt", "Caf\xE9/txt", NameCharset::acorn, SafePathStatus::ok, {"Dir", "Caf\xC3\xA9.txt"}},
      {"Dir/x\x85", "x\x85", NameCharset::acorn, SafePathStatus::ok, {"Dir", "x\xEF\xBF\xBD"}},
  };
  for (const auto& c : cases) {
    Components got;
    EXPECT_EQ(safe_member_path(c.path, c.name, c.charset, got), c.status) << c.path;
    EXPECT_EQ(got, c.components) << c.path;
  }
}

TEST(SafeMemberPath, RefusesOverDeepPathsAndOverLongNames) {
  std::string deep;
  for (std::size_t i = 0; i < SAFE_PATH_MAX_DEPTH; ++i) deep += "d/";
  Components got;
  EXPECT_EQ(safe_member_path(deep + "x", "x", NameCharset::cp437, got), SafePathStatus::too_deep);
  EXPECT_EQ(safe_member_path(deep.substr(2) + "x", "x", NameCharset::cp437, got), SafePathStatus::ok);
  EXPECT_EQ(got.size(), SAFE_PATH_MAX_DEPTH);
  const std::string long_name(SAFE_COMPONENT_MAX + 1, 'n');
  EXPECT_EQ(safe_member_path("d/" + long_name, long_name, NameCharset::cp437, got), SafePathStatus::too_long);
}

// A directory with a target folder "out" and, beside it, what must never be
// written: "outside/secret".
struct TargetTree {
  TempDir dir = make_temp_dir();
  int root = -1;
  TargetTree() {
    mkdir((dir.path + "/out").c_str(), 0777);
    mkdir((dir.path + "/outside").c_str(), 0777);
    write_file(dir.path + "/outside/secret", "keep");
    root = open((dir.path + "/out").c_str(), O_RDONLY | O_DIRECTORY);
  }
  ~TargetTree() { close(root); }
  void link(const std::string& rel, const std::string& to) const {
    ASSERT_EQ(symlink(to.c_str(), (dir.path + "/out/" + rel).c_str()), 0);
  }
  TargetStatus create(const Components& components, OverwritePolicy policy, const std::string& text = "new") const {
    MemberTarget t;
    int error = 0;
    const TargetStatus s = open_member_target(root, components, false, policy, false, 0, t, error);
    if (s != TargetStatus::created) return s;
    EXPECT_EQ(write(t.file, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    return publish_member_target(t, error);
  }
  std::vector<std::string> outside() const { return list_files_recursive(dir.path + "/outside"); }
};

TEST(MemberTarget, ReplacesSymbolicLinksAndNeverFollowsThem) {
  TargetTree t;
  // A link where a directory belongs: in the way as a file is (refused, or
  // passed over), replaced by the directory only when files may be replaced.
  t.link("a", t.dir.path + "/outside");
  EXPECT_EQ(t.create({"a", "secret"}, OverwritePolicy::refuse), TargetStatus::exists);
  EXPECT_EQ(t.create({"a", "secret"}, OverwritePolicy::skip_existing), TargetStatus::kept);
  EXPECT_EQ(t.create({"a", "secret"}, OverwritePolicy::overwrite), TargetStatus::created);
  EXPECT_EQ(read_file(t.dir.path + "/out/a/secret"), "new");
  struct stat st;
  ASSERT_EQ(lstat((t.dir.path + "/out/a").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // A link where the file goes: it exists (refused), or it is replaced.
  t.link("f", t.dir.path + "/outside/secret");
  EXPECT_EQ(t.create({"f"}, OverwritePolicy::refuse), TargetStatus::exists);
  EXPECT_EQ(t.create({"f"}, OverwritePolicy::overwrite), TargetStatus::created);
  ASSERT_EQ(lstat((t.dir.path + "/out/f").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // A dangling link is replaced too, not created through.
  t.link("g", t.dir.path + "/outside/made");
  EXPECT_EQ(t.create({"g"}, OverwritePolicy::overwrite), TargetStatus::created);
  EXPECT_EQ(read_file(t.dir.path + "/outside/secret"), "keep");
  EXPECT_EQ(t.outside(), std::vector<std::string>{"secret"});
}

TEST(MemberTarget, AppliesTheOverwriteRules) {
  TargetTree t;
  EXPECT_EQ(t.create({"d", "f"}, OverwritePolicy::refuse, "one"), TargetStatus::created);
  EXPECT_EQ(t.create({"d", "f"}, OverwritePolicy::refuse, "two"), TargetStatus::exists);
  EXPECT_EQ(t.create({"d", "f"}, OverwritePolicy::skip_existing, "two"), TargetStatus::kept);
  EXPECT_EQ(read_file(t.dir.path + "/out/d/f"), "one");
  EXPECT_EQ(t.create({"d", "f"}, OverwritePolicy::overwrite, "three"), TargetStatus::created);
  EXPECT_EQ(read_file(t.dir.path + "/out/d/f"), "three");
  // keep_newer: the file (just made) is newer than a member of 1990, older than one of the far future.
  MemberTarget m;
  int error = 0;
  EXPECT_EQ(open_member_target(t.root, {"d", "f"}, false, OverwritePolicy::keep_newer, true, 631152000, m, error),
            TargetStatus::kept);
  EXPECT_EQ(open_member_target(t.root, {"d", "f"}, false, OverwritePolicy::keep_newer, true, 4102444800, m, error),
            TargetStatus::created);
  // Until it is published, the new file is a temporary beside the old one,
  // which a member that fails leaves as it was.
  EXPECT_EQ(read_file(t.dir.path + "/out/d/f"), "three");
  close_member_target(m);
  EXPECT_EQ(read_file(t.dir.path + "/out/d/f"), "three");
  EXPECT_EQ(list_files_recursive(t.dir.path + "/out"), std::vector<std::string>{"d/f"});
  ASSERT_EQ(unlink((t.dir.path + "/out/d/f").c_str()), 0);
  // A file where a directory belongs, a directory where the file goes.
  EXPECT_EQ(t.create({"d", "f"}, OverwritePolicy::refuse), TargetStatus::created);
  EXPECT_EQ(t.create({"d", "f", "g"}, OverwritePolicy::overwrite), TargetStatus::blocked);
  EXPECT_EQ(t.create({"d"}, OverwritePolicy::overwrite), TargetStatus::blocked);
}

TEST(LinuxOptions, FollowsLongOptionConventions) {
  const struct {
    std::vector<std::string> args;
    bool ok;
    LinuxCommand command;
    std::vector<std::string> archives;
    std::vector<std::string> globs;
    std::string error_part;
  } cases[] = {
      {{"--list", "a.arc"}, true, LinuxCommand::list, {"a.arc"}, {}, ""},
      {{"a.arc", "--lis", "b.arc"}, true, LinuxCommand::list, {"a.arc", "b.arc"}, {}, ""},
      {{"--extract", "--member=*.TXT", "a.arc", "--member", "x*"}, true, LinuxCommand::extract, {"a.arc"}, {"*.TXT", "x*"}, ""},
      {{"--test", "--", "--list", "-x"}, true, LinuxCommand::test, {"--list", "-x"}, {}, ""},
      {{"--stdout", "a.arc", "README", "*.DOC"}, true, LinuxCommand::to_stdout, {"a.arc"}, {"README", "*.DOC"}, ""},
      {{"--list", "--help"}, true, LinuxCommand::help, {}, {}, ""},
      {{"--version", "x"}, true, LinuxCommand::version, {"x"}, {}, ""},
      {{"--list"}, false, LinuxCommand::list, {}, {}, "no archive"},
      {{"--list", "--test", "a"}, false, LinuxCommand::list, {}, {}, "one of"},
      {{"--s", "a"}, false, LinuxCommand::none, {}, {}, "ambiguous"},
      {{"--frobnicate"}, false, LinuxCommand::none, {}, {}, "unrecognized option '--frobnicate'"},
      {{"--list", "-V", "a"}, false, LinuxCommand::none, {}, {}, "unrecognized option '-V'"},
      {{"--list", "--json=yes", "a"}, false, LinuxCommand::none, {}, {}, "doesn't allow"},
      {{"--list", "a", "--member"}, false, LinuxCommand::none, {}, {}, "requires an argument"},
      {{"--test", "--jobs=0", "a"}, false, LinuxCommand::none, {}, {}, "--jobs"},
      {{"--stdout", "--json", "a"}, false, LinuxCommand::none, {}, {}, "--json"},
      {{"--", "a"}, false, LinuxCommand::none, {}, {}, "one of"},
  };
  for (const auto& c : cases) {
    std::vector<const char*> argv{"quillex"};
    for (const std::string& a : c.args) argv.push_back(a.c_str());
    LinuxOptions o;
    std::string error;
    const bool ok = parse_linux_options(static_cast<int>(argv.size()), argv.data(), o, error);
    EXPECT_EQ(ok, c.ok) << c.args[0] << " " << error;
    if (ok) {
      EXPECT_EQ(o.command, c.command) << c.args[0];
      EXPECT_EQ(o.archives, c.archives) << c.args[0];
      EXPECT_EQ(o.member_globs, c.globs) << c.args[0];
    } else {
      EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
    }
  }
  std::vector<const char*> argv{"quillex", "--extract", "--jobs", "3", "--directory=out", "--keep-newer",
                                "--no-filetype-suffix", "--quiet", "--recursive", "--password", "pw", "a"};
  LinuxOptions o;
  std::string error;
  ASSERT_TRUE(parse_linux_options(static_cast<int>(argv.size()), argv.data(), o, error)) << error;
  EXPECT_EQ(o.jobs, 3u);
  EXPECT_EQ(o.directory, "out");
  EXPECT_EQ(o.overwrite, OverwritePolicy::keep_newer);
  EXPECT_FALSE(o.filetype_suffix);
  EXPECT_TRUE(o.quiet && o.recursive);
  EXPECT_EQ(o.password, "pw");
}

// ---------------------------------------------------------------------------
// Whole runs of the program.

std::vector<Json> json_lines(const std::string& text) {
  std::vector<Json> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
  return lines;
}

// The corpus folder as the walk's paths begin with it.
std::string corpus_root() {
  std::string root = corpus_path("");
  if (root.back() != '/') root += '/';
  return root;
}

// The archives of the corpus, as the recursive walk finds them (paths
// below it), with the format each was read as.
struct CorpusArchive {
  std::string format;
  bool damaged = false;
};
std::map<std::string, CorpusArchive> corpus_archives() {
  RunSpec spec;
  spec.args = {"--list", "--json", "--recursive", corpus_path("")};
  spec.keyboard = RunSpec::Keyboard::none;
  std::map<std::string, CorpusArchive> found;
  const std::string root = corpus_root();
  for (const Json& j : json_lines(run_quillex(spec).out))
    if (j["type"] == "archive")
      found[j["archive"].get<std::string>().substr(root.size())] = {
          j["format"].is_null() ? "" : j["format"].get<std::string>(), j["status"] == "damaged"};
  return found;
}

// A name with one of the archive extensions the walk once went by.
bool archive_named(const std::string& rel) {
  std::string lower = rel;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* ext : {".arc", ".ark", ".pak", ".spk", ".arcfs", ",ddc", ",3fb"})
    if (lower.ends_with(ext)) return true;
  return false;
}

// The files the walk must find, which it finds by content: outside cpm/,
// every name with an archive extension, the self-extractors (.com, .exe)
// and the crunched and CrLZH files kept as a sample's expected members
// (76 FE or 76 FD first); in cpm/, the files its EXPECTED.tsv lists (those are named by
// the disc's own extensions).
std::vector<std::string> files_with_archive_names() {
  std::vector<std::string> found;
  std::istringstream expected(read_file(corpus_path("cpm/EXPECTED.tsv")));
  const std::string sfx_com = ".com", sfx_exe = ".exe";
  for (std::string line; std::getline(expected, line);) {
    const std::string item = line.substr(0, line.find('\t'));
    if (item != "item" && item.find("::") == std::string::npos &&
        std::find(found.begin(), found.end(), "cpm/" + item) == found.end())
      found.push_back("cpm/" + item);
  }
  for (const std::string& rel : list_files_recursive(corpus_path(""))) {
    if (rel.starts_with("cpm/")) continue;
    std::string lower = rel;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool named = rel.starts_with("family/") && (lower.ends_with(sfx_com) || lower.ends_with(sfx_exe));
    named = named || archive_named(rel);
    const std::string head = read_file(corpus_path(rel)).substr(0, 2);
    if (named || head == "\x76\xFD" || head == "\x76\xFE") found.push_back(rel);
  }
  return found;
}

std::string hex_decode(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

struct DosRow {
  std::string name;
  unsigned long length = 0, size = 0;
  std::string method, date, time, crc;
};

// The member lines of a DOS listing (quillex -V): the name in 13 columns, then the fields.
std::vector<DosRow> dos_listing(const std::string& archive) {
  RunSpec spec;
  spec.args = {"-V", archive};
  spec.keyboard = RunSpec::Keyboard::none;
  const RunResult r = run_quillex(spec);
  std::vector<DosRow> rows;
  std::istringstream in(r.out);
  bool in_table = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("--------")) {
      in_table = true;
      continue;
    }
    if (line.starts_with("----")) in_table = false;
    if (!in_table || line.size() < 14 || line.starts_with("VELDRIX:")) continue;
    DosRow row;
    row.name = line.substr(0, 13);
    row.name.erase(row.name.find_last_not_of(' ') + 1);
    std::istringstream fields(line.substr(13));
    std::string ratio;
    fields >> row.length >> row.method >> row.size >> ratio >> row.date >> row.time >> row.crc;
    rows.push_back(row);
  }
  return rows;
}

std::string two(unsigned v) { return {static_cast<char>('0' + v / 10 % 10), static_cast<char>('0' + v % 10)}; }

TEST(LinuxRun, JsonListingValidatesAndAgreesWithTheDosListing) {
  RunSpec spec;
  spec.args = {"--list", "--json", "--recursive", corpus_path("")};
  spec.keyboard = RunSpec::Keyboard::none;
  const RunResult r = run_quillex(spec);
  // One archive of the corpus is damaged: it ends early.
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("W_BEEHIVE_UTILITYS_FATCAT24.ARC: the archive is damaged"), std::string::npos) << r.err;

  // Every line against the schema, by Debian's python3-jsonschema.
  write_file(r.dir + "/lines.jsonl", r.out);
  RunSpec check;
  check.args = {std::string(QUILLEX_SOURCE_DIR) + "/tests/tools/validate_json_lines.py",
                std::string(QUILLEX_SOURCE_DIR) + "/docs/quillex-listing.schema.json", r.dir + "/lines.jsonl"};
  check.keyboard = RunSpec::Keyboard::none;
  const RunResult valid = run_program("/usr/bin/python3", check);
  ASSERT_EQ(valid.exit_code, 0) << valid.out << valid.err;

  std::map<std::string, std::vector<Json>> members;
  std::map<std::string, std::string> formats;
  const std::string root = corpus_root();
  for (const Json& j : json_lines(r.out)) {
    const std::string rel = j.contains("archive") ? j["archive"].get<std::string>().substr(root.size()) : "";
    if (j["type"] == "member") members[rel].push_back(j);
    if (j["type"] == "archive") formats[rel] = j["format"].is_null() ? "" : j["format"].get<std::string>();
  }
  std::vector<std::string> walked;
  for (const auto& [rel, format] : formats) walked.push_back(rel);
  std::vector<std::string> named = files_with_archive_names();
  std::sort(named.begin(), named.end());
  ASSERT_EQ(walked, named);
  // The DOS command line reads the classic format: every member of those
  // archives agrees with its listing.
  std::size_t compared = 0;
  for (const auto& [rel, format] : formats) {
    // (A self-extractor's stub is walked by the DOS command line too.)
    if (format != "ARC" || !archive_named(rel)) continue;
    SCOPED_TRACE(rel);
    ++compared;
    const std::vector<DosRow> dos = dos_listing(corpus_path(rel));
    const std::vector<Json>& ours = members[rel];
    // A damaged archive too: the catalogue scans over the damage for more
    // headers as the DOS walk does, and finds the same members.
    ASSERT_EQ(ours.size(), dos.size());
    ASSERT_FALSE(dos.empty());
    for (std::size_t i = 0; i < ours.size(); ++i) {
      const Json& j = ours[i];
      const DosRow& d = dos[i];
      EXPECT_EQ(hex_decode(j["name_hex"]), d.name);
      EXPECT_EQ(j["original_size"].get<unsigned long>(), d.length);
      EXPECT_EQ(j["compressed_size"].get<unsigned long>(), d.size);
      EXPECT_EQ(j["method_name"].get<std::string>(), d.method);
      const unsigned date = j["dos_date"], time = j["dos_time"];
      EXPECT_EQ(two((date >> 5) & 15) + "-" + two(date & 31) + "-" + two((date >> 9) + 80), d.date);
      EXPECT_EQ(two(time >> 11) + ":" + two((time >> 5) & 63) + ":" + two(2 * (time & 31)), d.time);
      char crc[8];
      std::snprintf(crc, sizeof crc, "%04X", j["crc"].get<unsigned>());
      EXPECT_EQ(crc, d.crc);
    }
  }
  EXPECT_GE(compared, 34u);
}

TEST(LinuxRun, RecursiveExtractGivesTheDosBytesAndASummary) {
  RunSpec spec;
  spec.args = {"--extract", "--recursive", "--jobs", "2", corpus_path(""), "--directory", "OUT"};
  spec.keyboard = RunSpec::Keyboard::none;
  const RunResult r = run_quillex(spec);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("quillex: " + std::to_string(files_with_archive_names().size()) + " archives, "),
            std::string::npos)
      << r.err;

  // Archives of the classic format: the bytes of the DOS command line, and
  // its verdict. The family (PAK, ARC 6/7, Spark, ArcFS): the expected bytes
  // kept beside the PAK and ARC 6/7 samples; the damaged samples fail.
  std::set<std::string> expected_failed;
  std::size_t compared = 0;
  std::set<std::string> damaged;
  std::set<std::string> cut_archives;
  std::set<std::string> family;  // the archives of the ARC family, whose verdicts are compared
  const std::map<std::string, CorpusArchive> archives = corpus_archives();
  for (const auto& [rel, archive] : archives) {
    // The walk's new finds (self-extractors, CP/M files) and the CP/M
    // shelf, which has a test of its own (cpm_shelf.cpp), are left out.
    if (!archive_named(rel) || rel.starts_with("cpm/")) continue;
    if (archive.format == "ARC" || archive.format == "PAK" || archive.format == "ARC7" || archive.format == "Spark" ||
        archive.format == "ArcFS")
      family.insert(corpus_path(rel));
  }
  for (const auto& [rel, archive] : archives) {
    SCOPED_TRACE(rel);
    if (!family.count(corpus_path(rel))) continue;
    const std::string& format = archive.format;
    if (archive.damaged) damaged.insert(rel);
    const std::string ours = r.dir + "/OUT/" + rel.substr(0, rel.rfind('.'));
    std::string reference;
    const TempDir work = make_temp_dir();  // one archive per DOS run, into "dos/"
    if (format == "ARC") {
      ASSERT_EQ(mkdir((work.path + "/dos").c_str(), 0777), 0);
      RunSpec dos;
      dos.cwd = work.path;
      dos.args = {corpus_path(rel), "dos/"};
      dos.keyboard = RunSpec::Keyboard::none;
      if (run_quillex(dos).exit_code != 0) expected_failed.insert(corpus_path(rel));
      reference = work.path + "/dos";
    } else {
      if (rel.find("/damaged/") != std::string::npos) expected_failed.insert(corpus_path(rel));
      const std::size_t slash = rel.rfind('/');
      reference = corpus_path(rel.substr(0, slash) + "/expected/" + rel.substr(slash + 1));
      if (sys_path_kind(reference) != FileKind::directory) continue;
    }
    ++compared;
    // What --recursive opens inside members is not the DOS command line's:
    // an archive member X.ARC into the folder X beside it (left out here),
    // and a squeezed, crunched or CrLZH member (76 FF, FE or FD first)
    // written as what it holds, under the name inside (one file for one).
    std::vector<std::string> files;
    const std::vector<std::string> all_ours = list_files_recursive(ours);
    for (const std::string& f : all_ours) {
      const std::size_t slash = f.find('/');
      const std::string top = f.substr(0, slash);
      const bool nested = slash != std::string::npos &&
                          std::any_of(all_ours.begin(), all_ours.end(), [&](const std::string& g) {
                            return g.starts_with(top + ".") && g.find('/') == std::string::npos;
                          });
      if (!nested) files.push_back(f);
    }
    std::vector<std::string> expected_files;
    std::size_t unwrapped = 0;
    for (const std::string& f : list_files_recursive(reference)) {
      const std::string head = read_file(reference + "/" + f).substr(0, 2);
      if (head == "\x76\xFD" || head == "\x76\xFE" || head == "\x76\xFF")
        ++unwrapped;
      else
        expected_files.push_back(f);
    }
    std::vector<std::string> unwrapped_files;
    std::set_difference(files.begin(), files.end(), expected_files.begin(), expected_files.end(),
                        std::back_inserter(unwrapped_files));
    EXPECT_LE(unwrapped_files.size(), unwrapped);
    for (const std::string& f : unwrapped_files) files.erase(std::find(files.begin(), files.end(), f));
    if (damaged.count(rel) || expected_failed.count(corpus_path(rel))) {
      // The members before the damage (see the listing test above), and
      // none of those that fail: they leave no file.
      EXPECT_TRUE(std::includes(expected_files.begin(), expected_files.end(), files.begin(), files.end()));
    } else {
      ASSERT_EQ(files, expected_files);
    }
    for (const std::string& f : files) {
      const std::string got = read_file(ours + "/" + f);
      const std::string want = read_file(reference + "/" + f);
      // A member whose data run on past its header's size is cut there
      // (the DOS command line writes on, and fails the CRC), with a warning.
      const std::string cut = corpus_path(rel) + ": " + f + ": warning: the data run on past the header's size";
      if (r.err.find(cut) != std::string::npos) {
        EXPECT_TRUE(got.size() < want.size() && want.compare(0, got.size(), got) == 0) << f;
        cut_archives.insert(corpus_path(rel));
      } else {
        EXPECT_TRUE(got == want) << f;
      }
    }
  }
  EXPECT_GE(compared, 40u);
  // Exit status 1 exactly when members failed, and the failed archives named.
  ASSERT_FALSE(expected_failed.empty());
  EXPECT_EQ(r.exit_code, 1);
  std::set<std::string> named;
  std::istringstream err(r.err);
  for (std::string line; std::getline(err, line);)
    if (line.starts_with("quillex: failed: ") && family.count(line.substr(17))) named.insert(line.substr(17));
  // What --recursive opens inside members may need a coder this build
  // lacks (Crunch v2 in an LBR in an ARC): such an archive fails for it.
  if (!codec_expandable(CODEC_CRUNCH2)) {
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);) {
      const std::size_t chain = line.find("::");
      if (line.starts_with("quillex: ") && chain != std::string::npos && line.find("unknown compression method") != std::string::npos)
        named.erase(line.substr(9, chain - 9));
    }
  }
  for (const std::string& cut : cut_archives)
    if (!named.count(cut)) expected_failed.erase(cut);
  EXPECT_EQ(named, expected_failed);

  // A tree whose archives are all well.
  RunSpec good;
  good.files = {{"in/a/STORED.ARC", read_file(corpus_path("STORED.ARC"))},
                {"in/b.arc", read_file(corpus_path("real/cpm.arc"))},
                {"in/notes.txt", "not an archive by its name"}};
  good.args = {"--extract", "--recursive", "in", "--directory=out"};
  good.keyboard = RunSpec::Keyboard::none;
  const RunResult g = run_quillex(good);
  EXPECT_EQ(g.exit_code, 0) << g.err;
  EXPECT_EQ(list_files_recursive(g.dir + "/out"),
            (std::vector<std::string>{"a/STORED/PALL90.BIN", "a/STORED/PEMPTY.DAT", "a/STORED/PRAND.BIN", "b/DDTZ.COM",
                                      "b/READ.COM"}));
  EXPECT_NE(g.err.find("quillex: 2 archives, 5 members, "), std::string::npos) << g.err;
}

TEST(LinuxRun, HostileNamesStayInsideTheTarget) {
  RunSpec spec;
  spec.files = {{"evil.arc", archive_of({text_member("../../x", "1"), text_member("/etc/x", "2"),
                                         text_member("a/../../x", "3"), text_member("\\..\\y", "4"),
                                         text_member("..", "5"), text_member("ok", "6")})},
                {"outside/keep", "keep"}};
  spec.args = {"--extract", "evil.arc", "--directory", "deep/out"};
  spec.keyboard = RunSpec::Keyboard::none;
  RunResult r = run_quillex(spec);
  EXPECT_EQ(r.exit_code, 1);  // ".." leaves no name to write
  EXPECT_NE(r.err.find("quillex: evil.arc: ..: no safe name"), std::string::npos) << r.err;
  EXPECT_EQ(list_files_recursive(r.dir), (std::vector<std::string>{"deep/out/.._.._x", "deep/out/_.._y",
                                                                    "deep/out/_etc_x", "deep/out/a_.._.._x",
                                                                    "deep/out/ok", "evil.arc", "outside/keep"}));
  // A symbolic link planted at a member's place is replaced, not written through.
  spec.cwd = r.dir;
  ASSERT_EQ(unlink((r.dir + "/deep/out/ok").c_str()), 0);
  ASSERT_EQ(symlink("../../outside/keep", (r.dir + "/deep/out/ok").c_str()), 0);
  spec.args = {"--extract", "--overwrite", "evil.arc", "--member", "ok", "--directory", "deep/out"};
  const RunResult again = run_quillex(spec);
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(read_file(r.dir + "/outside/keep"), "keep");
  EXPECT_EQ(read_file(r.dir + "/deep/out/ok"), "6");
}

// An ARC 6 subdirectory item (method 30): its data are a member sequence
// of their own, with its end marker.
ArcMember subdirectory(const std::string& name, const std::vector<ArcMember>& inside) {
  ArcMember dir;
  dir.name = name;
  dir.method = 30;
  dir.data = build_archive(inside);
  return dir;
}

TEST(LinuxRun, HostileDirectoriesInsideAnArchiveStayInsideTheTarget) {
  RunSpec spec;
  spec.files = {{"dirs.arc", archive_of({subdirectory("..", {text_member("x", "1")}),
                                         subdirectory("/etc", {text_member("x", "2")}),
                                         subdirectory("a/../..", {text_member("x", "3")}),
                                         subdirectory("\\..\\y", {text_member("x", "4")}),
                                         subdirectory("b", {subdirectory("..", {text_member("z", "5")})})})},
                {"outside/keep", "keep"}};
  spec.args = {"--extract", "--json", "--overwrite", "dirs.arc", "--directory=deep/out"};
  spec.keyboard = RunSpec::Keyboard::none;
  const RunResult r = run_quillex(spec);
  std::map<std::string, std::string> written;
  for (const Json& j : json_lines(r.out))
    if (j["type"] == "member" && j.contains("written")) written[j["path"]] = j["written"];
  EXPECT_EQ(written["../x"], "x");
  EXPECT_EQ(written["/etc/x"], "etc/x");
  EXPECT_EQ(written["a/../../x"], "a/x");
  EXPECT_EQ(written["\\..\\y/x"], "_.._y/x");
  EXPECT_EQ(written["b/../z"], "b/z");
  EXPECT_EQ(list_files_recursive(r.dir),
            (std::vector<std::string>{"deep/out/_.._y/x", "deep/out/a/x", "deep/out/b/z", "deep/out/etc/x",
                                      "deep/out/x", "dirs.arc", "outside/keep"}));
  // Directory items and their files agree: ".." is the folder the files
  // went to (nothing to make, no failure), "/etc" is "etc", not "_etc".
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(access((r.dir + "/deep/out/_etc").c_str(), F_OK), -1);
  EXPECT_EQ(written["/etc"], "etc");
}

TEST(LinuxRun, OverwriteRulesSelectionAndStdout) {
  RunSpec spec;
  spec.files = {{"t.arc", archive_of({text_member("ONE.TXT", "one"), text_member("TWO.BIN", "two")})},
                {"g.arc", read_file(corpus_path("GARBLED.ARC"))}};
  spec.keyboard = RunSpec::Keyboard::none;
  spec.args = {"--extract", "t.arc"};
  RunResult r = run_quillex(spec);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  spec.cwd = r.dir;
  const struct {
    std::vector<std::string> args;
    int code;
    std::string err_part;
  } cases[] = {
      {{"--extract", "t.arc"}, 1, "quillex: t.arc: ONE.TXT: exists: not overwritten"},
      {{"--extract", "--skip-existing", "t.arc"}, 0, ""},
      {{"--extract", "--overwrite", "t.arc", "--member=*.bin"}, 0, ""},
      {{"--test", "--quiet", "t.arc", "--member", "*.none"}, 1, "no member matches '*.none'"},
      {{"--list", "missing.arc"}, 2, "quillex: missing.arc: cannot open"},
      {{"--test", "g.arc", "--password", "opensesame"}, 0, ""},
      {{"--test", "g.arc"}, 1, "quillex: g.arc: PRAND.BIN: CRC check failed"},
  };
  for (const auto& c : cases) {
    spec.args = c.args;
    const RunResult x = run_quillex(spec);
    EXPECT_EQ(x.exit_code, c.code) << c.args[0] << x.err;
    EXPECT_NE(x.err.find(c.err_part), std::string::npos) << x.err;
  }
  spec.args = {"--stdout", "t.arc", "two.bin", "ONE.*"};
  const RunResult out = run_quillex(spec);
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.out, "onetwo");  // archive order
  EXPECT_EQ(out.err, "");
  spec.args = {"--test", "t.arc"};
  const RunResult tested = run_quillex(spec);
  EXPECT_EQ(tested.out, "t.arc: ONE.TXT: OK\nt.arc: TWO.BIN: OK\n");
}

// "-" reads the archive from standard input, a pipe here: it is copied to a
// temporary file first, so that readers that seek (ArcFS's catalogue)
// work as on the file itself.
TEST(LinuxRun, StandardInputIsAnArchiveLikeAFile) {
  const std::string arc = archive_of({text_member("ONE.TXT", "one"), text_member("TWO.BIN", "two")});
  const std::string arcfs = read_file(corpus_path("family/acorn/arcfs-compressed13.arc"));
  RunSpec spec;
  spec.files = {{"t.arc", arc}, {"f.arc", arcfs}};
  auto without_name = [](std::string text, const std::string& name) {
    for (std::size_t at; (at = text.find("\"" + name + "\"")) != std::string::npos;) text.replace(at, name.size() + 2, "\"A\"");
    return text;
  };
  for (const auto& [file, bytes] : {std::pair<std::string, std::string>{"t.arc", arc}, {"f.arc", arcfs}}) {
    spec.stdin_bytes = "";
    spec.args = {"--list", "--json", file};
    const RunResult from_file = run_quillex(spec);
    spec.stdin_bytes = bytes;
    spec.args = {"--list", "--json", "-"};
    const RunResult from_pipe = run_quillex(spec);
    EXPECT_EQ(from_pipe.exit_code, from_file.exit_code) << file << from_pipe.err;
    EXPECT_EQ(without_name(from_pipe.out, "-"), without_name(from_file.out, file)) << file;
    EXPECT_NE(from_pipe.out.find("\"archive\":\"-\""), std::string::npos) << from_pipe.out;
  }

  spec.stdin_bytes = arc;
  spec.args = {"--test", "-"};
  RunResult r = run_quillex(spec);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "-: ONE.TXT: OK\n-: TWO.BIN: OK\n");
  spec.args = {"--extract", "-", "--directory", "out"};
  r = run_quillex(spec);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(read_file(r.dir + "/out/ONE.TXT"), "one");
  EXPECT_EQ(read_file(r.dir + "/out/TWO.BIN"), "two");
  // Read once: a second "-" is refused, the first still read.
  spec.args = {"--test", "-", "-"};
  r = run_quillex(spec);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("quillex: -: standard input given twice"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "-: ONE.TXT: OK\n-: TWO.BIN: OK\n");
}

TEST(LinuxRun, ProgressLineOnATerminalOnly) {
  RunSpec spec;
  spec.args = {"--test", "--recursive", "--jobs=2", corpus_path("walnut")};
  spec.keyboard = RunSpec::Keyboard::none;
  spec.stderr_pty = true;
  const RunResult tty = run_quillex(spec);
  EXPECT_NE(tty.err.find("\rquillex: 1/13 archives, "), std::string::npos) << tty.err;
  EXPECT_NE(tty.err.find("\r\x1b[K"), std::string::npos);
  spec.stderr_pty = false;
  const RunResult piped = run_quillex(spec);
  EXPECT_EQ(piped.err.find('\r'), std::string::npos) << piped.err;
  EXPECT_EQ(piped.err.find("\x1b"), std::string::npos);
  EXPECT_EQ(piped.out, tty.out);
  spec.stderr_pty = true;
  spec.args.insert(spec.args.begin(), "--quiet");
  const RunResult quiet = run_quillex(spec);
  EXPECT_EQ(quiet.err.find("\x1b"), std::string::npos) << quiet.err;
}

}  // namespace

// While one archive is read its lines are handed on: a large archive's
// listing and test results reach the run's outlet before the archive is
// done, the first at once, in order and together the same as the lines
// written when the archive is done; standard output that takes no more
// stops the archive there.
TEST(LinuxRun, LinesAreHandedOnAsMembersAreHandled) {
  constexpr std::size_t COUNT = 3000;
  std::vector<ArcMember> members;
  for (std::size_t i = 0; i < COUNT; ++i) members.push_back(make_member("M" + std::to_string(i), 2, bytes_of("x")));
  const std::vector<std::uint8_t> bytes = build_archive(members);
  const TempDir dir = make_temp_dir();
  const std::string path = dir.path + "/MANY.ARC";
  write_file(path, std::string(bytes.begin(), bytes.end()));
  struct Seen {
    std::string out;
    std::vector<std::size_t> members_then;  // members handled at each hand-over
    bool refuse = false;                     // answer as standard output that takes no more
  };
  auto pass_on = [](void* user, ArchiveReport& r) {
    auto& seen = *static_cast<Seen*>(user);
    seen.out += r.out;
    r.out.clear();
    seen.members_then.push_back(r.members);
    if (seen.refuse) r.stdout_error = EPIPE;
  };
  for (const char* command : {"--list", "--test"}) {
    SCOPED_TRACE(command);
    const char* argv[] = {"quillex", command, "--json", path.c_str()};
    LinuxOptions options;
    std::string error;
    ASSERT_TRUE(parse_linux_options(4, argv, options, error)) << error;
    LinuxSettings settings;
    settings.options = &options;
    const std::unique_ptr<ArchiveWorker> worker = make_archive_worker();
    ArchiveJob job;
    job.path = path;
    std::atomic<std::uint64_t> done{0};
    ArchiveReport whole;
    run_archive(settings, *worker, job, whole, done);
    ASSERT_EQ(whole.members, COUNT);

    Seen seen;
    ArchiveReport parts;
    parts.outlet.pass_on = pass_on;
    parts.outlet.user = &seen;
    run_archive(settings, *worker, job, parts, done);
    EXPECT_EQ(seen.out + parts.out, whole.out);
    ASSERT_GE(seen.members_then.size(), 2u);
    EXPECT_EQ(seen.members_then.front(), 1u);
    EXPECT_LT(seen.members_then.back(), COUNT);

    Seen refused;
    refused.refuse = true;
    ArchiveReport stopped;
    stopped.outlet.pass_on = pass_on;
    stopped.outlet.user = &refused;
    run_archive(settings, *worker, job, stopped, done);
    EXPECT_EQ(stopped.members, 1u);
    EXPECT_EQ(stopped.stdout_error, EPIPE);
  }
}

// An archive of `count` empty stored members, written straight to `path`.
void write_empty_members(const std::string& path, std::size_t count) {
  std::string bytes;
  bytes.reserve(count * 29 + 2);
  for (std::size_t i = 0; i < count; ++i) {
    char header[29] = {0x1A, 0x02};
    std::snprintf(header + 2, 13, "M%07u.TXT", static_cast<unsigned>(i % 10000000));
    bytes.append(header, sizeof header);  // sizes, date, time and CRC all zero: an empty member
  }
  bytes += std::string("\x1A\x00", 2);
  write_file(path, bytes);
}

// Listing and testing an archive take memory that does not grow with its
// member count: a million members list and test, every line written,
// within 64 MB of address space (thread stacks and libraries included),
// which the catalogue of a million members alone used to pass threefold.
TEST(LinuxRun, AMillionMembersListAndTestInSixtyFourMegabytes) {
  const TempDir dir = make_temp_dir();
  const std::string archive = dir.path + "/HUGE.ARC";
  constexpr std::size_t MEMBERS = 1000000;
  write_empty_members(archive, MEMBERS);
#if defined(__SANITIZE_ADDRESS__)
  // No limit can hold the sanitizers' reservations: one reading, for the
  // sanitizers' eyes on the two passes over a large input.
  const std::vector<const char*> commands = {"--test --json"};
#else
  const std::vector<const char*> commands = {"--list", "--test --json", "--list --json --jobs 2"};
#endif
  for (const char* command : commands) {
    SCOPED_TRACE(command);
    RunSpec spec;
    spec.keyboard = RunSpec::Keyboard::none;
    spec.timeout_seconds = 300;
    // The lines are counted, not kept.
    spec.args = {"-c", std::string("{ \"$0\" ") + command + " \"$1\"; echo \"exit $?\" >&2; } | wc -l", QUILLEX_BIN,
                 archive};
#if !defined(__SANITIZE_ADDRESS__)
    spec.address_space_limit = 64ll << 20;
#endif
    const RunResult r = run_program("/bin/sh", spec);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("exit 0\n"), std::string::npos) << r.err;
    const bool json = std::string(command).find("json") != std::string::npos;
    // Listed for people: the title, two header lines and the totals' two.
    EXPECT_EQ(std::stoul(r.out), json ? MEMBERS + 1 : MEMBERS + 5);
  }
}
