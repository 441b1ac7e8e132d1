// libquillex's C interface: every corpus archive read through it to the
// expected bytes (from a file and from memory), damaged archives with the
// program's verdicts, calls out of order, a callback that stops, and two
// archives decoded at once in two threads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "quillex.h"

#include "encoders.h"
#include "harness.h"
#include "run_helpers.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Returns 0 so that the expansion goes on. It appends, so a member delivered in several calls ends
// up whole and in order. The user pointer must be a std::string.
int append_bytes(void* user, const void* data, size_t size) {
  auto* to = static_cast<std::string*>(user);
  to->append(static_cast<const char*>(data), size);
  return 0;
}

// A member is recorded whether or not its expansion succeeded, so status has to be looked at
// before bytes is taken as the full content.
struct Member {
  std::string name;
  int status = QX_OK;     // of qx_extract
  std::string bytes;
  qx_entry entry{};
};

// end and end_again are kept apart so that a test can check that the final status stays the same
// when qx_next is called again, for an error as well as for QX_END.
struct Reading {
  std::vector<Member> members;
  int end = QX_OK;        // what qx_next returned last
  int end_again = QX_OK;  // and once more after that
  unsigned damage = 0;
};

// Reads every member of an open archive, expanding each, and closes it.
Reading read_all(qx_archive* a) {
  Reading r;
  qx_entry e;
  // Only the status of qx_next ends the walk. A member that fails to expand is recorded with its
  // error and the loop goes on, which is how the damage tests see the members behind a bad one.
  while ((r.end = qx_next(a, &e)) == QX_OK) {
    Member m;
    m.name = e.name;
    m.entry = e;
    m.status = qx_extract(a, append_bytes, &m.bytes);
    r.members.push_back(m);
  }
  r.end_again = qx_next(a, &e);
  // The count is taken after the walk, when all the stretches have been met, and before qx_close,
  // which ends the life of the handle. The caller must not use the handle after read_all.
  r.damage = qx_damage_count(a);
  qx_close(a);
  return r;
}

// The archive bytes belong to the caller and outlive the handle, since read_all closes it before
// this returns. If the open fails, an empty Reading comes back; its end is QX_OK, which no
// finished walk leaves there, so the callers' checks fail too.
Reading read_memory(const Bytes& archive, const char* password = nullptr) {
  qx_archive* a = nullptr;
  EXPECT_EQ(qx_open_memory(archive.data(), archive.size(), password, &a), QX_OK);
  return a ? read_all(a) : Reading{};
}

struct CorpusArchive {
  const char* rel;
  const char* password;      // nullptr: none
  const char* expected_dir;  // the expanded members, by stored name
};

// TwoArchivesInTwoThreads picks entries 4 (OLDCR6.ARC) and 9 (real/cp409doc.ark) by index and
// opens them without a password. Add new archives at the end, or adjust those indices.
const CorpusArchive ARCHIVES[] = {
    {"STORED.ARC", nullptr, "expected"},
    {"PACKED.ARC", nullptr, "expected"},
    {"SQUEEZED.ARC", nullptr, "expected"},
    {"OLDCR5.ARC", nullptr, "expected"},
    {"OLDCR6.ARC", nullptr, "expected"},
    {"CRUNCHED.ARC", nullptr, "expected"},
    {"SQUASHED.ARC", nullptr, "expected"},
    {"GARBLED.ARC", "opensesame", "expected"},  // letters are upper-cased as on the command line
    {"real/ark11.arc", nullptr, "real/expected/ark11.arc"},
    {"real/cp409doc.ark", nullptr, "real/expected/cp409doc.ark"},
    {"real/cpm.arc", nullptr, "real/expected/cpm.arc"},
    {"real/crunch.arc", nullptr, "real/expected/crunch.arc"},
    {"real/crunch2.arc", nullptr, "real/expected/crunch2.arc"},
    {"real/license_cypted.arc", "SECRET", "real/expected/license_cypted.arc"},
    {"real/method2.arc", nullptr, "real/expected/method2.arc"},
    {"real/method3.arc", nullptr, "real/expected/method3.arc"},
    {"real/method9.arc", nullptr, "real/expected/method9.arc"},
    {"real/squashed.arc", nullptr, "real/expected/squashed.arc"},
    {"real/store.arc", nullptr, "real/expected/store.arc"},
};

