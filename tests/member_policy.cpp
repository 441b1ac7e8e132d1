// A member's verdict as the library decides it for every surface (the CRC,
// and the expanded length against the header's size: bounded by it, cut
// there with a warning when the data run on, a failure of its own when they
// fall short), and what the long-option command line does with it: the
// message, the exit status, and no file left under the name of a member
// that fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "archive/catalogue.h"
#include "decode/verified.h"
#include "encoders.h"
#include "harness.h"
#include "run_helpers.h"
#include "sys/sys.h"
#include "test_bytes.h"

using namespace quillex;

namespace {

// A made archive in memory, its catalogue read, its members expanded into
// memory by expand_verified.
struct Opened {
  // The input buffer is attached to this vector's storage and is read again at each expansion, so
  // the bytes must stay in place, unresized, for as long as the struct is in use.
  Bytes bytes;
  std::unique_ptr<InputBuffer> in = std::make_unique<InputBuffer>();
  std::unique_ptr<WorkArea> work = std::make_unique<WorkArea>();
  // Only the threshold is passed on when the block is attached; the slack is the room behind it
  // for a store that begins below the threshold and ends past it.
  std::vector<std::uint8_t> block = std::vector<std::uint8_t>(LARGEST_THRESHOLD + OUTPUT_SLACK);
  OutputBuffer out;
  Catalogue catalogue;

  // The input has to be attached before the catalogue can be read from it. The status is not
  // looked at here but stays in the catalogue, so a test has to check it before it uses a member.
  explicit Opened(Bytes archive) : bytes(std::move(archive)) {
    input_attach_memory(*in, bytes.data(), bytes.size());
    attach_output_block(out, block.data(), LARGEST_THRESHOLD);
    (void)read_catalogue(*in, bytes.size(), catalogue);
  }
  // The member record comes from the caller rather than straight from the catalogue, so a test can
  // alter its flags first. The sink is made anew on each call, which drops whatever an earlier
  // test step had set, and `got` holds the bytes of this call alone.
  VerifiedExpansion expand(const MemberInfo& m, std::vector<std::uint8_t>& got) {
    got.clear();
    out.sink = Sink{};
    out.sink.kind = SinkKind::memory;
    out.sink.captured = &got;
    return expand_verified(*in, out, *work, m, nullptr);
  }
};

// A member whose header says `size` bytes (and `crc`) over data that
// expand to `original`.
ArcMember lying_member(std::uint8_t method, const Bytes& original, std::uint32_t size, std::uint16_t crc) {
  // The data are encoded from the whole of `original` first, and only the two header fields are
  // overwritten afterwards. That is how a header can claim 2048 bytes over data that expand to
  // 3000.
  ArcMember m = make_member("M", method, original);
  m.expanded_size = size;
  m.crc = crc;
  return m;
}

// There is no bounds check, so `n` must not exceed the size of `bytes`.
std::uint16_t crc_of_first(const Bytes& bytes, std::size_t n) { return ref_crc16({bytes.data(), n}); }

}  // namespace

