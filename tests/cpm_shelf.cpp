// The CP/M shelf through the long-option command line: LBR libraries and
// squeezed, crunched and CrLZH files known by their content, what is not
// ours named and never read as ARC, and damaged libraries. The samples
// and what each must yield are in tests/data/cpm (EXPECTED.tsv).
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "archive/codecs.h"
#include "archive/format.h"
#include "decode/expand.h"
#include "encoders.h"
#include "harness.h"
#include "test_bytes.h"

namespace {

using namespace quillex;
using Json = nlohmann::json;

struct ExpectedRow {
  std::string item;  // the file, then "::" and a member name per level
  std::string inside;
  std::string kind;
  std::string check;
  std::string length;
  std::string sha256;
};

std::vector<ExpectedRow> expected_rows() {
  std::vector<ExpectedRow> rows;
  std::istringstream in(read_file(corpus_path("cpm/EXPECTED.tsv")));
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string field; std::getline(fields, field, '\t');) f.push_back(field);
    if (f.size() == 6) rows.push_back({f[0], f[1], f[2], f[3], f[4], f[5]});
  }
  return rows;
}

std::vector<Json> json_lines(const std::string& text) {
  std::vector<Json> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
  return lines;
}

std::size_t depth_of(const std::string& item) {
  std::size_t depth = 0;
  for (std::size_t at = item.find("::"); at != std::string::npos; at = item.find("::", at + 2)) ++depth;
  return depth;
}

RunResult run_args(std::vector<std::string> args) {
  RunSpec spec;
  spec.args = std::move(args);
  spec.keyboard = RunSpec::Keyboard::none;
  return run_quillex(spec);
}

// Every file of the samples and every member of their libraries, as one
// listing of the folder finds them: each library's directory check and
// member count, each member's name, length and whether a CRC is recorded;
// each single file's format and the name inside; what is not ours, named.
TEST(CpmShelf, OneListingOfTheFolderFindsEveryTopLevelItem) {
  const RunResult r = run_args({"--list", "--json", "--recursive", corpus_path("cpm")});
  std::map<std::string, Json> archives;                // by file name
  std::map<std::string, std::vector<Json>> members;   // by file name
  for (const Json& j : json_lines(r.out)) {
    const std::string path = j["archive"];
    const std::string file = path.substr(path.rfind('/') + 1);
    if (j["type"] == "archive") archives[file] = j;
    if (j["type"] == "member") members[file].push_back(j);
  }
  const std::map<std::string, std::string> formats = {
      {"lbr", "LBR"},          {"squeeze", "Squeezed"}, {"crunch1", "Crunched"}, {"crunch2", "Crunched"},
      {"crlzh1", "CrLZH"},     {"crlzh2", "CrLZH"},     {"arc", "ARC"},         {"arc_cpm_sfx", "ARC"}};
  const std::map<std::string, std::string> directory_checks = {
      {"dir crc ok", "ok"}, {"dir crc none", "not_recorded"}, {"dir crc FFFF", "not_recorded"},
      {"dir crc FAILS", "fails"}};
  std::size_t rows = 0;
  for (const ExpectedRow& row : expected_rows()) {
    const std::size_t depth = depth_of(row.item);
    const std::string file = row.item.substr(0, row.item.find("::"));
    SCOPED_TRACE(row.item + " " + row.kind);
    if (depth == 0) {
      ASSERT_TRUE(archives.count(file));
      const Json& a = archives[file];
      if (row.kind.starts_with("not ours: ")) {
        EXPECT_EQ(a["status"], "not_ours");
        EXPECT_EQ(a["identified"], row.kind.substr(10));
        EXPECT_TRUE(a["format"].is_null());
        EXPECT_TRUE(members[file].empty());
        ++rows;
        continue;
      }
      ASSERT_TRUE(formats.count(row.kind));
      EXPECT_EQ(a["format"], formats.at(row.kind));
      if (row.kind == "lbr") {
        EXPECT_EQ(a["members"].get<std::size_t>(), std::stoul(row.length));
        EXPECT_EQ(a["directory_crc"], directory_checks.at(row.check));
        EXPECT_EQ(a.contains("warning"), row.check == "dir crc FAILS");
      } else if (row.kind != "arc" && row.kind != "arc_cpm_sfx") {
        ASSERT_EQ(members[file].size(), 1u);
        const Json& m = members[file][0];
        EXPECT_EQ(m["name"], row.inside);
        EXPECT_EQ(m["check"], row.kind == "squeeze" ? "sum16" : "sum16_trailing");
        EXPECT_EQ(m["original_size"], 0);  // none is recorded
        EXPECT_EQ(m["crc"].is_null(), row.kind != "squeeze");
      } else {
        EXPECT_EQ(a["status"], "ok");
      }
      ++rows;
    } else if (depth == 1 && row.kind == "lbr-member" && archives[file]["format"] == "LBR") {
      const std::string name = row.item.substr(row.item.find("::") + 2);
      const Json* found = nullptr;
      for (const Json& m : members[file])
        if (m["name"] == name) found = &m;
      ASSERT_NE(found, nullptr);
      EXPECT_EQ((*found)["original_size"].get<unsigned long>(), std::stoul(row.length));
      EXPECT_EQ((*found)["check"], "crc16_xmodem");
      EXPECT_EQ((*found)["crc"].is_null(), row.check == "crc none");
      ++rows;
    }
  }
  EXPECT_GE(rows, 200u);
}