void expect_expected_members(const CorpusArchive& c, const Reading& r) {
  // Without this check an archive that yields no members would pass, because the loop below would
  // compare nothing. An ASSERT here leaves only this function; the calling test goes on.
  ASSERT_FALSE(r.members.empty());
  EXPECT_EQ(r.end, QX_END);
  EXPECT_EQ(r.end_again, QX_END);
  EXPECT_EQ(r.damage, 0u);
  for (const Member& m : r.members) {
    SCOPED_TRACE(m.name);
    EXPECT_EQ(m.status, QX_OK);
    EXPECT_EQ(m.bytes, read_file(corpus_path(std::string(c.expected_dir) + "/" + m.name)));
    EXPECT_EQ(m.entry.original_size, m.bytes.size());
    EXPECT_EQ(m.entry.mtime, static_cast<std::int64_t>(dos_local_time(m.entry.dos_date, m.entry.dos_time)));
    ASSERT_NE(m.entry.method_name, nullptr);
  }
}

// The fixture has no state of its own; it only carries the table entry, so each row of ARCHIVES
// becomes a test that can be run and can fail by itself.
class LibraryCorpus : public ::testing::TestWithParam<CorpusArchive> {};

TEST_P(LibraryCorpus, FileAndMemoryGiveTheExpectedBytes) {
  const CorpusArchive& c = GetParam();
  const std::string path = corpus_path(c.rel);
  qx_archive* a = nullptr;
  ASSERT_EQ(qx_open_file(path.c_str(), c.password, &a), QX_OK);
  {
    SCOPED_TRACE("from the file");
    // read_all closes the handle, so the second half opens the archive afresh. The braces end the
    // "from the file" trace here, otherwise failures of the memory half would carry both labels.
    expect_expected_members(c, read_all(a));
  }
  const std::string bytes = read_file(path);
  SCOPED_TRACE("from memory");
  expect_expected_members(c, read_memory(Bytes(bytes.begin(), bytes.end()), c.password));
}

