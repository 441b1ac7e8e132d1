// Writes the sample archive that ships in sample/: a handful of small text
// and binary members, one for each way of storing a member, made with the
// test encoders.
//
//   quillex_make_sample OUT.ARC
#include <cstdio>
#include <string>
#include <vector>

#include "encoders.h"
#include "test_bytes.h"

namespace {

// Puts a carriage return before each line feed without looking at what precedes it, so text must
// pass through here only once: "a\r\n" would come out as "a\r\r\n".
std::string crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Packs the year since 1980 into the bits from 9 up, the month into bits 5 to 8 and the day into
// bits 0 to 4. 14 March 1987 gives 3584 + 96 + 14 = 3694. Nothing is range-checked; seven bits
// hold the years 1980 to 2107.
constexpr std::uint16_t dos_date(int year, int month, int day) {
  return static_cast<std::uint16_t>(((year - 1980) << 9) | (month << 5) | day);
}
// Seconds are kept in units of two, so an odd second is rounded down: 15:09:26 packs as 30720 +
// 288 + 13 = 31021.
constexpr std::uint16_t dos_time(int hour, int minute, int second) {
  return static_cast<std::uint16_t>((hour << 11) | (minute << 5) | (second / 2));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT.ARC\n", argv[0]);
    return 2;
  }
  const std::string readme = crlf(
      "QUILLEX SAMPLE ARCHIVE\n"
      "======================\n"
      "\n"
      "This archive holds one member for each way an ARC member can be\n"
      "stored: READ.ME is stored as it is, TABLE.DAT is packed (runs of equal\n"
      "bytes), NOTES.TXT is squeezed (Huffman coded), HELLO.C is old crunched,\n"
      "this file is crunched (LZW, 9 to 12 bits) and POEM.TXT is squashed (LZW,\n"
      "9 to 13 bits).\n"
      "\n"
      "Try:   quillex -V  sample/SAMPLE.ARC      list the members\n"
      "       quillex -T  sample/SAMPLE.ARC      test every member\n"
      "       quillex -C  sample/SAMPLE.ARC poem.txt   show one on the console\n"
      "       quillex -R  sample/SAMPLE.ARC out/ extract into out/\n");
  const std::string read_me = crlf("Stored members are copied byte for byte.\n");
  std::string notes;
  for (int i = 1; i <= 24; ++i) {
    // Each note is converted as it is added, so notes as a whole must not go through crlf again.
    notes += crlf("Note " + std::to_string(i) +
                  ": the quick brown fox jumps over the lazy dog; squeezing codes the\n"
                  "       frequent letters in few bits and the rare ones in many.\n");
  }
  const std::string hello = crlf(
      "#include <stdio.h>\n"
      "\n"
      "/* Prints a greeting a few times. */\n"
      "int main(void)\n"
      "{\n"
      "    int i;\n"
      "    for (i = 0; i < 3; i++)\n"
      "        printf(\"Hello from an old crunched member (%d)\\n\", i);\n"
      "    return 0;\n"
      "}\n");
  std::string poem;
  const char* lines[] = {
      "Bytes in rows along the wire,\n",
      "strings that grow and codes that climb,\n",
      "nine bits, ten bits, ever higher,\n",
      "thirteen bits the last in line.\n",
      "\n",
  };
  for (int verse = 0; verse < 6; ++verse) {
    for (const char* line : lines) poem += line;
  }
  // The verses were joined with bare line feeds, so one conversion at the end covers them all.
  poem = crlf(poem);
  // 64 rows of 64 bytes, 4096 in all: row 5 is sixteen bytes of value 5 and then 48 zeros, which
  // gives method 3 long runs to pack. Row 0 is zeros throughout.
  std::vector<std::uint8_t> table;
  for (int row = 0; row < 64; ++row) {
    for (int col = 0; col < 16; ++col) table.push_back(static_cast<std::uint8_t>(row));
    for (int col = 0; col < 48; ++col) table.push_back(0);
  }

  // The second argument is the storing method. The readme text above tells the reader how each
  // member is stored, so a method or name changed here needs that text changed too.
  const std::vector<ArcMember> members = {
      make_member("README.TXT", 8, bytes_of(readme), dos_date(2026, 12, 15), dos_time(9, 30, 0)),
      make_member("READ.ME", 2, bytes_of(read_me), dos_date(1987, 3, 14), dos_time(15, 9, 26)),
      make_member("TABLE.DAT", 3, table, dos_date(1988, 7, 1), dos_time(8, 0, 0)),
      make_member("NOTES.TXT", 4, bytes_of(notes), dos_date(1989, 11, 9), dos_time(23, 59, 58)),
      make_member("HELLO.C", 6, bytes_of(hello), dos_date(1986, 1, 2), dos_time(12, 0, 0)),
      make_member("POEM.TXT", 9, bytes_of(poem), dos_date(1991, 5, 20), dos_time(18, 45, 10)),
  };
  const std::vector<std::uint8_t> archive = build_archive(members);
  std::FILE* out = std::fopen(argv[1], "wb");
  // The tests run left to right, so a failed fopen never reaches fwrite. The result of fclose
  // counts as well, because buffered bytes may reach the disk only then and a full disk may first
  // show there.
  if (!out || std::fwrite(archive.data(), 1, archive.size(), out) != archive.size() || std::fclose(out) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