// What is not ours is named, never read as ARC: exit status 1, no member,
// nothing extracted; no archive at all is "not an archive". The walk of a
// folder names what it comes upon without failing for it.
TEST(CpmShelf, WhatIsNotOursIsNamedAndNotRead) {
  const TempDir dir = make_temp_dir();
  write_file(dir.path + "/EMPTY", "");
  write_file(dir.path + "/DATA.ZIP", std::string("PK\x03\x04", 4) + std::string(40, '\0'));
  // A program that holds 1A 00 (once the end of an empty ARC) inside.
  write_file(dir.path + "/PROG.COM", std::string("\xC3\x00\x01program text\x1A\x00more", 22));
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {corpus_path("cpm/ENTERPRS_CPM_UTILS_F_HTC-OVL.LZH"), "not an ARC archive: an LZH archive"},
      {corpus_path("cpm/ENTERPRS_C64_GAMES_SPECTRUM.ARC"), "not an ARC archive: a Commodore ARC archive"},
      {corpus_path("cpm/ENTERPRS_C128_UTIL_WINDOW12.ARC"), "not an ARC archive: a Commodore ARC archive"},
      {corpus_path("cpm/SIMTEL_SIGM_VOLS000_VOL053_DEMO.SAM"),
       "not an ARC archive: a file that starts with 0x1A but holds no ARC header"},
      {dir.path + "/DATA.ZIP", "not an ARC archive: a ZIP archive"},
      {dir.path + "/EMPTY", "not an archive"},
      {dir.path + "/PROG.COM", "not an archive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const TempDir out = make_temp_dir();
    for (const char* command : {"--list", "--test", "--extract"}) {
      const RunResult r = run_args({command, c.path, "--directory", out.path});
      EXPECT_EQ(r.exit_code, 1) << command;
      EXPECT_EQ(r.err, "quillex: " + c.path + ": " + c.message + "\n") << command;
      EXPECT_EQ(r.out, "") << command;
    }
    EXPECT_TRUE(list_files_recursive(out.path).empty());
  }
  // Walked: named, not failed (the walk was not asked for them).
  const RunResult walk = run_args({"--test", "--recursive", dir.path});
  EXPECT_EQ(walk.exit_code, 0) << walk.err;
  EXPECT_NE(walk.err.find("DATA.ZIP: not an ARC archive: a ZIP archive"), std::string::npos) << walk.err;
  EXPECT_EQ(walk.err.find("EMPTY"), std::string::npos) << walk.err;
  EXPECT_EQ(walk.err.find("PROG.COM"), std::string::npos) << walk.err;
}

