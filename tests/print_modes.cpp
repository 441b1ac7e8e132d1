// Printing (P, PA, PB) to descriptor 4: the member bytes with a form feed
// and a carriage return after each member unless PB, the messages on
// standard output, and the printer's mode on a terminal: raw (no output
// processing) during PB, cooked during PA, and as it was after the run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "encoders.h"
#include "harness.h"
#include "run_helpers.h"

namespace {



// Runs the program once for each entry in a table of print jobs and compares the bytes from
// descriptor 4, the messages and the exit code with the table. print_cases builds the archive
// members and the expected texts; the parameterised test turns an entry into a RunSpec with either
// a pipe or a pseudo-terminal on descriptor 4. The mode during a run is not read directly: it
// shows in whether a line feed arrives alone or with a carriage return before it.
ArcMember member(const std::string& name, std::string_view text, std::uint8_t method = 2) {
  return text_member(name, text, method);
}


enum class Printer { pipe, cooked_tty, raw_tty };  // a tty's mode when the run starts

struct PrintCase {
  std::string what;
  std::vector<ArcMember> members;
  const char* option;
  Printer printer;
  std::string out;   // after the title line
  std::string fd4;   // as the pipe or the terminal's far side received it
  int exit_code;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the description for a
// failing case.
void PrintTo(const PrintCase& c, std::ostream* os) { *os << c.what; }

std::vector<PrintCase> print_cases() {
  const std::vector<ArcMember> two = {member("A.TXT", "a\nb"), member("B.TXT", "cc\ndddddddd", 3)};
  const std::string lines = " Extracting: <to printer> A.TXT\r\n un-Packing: <to printer> B.TXT\r\n";
  const std::string ejected = "a\nb\f\rcc\ndddddddd\f\r";
  // Output processing puts a carriage return before each line feed and leaves the form feed and
  // the final carriage return alone, so the 3 bytes "a\nb" arrive as the 4 bytes "a\r\nb".
  const std::string ejected_onlcr = "a\r\nb\f\rcc\r\ndddddddd\f\r";
  const std::string raw = "a\nbcc\ndddddddd";
  std::string big;
  // The size is tested before each append, so the text ends at or just above 150000 bytes. The
  // star runs cycle through lengths 0 to 60.
  for (int i = 0; big.size() < 150000; ++i) big += "row " + std::to_string(i) + std::string(i % 61, '*') + "\n";
  ArcMember bad = member("BAD.TXT", "xyz");
  // Flipping one bit of the stored CRC guarantees a mismatch while the data still expands to
  // "xyz".
  bad.crc ^= 1;
  ArcMember method7{"M7.X", 7, {1, 2, 3}, 0, 3};
  // The count is little-endian: 0x2C + 0x01 * 256 = 300, with only four bytes after it.
  ArcMember bad_tree{"X.SQ", 4, {0x2C, 0x01, 0, 0, 0, 0}, 0, 10};  // 300 nodes

  return {
      {"P: form feed and carriage return after each member", two, "-P", Printer::pipe, lines, ejected, 0},
      {"PA on a pipe: the same bytes", two, "-PA", Printer::pipe, lines, ejected, 0},
      {"PB: nothing added", two, "-PB", Printer::pipe, lines, raw, 0},
      {"P keeps a cooked terminal cooked", two, "-P", Printer::cooked_tty, lines, ejected_onlcr, 0},
      {"P keeps a raw terminal raw", two, "-P", Printer::raw_tty, lines, ejected, 0},
      {"PA makes a raw terminal cooked for the run", two, "-PA", Printer::raw_tty, lines, ejected_onlcr, 0},
      {"PA leaves a cooked terminal cooked", two, "-PA", Printer::cooked_tty, lines, ejected_onlcr, 0},
      {"PB makes a cooked terminal raw for the run", two, "-PB", Printer::cooked_tty, lines, raw, 0},
      {"PB leaves a raw terminal raw", two, "-PB", Printer::raw_tty, lines, raw, 0},
      {"a member of several blocks, and an empty one",
       {member("BIG.CRU", big, 8), member("EMPTY", "")}, "-P", Printer::pipe,
       "unCrunching: <to printer> BIG.CRU\r\n Extracting: <to printer> EMPTY\r\n", big + "\f\r\f\r", 0},
      {"a CRC failure is reported and the page still ejected", {bad, member("A.TXT", "a")}, "-P", Printer::pipe,
       " Extracting: <to printer> BAD.TXT\r\nVELDRIX:  Warning!  file BAD.TXT fails CRC check.\r\n"
       " Extracting: <to printer> A.TXT\r\n",
       "xyz\f\ra\f\r", 1},
      {"an unknown method names the printer and prints nothing", {method7, member("A.TXT", "a")}, "-P", Printer::pipe,
       "VELDRIX: Unknown compression method for: <to printer> M7.X\r\n Extracting: <to printer> A.TXT\r\n", "a\f\r",
       1},
      {"an invalid decode tree: no page eject, the printer stays usable", {bad_tree, member("A.TXT", "a")}, "-P",
       Printer::pipe,
       "unSqueezing: <to printer> X.SQ\r\nVELDRIX: X.SQ has an invalid decode tree.\r\n"
       " Extracting: <to printer> A.TXT\r\n",
       "a\f\r", 1},
  };
}

class PrintModes : public ::testing::TestWithParam<PrintCase> {};

TEST_P(PrintModes, PrinterBytesMessagesAndMode) {
  const PrintCase& c = GetParam();
  RunSpec spec;
  spec.keyboard = RunSpec::Keyboard::none;
  spec.args = {c.option, "T"};
  // A file of a member's name is neither asked about nor touched.
  spec.files = {{"A.TXT", "old"}, {"T.ARC", archive_of(c.members)}};
  spec.capture_fd4 = c.printer == Printer::pipe;
  spec.fd4_pty = c.printer != Printer::pipe;
  spec.fd4_opost_initially = c.printer == Printer::cooked_tty;
  RunResult r = run_quillex(spec);
  EXPECT_EQ(r.exit_code, c.exit_code);
  EXPECT_EQ(after_banner(r.out), "\r\nUnarcing: T.ARC\r\n" + c.out);
  // Compared inside EXPECT_TRUE so that a mismatch in the 150000-byte case reports sizes only;
  // received text is printed when it is under 200 bytes.
  EXPECT_TRUE(r.fd4 == c.fd4) << "printer received " << r.fd4.size() << " bytes, expected " << c.fd4.size()
                              << (r.fd4.size() < 200 ? ": " + r.fd4 : std::string());
  EXPECT_EQ(read_file(r.dir + "/A.TXT"), "old");
  if (spec.fd4_pty) {
    // First confirms that the terminal really started in the requested mode; otherwise the
    // comparison after the run would prove little.
    EXPECT_EQ(r.fd4_opost_before, c.printer == Printer::cooked_tty);
    EXPECT_EQ(r.fd4_opost_after, r.fd4_opost_before);
  }
}

INSTANTIATE_TEST_SUITE_P(Printer, PrintModes, ::testing::ValuesIn(print_cases()),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

}  // namespace