// The CRC is compared over the bytes delivered, not over all the data. Of the 3000 byte text, a
// size of 2048 with the CRC of the first 2048 bytes passes with a warning, while a size of 100
// with the CRC of the whole text fails. When the data fall short, the length decides before the
// CRC is considered.
TEST(MemberVerdict, LengthAgainstTheHeaderAndTheCrc) {
  const Bytes text = random_bytes(3000, 7, 16);  // compresses, so the crunched data are short
  const Bytes ten = bytes_of("ten bytes!");
  struct Case {
    const char* what;
    ArcMember member;
    bool no_crc;            // the record carries no CRC (ArcFS's CRC word 0)
    bool no_size;           // the format records no expanded size
    MemberVerdict verdict;
    std::size_t delivered;  // bytes that reached the sink
    const char* text;       // status_text of the verdict
  } cases[] = {
      {"well", make_member("M", 8, text), false, false, MemberVerdict::ok, 3000, ""},
      {"data run on past the size, the CRC of the bytes up to it right: cut there, a warning",
       lying_member(8, text, 2048, crc_of_first(text, 2048)), false, false, MemberVerdict::ok_cut, 2048,
       "the data run on past the header's size of 2048 bytes: cut there"},
      {"data run on past the size, the CRC of the whole: cut there, the check fails",
       lying_member(8, text, 100, ref_crc16(text)), false, false, MemberVerdict::check_failed, 100,
       "CRC check failed"},
      {"stored data run on, no CRC", lying_member(2, ten, 4, 0), true, false, MemberVerdict::ok_cut, 4,
       "the data run on past the header's size of 4 bytes: cut there"},
      {"claims 4294967295 bytes, stores 10", lying_member(2, ten, 0xFFFFFFFF, ref_crc16(ten)), false, false,
       MemberVerdict::short_length, 10, "expanded to 10 bytes, the header says 4294967295"},
      {"no data, 640 bytes claimed, CRC 0", lying_member(2, {}, 640, 0), false, false,
       MemberVerdict::short_length, 0, "expanded to 0 bytes, the header says 640"},
      {"no CRC, 100 bytes claimed, 10 stored", lying_member(2, ten, 100, 0), true, false,
       MemberVerdict::short_length, 10, "expanded to 10 bytes, the header says 100"},
      {"short and a wrong CRC: the length speaks first", lying_member(8, text, 5000, 0x1234), false, false,
       MemberVerdict::short_length, 3000, "expanded to 3000 bytes, the header says 5000"},
      {"no size recorded: the CRC alone", lying_member(8, text, 1, ref_crc16(text)), false, true,
       MemberVerdict::ok, 3000, ""},
      {"a wrong CRC", lying_member(8, text, 3000, 0x1234), false, false, MemberVerdict::check_failed, 3000,
       "CRC check failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Opened a(build_archive({c.member}));
    ASSERT_EQ(a.catalogue.status, CatalogueStatus::ok);
    ASSERT_EQ(a.catalogue.members.size(), 1u);
    // A copy, so that the flags can be changed without touching the catalogue. The same altered
    // record then goes to both the expansion and status_text.
    MemberInfo m = a.catalogue.members[0];
    if (c.no_crc) m.has_crc = false;
    if (c.no_size) m.size_known = false;
    std::vector<std::uint8_t> got;
    const VerifiedExpansion v = a.expand(m, got);
    EXPECT_EQ(v.verdict, c.verdict);
    // The flag is expected to follow the verdict, not the bare CRC comparison. The member that
    // claims 4294967295 bytes carries the right CRC of its ten bytes, yet it must give the answer
    // verdict_ok has for short_length.
    EXPECT_EQ(v.crc_matches, verdict_ok(c.verdict));
    // Bytes reach the sink before the verdict is known: the failed checks still deliver 100 and
    // 3000 bytes, and the short members whatever they had. A caller that wants no bad output has
    // to discard it afterwards.
    EXPECT_EQ(v.expanded, c.delivered);
    // This has to stop the case on a mismatch, because the comparison below walks the original for
    // as many bytes as `got` holds.
    ASSERT_EQ(got.size(), c.delivered);
    // The method alone tells which source a case was made from: 8 means `text`, anything else
    // `ten`. The member without data also lands on `ten`, which does no harm since zero bytes are
    // compared. A new case built from other data needs this line extended.
    const Bytes& original = c.member.method == 8 ? text : ten;
    EXPECT_TRUE(std::equal(got.begin(), got.end(), original.begin()));
    EXPECT_EQ(status_text(v, m), c.text);
  }
}

TEST(MemberVerdict, ASinkThatStopsIsAWriteFailure) {
  // The text must be long enough to reach the sink in at least two writes, because the first one
  // is accepted.
  const Bytes text = random_bytes(200000, 3, 16);
  Opened a(build_archive({make_member("M", 9, text)}));
  ASSERT_EQ(a.catalogue.members.size(), 1u);
  int calls = 0;
  a.out.sink = Sink{};
  a.out.sink.kind = SinkKind::callback;
  a.out.sink.user = &calls;
  // Only the second call returns 1, the stop; a third would return 0 again and raise the count. A
  // final count of 2 therefore shows that nothing was written after the stop. The lambda captures
  // nothing, so the counter travels through `user`.
  a.out.sink.write_fn = [](void* user, const void*, std::size_t) { return ++*static_cast<int*>(user) == 2 ? 1 : 0; };
  const VerifiedExpansion v = expand_verified(*a.in, a.out, *a.work, a.catalogue.members[0], nullptr);
  EXPECT_EQ(v.verdict, MemberVerdict::write_failed);
  EXPECT_EQ(v.status, DecodeStatus::sink_stopped);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(status_text(v, a.catalogue.members[0]), "write error");
}

// The command line on the same verdicts: the exit status, the message, and
// what is left on disk.
TEST(LinuxMemberPolicy, FailedMembersLeaveNoFileUnlessKeptAsBroken) {
  const Bytes text = random_bytes(3000, 7, 16);
  const std::string archive = archive_of({text_member("GOOD", "good bytes"),
                                          lying_member(8, text, 2048, crc_of_first(text, 2048)),  // named M: cut
                                          [] {
                                            ArcMember bad = text_member("BAD", "bad bytes");
                                            // Flipping one bit gives a wrong CRC whatever the
                                            // right value is.
                                            bad.crc ^= 1;
                                            return bad;
                                          }(),
                                          [] {
                                            ArcMember shortm = text_member("SHORT", "short");
                                            // The CRC stays right for the five stored bytes, so
                                            // the length is the only thing wrong with this member.
                                            shortm.expanded_size = 640;
                                            return shortm;
                                          }()});
  const struct {
    std::vector<std::string> extra;
    // The lists are compared as they stand, so they follow the sorted order of the names and not
    // the order of the members in the archive.
    std::vector<std::string> files;
  } runs[] = {
      {{}, {"GOOD", "M"}},
      {{"--keep-broken"}, {"BAD.broken", "GOOD", "M", "SHORT.broken"}},
  };
  for (const auto& run : runs) {
    RunSpec spec;
    spec.files = {{"a.arc", archive}};
    spec.args = {"--extract", "a.arc", "--directory", "out"};
    spec.args.insert(spec.args.end(), run.extra.begin(), run.extra.end());
    spec.keyboard = RunSpec::Keyboard::none;
    const RunResult r = run_quillex(spec);
    SCOPED_TRACE(r.err);
    // Keeping the broken files changes what is left on disk but not the status: BAD and SHORT
    // still count as failures.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(list_files_recursive(r.dir + "/out"), run.files);
    EXPECT_EQ(read_file(r.dir + "/out/M"), text_of({text.data(), 2048}));
    EXPECT_NE(r.err.find("a.arc: M: warning: the data run on past the header's size of 2048 bytes: cut there"),
              std::string::npos);
    EXPECT_NE(r.err.find("a.arc: BAD: CRC check failed"), std::string::npos);
    EXPECT_NE(r.err.find("a.arc: SHORT: expanded to 5 bytes, the header says 640"), std::string::npos);
    // A rerun that passes over existing files finds no bad file in place.
    RunSpec again = spec;
    // The second run works in the first one's directory, where the archive and the output already
    // lie, so it brings no files of its own.
    again.files.clear();
    again.cwd = r.dir;
    again.args = {"--extract", "a.arc", "--directory", "out", "--skip-existing"};
    const RunResult second = run_quillex(again);
    // GOOD and M are passed over, but BAD and SHORT have no file under their own names, so they
    // are tried again and fail again. The option to keep broken files is not repeated, and the
    // .broken files of the first run must survive all the same.
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_EQ(list_files_recursive(r.dir + "/out"), run.files);
  }
  // --test: the same verdicts, and the JSON carries the warning.
  RunSpec test;
  test.files = {{"a.arc", archive}};
  test.args = {"--test", "--json", "a.arc"};
  test.keyboard = RunSpec::Keyboard::none;
  const RunResult t = run_quillex(test);
  EXPECT_EQ(t.exit_code, 1);
  EXPECT_NE(t.out.find(R"("warning":"the data run on past the header's size of 2048 bytes: cut there")"),
            std::string::npos)
      << t.out;
  EXPECT_NE(t.out.find(R"("error":"expanded to 5 bytes, the header says 640")"), std::string::npos)
      << t.out;
}

namespace {

// Runs `command` (the program's path is put first) through the shell, in
// a fresh directory holding `files`.
RunResult shell(const std::string& command, std::vector<std::pair<std::string, std::string>> files = {}) {
  RunSpec spec;
  spec.files = std::move(files);
  // The shell parses the whole string, so a command may hold redirections, pipes and quotes. The
  // exit code that comes back is the shell's, which for a pipeline is that of its last command.
  spec.args = {"-c", std::string(QUILLEX_BIN) + " " + command};
  spec.keyboard = RunSpec::Keyboard::none;
  return run_program("/bin/sh", spec);
}

std::size_t lines_of(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

}  // namespace

TEST(LinuxStandardOutput, EveryWriteIsCheckedAndAClosedPipeStopsTheRun) {
  const std::string small = archive_of({text_member("ONE", "one"), text_member("TWO", "two")});
  std::vector<ArcMember> many;
  // The members add up to 2,000,000 bytes, far more than a Linux pipe holds by default, so the
  // program is still writing when its reader leaves.
  for (int i = 0; i < 2000; ++i) many.push_back(make_member("M" + std::to_string(i), 2, random_bytes(1000, i)));
  const std::string big = archive_of(many);
  // Every write to /dev/full fails for lack of space, and >&- starts the program with its standard
  // output closed. The quotes around the star keep the shell from replacing it with file names.
  const struct {
    const char* command;
    const char* message;  // in standard error
  } cases[] = {
      {"--list --json a.arc >/dev/full", "quillex: standard output: No space left on device"},
      {"--list a.arc >&-", "quillex: standard output: Bad file descriptor"},
      {"--test a.arc >/dev/full", "quillex: standard output: No space left on device"},
      {"--help >/dev/full", "quillex: standard output: No space left on device"},
      {"--stdout big.arc '*' >/dev/full", "No space left on device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const RunResult r = shell(c.command, {{"a.arc", small}, {"big.arc", big}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_LE(lines_of(r.err), 3u) << r.err;
  }
  // A reader that leaves after one byte: one message, not one per member.
  const RunResult r = shell("--stdout big.arc '*' | head -c 1 >/dev/null; exit 0", {{"big.arc", big}});
  EXPECT_LE(lines_of(r.err), 3u) << r.err;
  // This text can only appear if the failed write returns to the program, that is, if SIGPIPE does
  // not end it first.
  EXPECT_NE(r.err.find("Broken pipe"), std::string::npos) << r.err;
}

TEST(LinuxRecursive, FolderNamesAreSafeUniqueAndTheSameForEveryJobCount) {
  const std::string a = archive_of({text_member("F", "1")});
  // Without their extensions "...arc" and "..arc" leave ".." and ".", which as folder names would
  // mean the parent and the target itself. Likewise x.arc, x.pak and x.ARC all leave "x" and need
  // telling apart.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"in/...arc", a}, {"in/..arc", a}, {"in/..,ddc", a}, {"in/x.arc", a},   {"in/x.pak", a},
      {"in/x_arc.arc", a}, {"in/x.ARC", a}, {"in/d/x.arc", a}, {"outside/keep", "keep"}};
  std::vector<std::string> first;
  for (const char* jobs : {"1", "4"}) {
    SCOPED_TRACE(jobs);
    RunSpec spec;
    spec.files = files;
    // The target lies one level below root, so a file that climbed out of it by one step would
    // show up in the listing of root.
    spec.args = {"--extract", "--recursive", "--jobs", jobs, "in", "--directory", "root/out"};
    spec.keyboard = RunSpec::Keyboard::none;
    const RunResult r = run_quillex(spec);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::vector<std::string> out = list_files_recursive(r.dir + "/root/out");
    EXPECT_EQ(out.size(), 8u);  // one file per archive: no folder shared, none outside
    EXPECT_EQ(list_files_recursive(r.dir + "/root"), [&] {
      std::vector<std::string> v;
      for (const std::string& f : out) v.push_back("out/" + f);
      return v;
    }());
    EXPECT_EQ(read_file(r.dir + "/outside/keep"), "keep");
    // The run with one job sets the reference, and the run with four must give the same names.
    if (first.empty()) first = out;
    EXPECT_EQ(out, first);
  }
}

TEST(LinuxExtract, NamesThatAreNoNamesAndDirectoriesThatAgree) {
  // PAK: members ".." and "REAL.TXT", both under the path record "docs".
  Bytes pak = build_archive({make_member("..", 2, bytes_of("dots")), make_member("REAL.TXT", 2, bytes_of("real"))});
  // One path record is added for each of the two members, numbered from 1.
  for (std::uint8_t file : {1, 2}) {
    const Bytes record = {0xFE, 0x02, file, 0x00, 0x04, 0x00, 0x00, 0x00, 'd', 'o', 'c', 's'};
    pak.insert(pak.end(), record.begin(), record.end());
  }
  pak.push_back(0xFE);
  pak.push_back(0x00);
  RunSpec spec;
  spec.files = {{"p.pak", text_of(pak)}};
  spec.args = {"--extract", "p.pak", "--directory", "out"};
  spec.keyboard = RunSpec::Keyboard::none;
  const RunResult r = run_quillex(spec);
  // The refused name makes the status 1 but does not stop the run: REAL.TXT after it is still
  // extracted.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("p.pak: docs/..: no safe name is left of its path"), std::string::npos) << r.err;
  EXPECT_EQ(list_files_recursive(r.dir + "/out"), std::vector<std::string>{"docs/REAL.TXT"});
  EXPECT_EQ(read_file(r.dir + "/out/docs/REAL.TXT"), "real");
  // No archive opens: no directory is made.
  RunSpec none;
  none.args = {"--extract", "missing.arc", "--directory", "never"};
  none.keyboard = RunSpec::Keyboard::none;
  const RunResult n = run_quillex(none);
  EXPECT_EQ(n.exit_code, 2);
  // The path itself is looked up, since even an empty directory would be wrong here.
  EXPECT_EQ(sys_path_kind(n.dir + "/never"), FileKind::missing);
}