// A library whose directory CRC fails is read on, with a warning that the
// listing and its JSON carry; one cut short inside a member is damaged.
TEST(CpmShelf, DamagedLibraries) {
  const std::string lbr = read_file(corpus_path("cpm/JSAGE_ZNODE3_Z3NEW_CD39.LBR"));
  const TempDir dir = make_temp_dir();
  std::string bad_crc = lbr;
  bad_crc[0x7F] = static_cast<char>(bad_crc[0x7F] ^ 0x55);  // the filler of the directory's last entry
  write_file(dir.path + "/BADCRC.LBR", bad_crc);
  write_file(dir.path + "/CUT.LBR", lbr.substr(0, lbr.size() - 1000));

  const RunResult listed = run_args({"--list", "--json", dir.path + "/BADCRC.LBR"});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_EQ(listed.err, "quillex: " + dir.path + "/BADCRC.LBR: the directory's CRC fails: read on\n");
  const std::vector<Json> lines = json_lines(listed.out);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines.back()["status"], "ok");
  EXPECT_EQ(lines.back()["directory_crc"], "fails");
  EXPECT_EQ(lines.back()["warning"], "the directory's CRC fails: read on");

  const RunResult cut = run_args({"--list", "--json", dir.path + "/CUT.LBR"});
  EXPECT_EQ(cut.exit_code, 1);
  const std::vector<Json> cut_lines = json_lines(cut.out);
  ASSERT_EQ(cut_lines.size(), 6u);
  EXPECT_EQ(cut_lines.back()["status"], "damaged");
  EXPECT_EQ(cut_lines.back()["directory_crc"], "ok");
  // The member the end cuts is listed with what is there of it.
  EXPECT_EQ(cut_lines[4]["name"], "CD39.ZZ0");
  EXPECT_EQ(cut_lines[4]["original_size"].get<unsigned long>(), 10368u - 1000u);

  // Tested (the members as stored): the directory's CRC costs nothing but
  // the warning; the cut member fails its CRC and the others pass theirs.
  const RunResult bad_crc_test = run_args({"--test", "--raw", dir.path + "/BADCRC.LBR"});
  EXPECT_EQ(bad_crc_test.exit_code, 0) << bad_crc_test.err;
  const RunResult cut_test = run_args({"--test", "--raw", "--quiet", dir.path + "/CUT.LBR"});
  EXPECT_EQ(cut_test.exit_code, 1);
  EXPECT_EQ(cut_test.out, dir.path + "/CUT.LBR: CD39.ZZ0: FAILED (CRC check failed)\n");
}