INSTANTIATE_TEST_SUITE_P(Archives, LibraryCorpus, ::testing::ValuesIn(ARCHIVES),
                         [](const auto& info) {
                           std::string name = info.param.rel;
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, and they must be unique: real/cp409doc.ark becomes
                           // real_cp409doc_ark. The cast to unsigned char matters because isalnum
                           // is undefined for negative values.
                           for (char& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Takes the data as the bytes that stand in the archive, with no encoding. The CRC and expanded
// size keep ArcMember's defaults, so it suits members whose expansion is expected to fail before
// either one counts.
ArcMember raw_member(const char* name, std::uint8_t method, Bytes data) {
  ArcMember m;
  m.name = name;
  m.method = method;
  m.data = std::move(data);
  return m;
}

TEST(LibraryDamage, VerdictsAndResynchronisationAreTheProgramsOnes) {
  const ArcMember a = make_member("A.TXT", 3, text("aaaaaaaaaa first"));
  const ArcMember b = make_member("B.TXT", 8, text("second member, crunched"));
  ArcMember wrong_crc = make_member("W.TXT", 2, text("stored bytes"));
  // Flipping one bit always gives a different value, so the stored CRC cannot match by chance
  // while the data stays intact.
  wrong_crc.crc ^= 1;
  const Bytes ab = build_archive({a, b});
  // The false leaves out the end marker. Such pieces can have further bytes joined on behind them,
  // and on their own they make the walk end in QX_ERR_DATA instead of QX_END.
  const Bytes ab_no_end = build_archive({a, b}, false);
  const Bytes a_only = build_archive({a}, false);
  const Bytes b_header = build_member_header(b);
  struct Case {
    const char* what;
    Bytes archive;
    const char* password;
    std::vector<std::pair<std::string, int>> members;  // name and qx_extract's status
    int end;
    unsigned damage;
  };
  // The damage column counts stretches, not bytes: "junk" and "more junk" give 2. A missing end
  // shows in the end column alone. The node count is stored low byte first, so 0x01 0x02 is 513.
  // CUT has a header built for 40 data bytes but only 4 follow: a count of 5 nodes, which need 20
  // bytes, and then just 2 of those.
  const Case cases[] = {
      {"bytes before the first header and between members",
       concat({text("junk"), build_archive({a}, false), text("more junk"), build_archive({b})}), nullptr,
       {{"A.TXT", QX_OK}, {"B.TXT", QX_OK}}, QX_END, 2},
      {"no end marker", ab_no_end, nullptr, {{"A.TXT", QX_OK}, {"B.TXT", QX_OK}}, QX_ERR_DATA, 0},
      {"the file ends inside a header", concat({a_only, Bytes(b_header.begin(), b_header.begin() + 10)}), nullptr,
       {{"A.TXT", QX_OK}}, QX_ERR_DATA, 0},
      {"a CRC that differs; the next member is read", build_archive({wrong_crc, b}), nullptr,
       {{"W.TXT", QX_ERR_CRC}, {"B.TXT", QX_OK}}, QX_END, 0},
      {"methods that cannot be expanded are passed over",
       build_archive({raw_member("SEVEN", 7, text("xyz")), raw_member("TEN", 10, text("xyz")), b}), nullptr,
       {{"SEVEN", QX_ERR_METHOD}, {"TEN", QX_ERR_METHOD}, {"B.TXT", QX_OK}}, QX_END, 0},
      {"a squeezed node count past the limit: the member is abandoned, the next read",
       build_archive({raw_member("TREE", 4, Bytes{0x01, 0x02, 0, 0, 0, 0}), b}), nullptr,
       {{"TREE", QX_ERR_DATA}, {"B.TXT", QX_OK}}, QX_END, 0},
      {"the file ends inside a squeezed tree: nothing follows",
       concat({build_member_header(raw_member("CUT", 4, Bytes(40, 0))), Bytes{0x05, 0x00, 0xFE, 0xFF}}), nullptr,
       {{"CUT", QX_ERR_DATA}}, QX_ERR_DATA, 0},
      {"a wrong password fails the CRC", ab, "WRONG", {{"A.TXT", QX_ERR_CRC}, {"B.TXT", QX_ERR_CRC}}, QX_END, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Reading r = read_memory(c.archive, c.password);
    // Comparing the whole list of pairs catches a missing, extra or misplaced member as well as a
    // wrong status. With the wrong password the names still come out right; only the contents
    // fail.
    std::vector<std::pair<std::string, int>> got;
    for (const Member& m : r.members) got.emplace_back(m.name, m.status);
    EXPECT_EQ(got, c.members);
    EXPECT_EQ(r.end, c.end);
    EXPECT_EQ(r.end_again, c.end);
    EXPECT_EQ(r.damage, c.damage);
  }
}

TEST(LibraryDamage, WrongCrcArchiveOfTheCorpus) {
  qx_archive* a = nullptr;
  ASSERT_EQ(qx_open_file(corpus_path("real/wrongcrc16.arc").c_str(), nullptr, &a), QX_OK);
  const Reading r = read_all(a);
  ASSERT_FALSE(r.members.empty());
  bool failed = false;
  // One CRC failure anywhere in the archive is enough; the other members may have any status.
  for (const Member& m : r.members) failed = failed || m.status == QX_ERR_CRC;
  EXPECT_TRUE(failed);
}

TEST(LibraryCalls, ArgumentsAndOrder) {
  const Bytes archive = build_archive({make_member("ONE", 2, text("one")), make_member("TWO", 2, text("two"))});
  // A non-null start value that is never dereferenced. It lets the check after the failed open
  // show that the library itself sets the handle to null.
  qx_archive* a = reinterpret_cast<qx_archive*>(1);
  // 65 characters is one more than the longest password accepted; the open with 64 further down
  // succeeds.
  EXPECT_EQ(qx_open_memory(archive.data(), archive.size(), std::string(65, 'x').c_str(), &a), QX_ERR_ARG);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(qx_open_memory(nullptr, 5, nullptr, &a), QX_ERR_ARG);
  EXPECT_EQ(qx_open_memory(archive.data(), archive.size(), nullptr, nullptr), QX_ERR_ARG);
  EXPECT_EQ(qx_open_file(nullptr, nullptr, &a), QX_ERR_ARG);
  EXPECT_EQ(qx_open_file("/nonexistent/X.ARC", nullptr, &a), QX_ERR_IO);
  EXPECT_EQ(a, nullptr);
  qx_entry e;
  EXPECT_EQ(qx_next(nullptr, &e), QX_ERR_ARG);
  EXPECT_EQ(qx_extract(nullptr, nullptr, nullptr), QX_ERR_ARG);
  EXPECT_EQ(qx_damage_count(nullptr), 0u);
  qx_close(nullptr);

  ASSERT_EQ(qx_open_memory(archive.data(), archive.size(), std::string(64, 'x').c_str(), &a), QX_OK);
  // This string is handed to each of the refused qx_extract calls below, so the final comparison
  // with "" shows that none of them delivered a byte before returning its error.
  std::string got;
  EXPECT_EQ(qx_extract(a, append_bytes, &got), QX_ERR_ARG) << "before the first qx_next";
  EXPECT_EQ(qx_next(a, nullptr), QX_ERR_ARG);
  qx_close(a);

  // The first member is passed over unexpanded; the second is expanded
  // once; a NULL callback tests without taking the bytes.
  ASSERT_EQ(qx_open_memory(archive.data(), archive.size(), nullptr, &a), QX_OK);
  ASSERT_EQ(qx_next(a, &e), QX_OK);
  EXPECT_STREQ(e.name, "ONE");
  EXPECT_STREQ(e.method_name, "Stored");
  ASSERT_EQ(qx_next(a, &e), QX_OK);
  EXPECT_STREQ(e.name, "TWO");
  // Testing with a null callback counts as the member's one expansion, which is why the next call
  // is refused although no bytes were ever handed out.
  EXPECT_EQ(qx_extract(a, nullptr, nullptr), QX_OK);
  EXPECT_EQ(qx_extract(a, append_bytes, &got), QX_ERR_ARG) << "a second time";
  EXPECT_EQ(qx_next(a, &e), QX_END);
  EXPECT_EQ(qx_extract(a, append_bytes, &got), QX_ERR_ARG) << "after the end";
  EXPECT_EQ(got, "");
  qx_close(a);

  EXPECT_STREQ(qx_strerror(QX_ERR_DATA), "error in archive");
  EXPECT_STRNE(qx_version(), "");
}

TEST(LibraryCalls, DiskNamesAreThePrograms) {
  const struct {
    const char* stored;
    const char* disk;
  } cases[] = {
      {"README.TXT", "README.TXT"},
      {"a/../../x", "a_.._.._x"},
      {"\\..\\y", "_.._y"},
      {"PACK.DO\xC3", "PACK.DOC"},             // a CP/M attribute bit on a letter
      {"M\x81NZE.TXT", "M\xC3\xBCNZE.TXT"},   // code page 437 u-umlaut in UTF-8
      {"..", ".."},                            // stays: the caller must refuse it
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    char out[40];
    // The result counts the bytes written without the terminating zero. The u-umlaut takes two
    // bytes in UTF-8, so 9 stored bytes give 10. For the attribute bit, 0xC3 less its top bit is
    // 0x43, the letter C.
    EXPECT_EQ(qx_disk_name(c.stored, out, sizeof out), std::strlen(c.disk));
    EXPECT_STREQ(out, c.disk);
  }
  char small[4] = "old";
  // 12 characters and the zero need 13 bytes, and the buffer has 4. The full length is still
  // returned, so a caller can tell that the name did not fit and how much room it needs.
  EXPECT_EQ(qx_disk_name("LONGNAME.TXT", small, sizeof small), 12u);
  EXPECT_STREQ(small, "old") << "nothing is written when the name does not fit";
  EXPECT_EQ(qx_disk_name("ABCDEFGHIJKLMNOP", nullptr, 0), 12u) << "only the first 12 bytes count";
}

struct StopAfter {
  int calls_left;
  std::size_t taken = 0;
};
int stop_after(void* user, const void*, size_t size) {
  auto* s = static_cast<StopAfter*>(user);
  s->taken += size;
  // With calls_left at 1 the first call brings it to 0 and returns 0, so expansion goes on; the
  // second brings it to -1 and returns non-zero, which stops it. taken includes the bytes of the
  // call that stops.
  return --s->calls_left < 0;
}

TEST(LibraryCalls, CallbackThatStopsEndsOnlyItsMember) {
  Bytes big(200000);
  // Neighbouring bytes always differ, so there are no runs to shorten the data. Since 7 and 251
  // share no factor, every 251 bytes hold each value from 0 to 250 once, among them 0x90, the run
  // marker of the packed format.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7 % 251);
  const std::string after = "after the stopped member";
  // Method 7 is left out because the library reports it as one it cannot expand.
  for (std::uint8_t method : {2, 3, 4, 5, 6, 8, 9}) {
    SCOPED_TRACE(static_cast<int>(method));
    const Bytes archive = build_archive({make_member("BIG", method, big), make_member("NEXT", 2, text(after))});
    qx_archive* a = nullptr;
    ASSERT_EQ(qx_open_memory(archive.data(), archive.size(), nullptr, &a), QX_OK);
    qx_entry e;
    ASSERT_EQ(qx_next(a, &e), QX_OK);
    StopAfter stop{1};
    EXPECT_EQ(qx_extract(a, stop_after, &stop), QX_ERR_STOPPED);
    EXPECT_GT(stop.taken, 0u);
    // Holds only if the member is delivered in more than two calls, hence the 200000 bytes; a
    // short member could be complete before the callback asks to stop.
    EXPECT_LT(stop.taken, big.size());
    ASSERT_EQ(qx_next(a, &e), QX_OK);
    EXPECT_STREQ(e.name, "NEXT");
    std::string got;
    EXPECT_EQ(qx_extract(a, append_bytes, &got), QX_OK);
    EXPECT_EQ(got, after);
    EXPECT_EQ(qx_next(a, &e), QX_END);
    // Zero shows that NEXT was reached directly from the abandoned member, not by searching
    // through its remaining bytes for a header.
    EXPECT_EQ(qx_damage_count(a), 0u);
    qx_close(a);
  }
}

TEST(LibraryCalls, TwoArchivesInTwoThreads) {
  const CorpusArchive& first = ARCHIVES[9];   // crunched members
  const CorpusArchive& second = ARCHIVES[4];  // old crunched members with runs
  const std::string first_bytes = read_file(corpus_path(first.rel));
  // Each thread writes only its own Reading and the main thread looks at them after both joins, so
  // no lock is needed.
  Reading from_file, from_memory;
  for (int round = 0; round < 3; ++round) {
    std::thread one([&] {
      qx_archive* a = nullptr;
      if (qx_open_file(corpus_path(second.rel).c_str(), nullptr, &a) == QX_OK) from_file = read_all(a);
    });
    std::thread two([&] {
      from_memory = read_memory(Bytes(first_bytes.begin(), first_bytes.end()));
    });
    one.join();
    two.join();
    expect_expected_members(second, from_file);
    expect_expected_members(first, from_memory);
  }
}

// An archive read from a FIFO: what lies ahead is read forward instead of
// sought, and a member whose squeezed node count runs past its end (the
// reader must go back one byte) is reported as a failed seek, where a file
// goes back and reads on.
TEST(LibrarySeek, FifoReadsForwardAndReportsWhatItCannotSeek) {
  const Bytes long_text(40000, 'L');  // more than one input block: passed over by reading on
  const Bytes archive_forward = build_archive({make_member("LONG.TXT", 2, long_text),
                                               text_member("NEXT.TXT", "next")});
  // Method 4 with one data byte: the node count 0xFFFF (past the limit)
  // takes that byte and the first of the next header.
  const Bytes archive_back = build_archive({raw_member("BAD.SQ", 4, Bytes{0xFF}), text_member("NEXT.TXT", "next")});
  ASSERT_LT(archive_forward.size(), 65536u);  // the whole archive fits the FIFO's buffer: the writer never waits
  // The archive member is a reference, so the archives above must outlive this table. second_next
  // applies to the FIFO only; from a regular file the second qx_next is expected to succeed in
  // both cases.
  const struct {
    const char* what;
    const Bytes& archive;
    bool extract_first;
    int second_next;  // what qx_next gives after the first member
  } CASES[] = {
      {"the first member passed over", archive_forward, false, QX_OK},
      {"a node count past the member's end", archive_back, true, QX_ERR_IO},
  };
  TempDir dir = make_temp_dir();
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.what);
    for (const bool fifo : {false, true}) {
      const std::string path = dir.path + (fifo ? "/FIFO.ARC" : "/FILE.ARC");
      // Both cases use the same two paths, and mkfifo fails if the name already exists, so what
      // the previous case left is removed first.
      unlink(path.c_str());
      std::thread writer;
      if (fifo) {
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        // Opening a FIFO for writing blocks until someone opens it for reading, and the other way
        // round. The writer therefore needs its own thread while qx_open_file opens the reading
        // end in this one.
        writer = std::thread([&] {
          const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
          if (fd >= 0) {
            (void)!write(fd, c.archive.data(), c.archive.size());
            // Closing the only writing end is what lets the reader see the end of the file once
            // the buffered bytes are used up.
            close(fd);
          }
        });
      } else {
        write_file(path, std::string(c.archive.begin(), c.archive.end()));
      }
      qx_archive* a = nullptr;
      ASSERT_EQ(qx_open_file(path.c_str(), nullptr, &a), QX_OK);
      qx_entry e;
      EXPECT_EQ(qx_next(a, &e), QX_OK);
      if (c.extract_first) {
        EXPECT_EQ(qx_extract(a, nullptr, nullptr), QX_ERR_DATA);
      }
      const int second = qx_next(a, &e);
      // For BAD.SQ the two-byte node count takes the member's single 0xFF and one byte of the next
      // header. A regular file can step back that byte and find NEXT.TXT; the FIFO cannot, so the
      // error surfaces here, not in qx_extract.
      EXPECT_EQ(second, fifo ? c.second_next : QX_OK);
      if (second == QX_OK) {
        EXPECT_STREQ(e.name, "NEXT.TXT");
        EXPECT_EQ(qx_damage_count(a), 0u);  // found where it was expected, not by a search
      }
      EXPECT_EQ(qx_next(a, &e), second == QX_OK ? QX_END : second);  // a failure stays
      qx_close(a);
      // The thread uses path and c by reference, so it must be finished before this round's
      // variables go away. For the regular file no thread was started and there is nothing to
      // join.
      if (writer.joinable()) writer.join();
    }
  }
}

}  // namespace