// A library inside an ARC goes to a folder of its member's name without the
// extension, beside it; a member whose name would leave "." or ".." ("..LBR")
// gets its name with '.' made '_' and stays inside the target.
TEST(CpmShelf, NestedFoldersStayInsideTheTarget) {
  const std::string lbr = read_file(corpus_path("cpm/JSAGE_ZNODE3_Z3NEW_CD39.LBR"));
  const Bytes bytes = bytes_of(lbr);
  const std::vector<std::uint8_t> archive =
      build_archive({make_member("..LBR", 2, bytes), make_member("...LBR", 2, bytes), make_member("CD.LBR", 2, bytes)});
  const TempDir dir = make_temp_dir();
  write_file(dir.path + "/in/NEST.ARC", std::string(archive.begin(), archive.end()));
  const RunResult r = run_args({"--extract", "--recursive", "--raw", dir.path + "/in", "--directory", dir.path + "/out/x"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::set<std::string> folders;
  for (const std::string& f : list_files_recursive(dir.path + "/out")) folders.insert(f.substr(0, f.rfind('/')));
  EXPECT_EQ(folders, (std::set<std::string>{"x/NEST", "x/NEST/__LBR", "x/NEST/___LBR", "x/NEST/CD"}));
  EXPECT_EQ(list_files_recursive(dir.path + "/in"), std::vector<std::string>{"NEST.ARC"});
}

// The samples' own checks and bytes, at every depth, through one test run
// and one extraction of the folder: each library's directory check, each
// member's CRC verdict, each squeezed, crunched and CrLZH item's sum (the
// expanded file written under the name inside it), nested libraries opened
// into folders of their own, and the length and sha256 of every file
// written (a member that fails its check kept as NAME.broken). Rows of a coder this build lacks are passed over.
TEST(CpmShelf, EveryRowOfTheSamplesAtEveryDepth) {
  const TempDir out = make_temp_dir();
  const std::string root = corpus_path("cpm") + "/";
  const RunResult tested = run_args({"--test", "--json", "--recursive", corpus_path("cpm")});
  const RunResult extracted =
      run_args({"--extract", "--json", "--recursive", "--keep-broken", corpus_path("cpm"), "--directory", out.path});
  struct Seen {
    std::map<std::string, Json> archives;              // by chain below the folder
    std::map<std::string, std::vector<Json>> members;  // by chain
  } test, extract;
  for (auto [run, seen] : {std::pair{&tested, &test}, std::pair{&extracted, &extract}}) {
    for (const Json& j : json_lines(run->out)) {
      if (j["type"] == "summary") continue;
      const std::string chain = j["archive"].get<std::string>().substr(root.size());
      if (j["type"] == "archive") seen->archives[chain] = j;
      if (j["type"] == "member") seen->members[chain].push_back(j);
    }
  }
  auto member_of = [](Seen& seen, const std::string& chain, const std::string& name) -> const Json* {
    for (const Json& m : seen.members[chain])
      if (m["name"] == name) return &m;
    return nullptr;
  };
  const std::map<std::string, std::uint8_t> coders = {
      {"squeeze", METHOD_SQUEEZED}, {"crunch1", CODEC_CRUNCH1}, {"crunch2", CODEC_CRUNCH2},
      {"crlzh1", CODEC_CRLZH1},     {"crlzh2", CODEC_CRLZH2}};
  std::size_t checked = 0;
  for (const ExpectedRow& row : expected_rows()) {
    SCOPED_TRACE(row.item + " " + row.inside + " " + row.kind);
    if (coders.count(row.kind) && !codec_expandable(coders.at(row.kind))) continue;
    const std::size_t cut = row.item.rfind("::");
    const std::string outer = cut == std::string::npos ? "" : row.item.substr(0, cut);
    const std::string last = cut == std::string::npos ? row.item : row.item.substr(cut + 2);
    if (row.kind == "lbr") {
      ASSERT_TRUE(test.archives.count(row.item));
      const Json& a = test.archives[row.item];
      EXPECT_EQ(a["format"], "LBR");
      EXPECT_EQ(a["members"].get<std::size_t>(), std::stoul(row.length));
      EXPECT_EQ(a["directory_crc"], row.check == "dir crc ok"      ? "ok"
                                    : row.check == "dir crc FAILS" ? "fails"
                                                                   : "not_recorded");
    } else if (row.kind == "lbr-member") {
      const Json* m = member_of(test, outer, last);
      ASSERT_NE(m, nullptr);
      EXPECT_EQ((*m)["status"], row.check.starts_with("crc FAILS") ? "failed" : "ok");
      if (row.check == "crc none")
        EXPECT_TRUE((*m)["crc_ok"].is_null());
      else
        EXPECT_EQ((*m)["crc_ok"], row.check == "crc ok");
    } else if (coders.count(row.kind)) {
      // The item is the member's bytes read as a file of its own: a level
      // of the chain with one member, named by the name inside.
      ASSERT_EQ(test.members[row.item].size(), 1u);
      const Json& m = test.members[row.item][0];
      EXPECT_EQ(m["name"], row.inside);
      EXPECT_EQ(m["status"], "ok");
      EXPECT_EQ(m["crc_ok"], true);
    } else if (row.kind.starts_with("not ours: ")) {
      EXPECT_EQ(test.archives[row.item]["status"], "not_ours");
      EXPECT_EQ(test.archives[row.item]["identified"], row.kind.substr(10));
    } else {
      EXPECT_EQ(test.archives[row.item]["format"], "ARC");
      EXPECT_EQ(test.archives[row.item]["status"], "ok");
    }
    // The bytes written, where the row gives them: a member kept as it is,
    // or the file a squeezed or crunched item holds.
    if (row.sha256 != "-") {
      const Json* m = coders.count(row.kind) ? (extract.members[row.item].size() == 1 ? &extract.members[row.item][0]
                                                                                     : nullptr)
                                             : member_of(extract, outer, last);
      ASSERT_NE(m, nullptr);
      if (!m->contains("written")) {
        // A member that is one compressed file is written as what it holds.
        EXPECT_TRUE(extract.members.count(row.item));
        continue;
      }
      const std::string top = row.item.substr(0, row.item.find("::"));
      const std::string path = out.path + "/" + extract.archives[top]["target"].get<std::string>() + "/" +
                               (*m)["written"].get<std::string>();
      const std::string bytes = read_file(path);
      EXPECT_EQ(bytes.size(), std::stoul(row.length)) << path;
      EXPECT_EQ(sha256_hex(bytes), row.sha256) << path;
    }
    ++checked;
  }
  EXPECT_GE(checked, 150u);
  // The only failures are the member the file's end cuts, and the coders
  // this build lacks. ZDEMACRO.LBR's CrLZH member ZDEMACRO.ZYK holds a
  // ZDEMACRO.ZDK, the name of the library's own member: it is kept as
  // stored (its bytes checked with the rows above), and both are written.
  EXPECT_EQ(tested.exit_code, 1);
  EXPECT_NE(extracted.err.find("ZDEMACRO.LBR: ZDEMACRO.ZYK: kept as stored: the file inside has the name of another member"),
            std::string::npos);
  const Json* kept = member_of(extract, "JSAGE_ZSUS_WORDPACK_ZDEMACRO.LBR", "ZDEMACRO.ZYK");
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ((*kept)["written"], "ZDEMACRO.ZYK");
  for (const RunResult* run : {&tested, &extracted}) {
    std::istringstream err(run->err);
    for (std::string line; std::getline(err, line);) {
      if (!line.starts_with("quillex: failed: ")) continue;
      const std::string file = line.substr(17 + root.size());
      EXPECT_TRUE(file == "ENTERPRS_CPM_UTILS_F_F80.LBR" || !codec_expandable(CODEC_CRUNCH2)) << line;
    }
  }
}

}  // namespace
