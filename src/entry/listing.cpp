/*
 * Prints the archive listing: a heading, one line per member and a closing totals block.
 * list_entry writes the heading on its first call, prints from ctx.header and adds to the counts
 * in ctx.listing; list_totals reads those counts, so it comes after the last member. Both share
 * the size and ratio writers, whose widths must agree with the dashes of the rules for the columns
 * to line up.
 */
#include "entry/listing.h"

#include <cstring>

#include "entry/context.h"

namespace quillex {

namespace {

// Keeps only the last decimal digit, so the wider writers built on it drop what does not fit: 105
// through put_two_digits gives "05".
void put_digit(Messages& m, unsigned v) { put_char(m, static_cast<char>('0' + v % 10)); }
void put_two_digits(Messages& m, unsigned v) {
  put_digit(m, v / 10);
  put_digit(m, v);
}
void put_four_digits(Messages& m, unsigned v) {
  put_two_digits(m, v / 100);
  put_two_digits(m, v % 100);
}
void put_stamp(Messages& m, unsigned a, unsigned b, unsigned c, char separator) {
  put_spaces(m, 2);
  put_two_digits(m, a);
  put_char(m, separator);
  put_two_digits(m, b);
  put_char(m, separator);
  put_two_digits(m, c);
}
void put_dashes(Messages& m, int n) {
  static constexpr char DASHES[] = "--------";
  for (; n > 0; n -= 8) put_text(m, std::string_view(DASHES, n < 8 ? static_cast<std::size_t>(n) : 8));
}
void put_rule_segment(Messages& m, int dashes, int spaces) {
  put_dashes(m, dashes);
  put_spaces(m, spaces);
}

// The method word centred in its column, the odd space after it.
void put_method_word(Messages& m, std::uint8_t method) {
  const std::string_view word = method_name(method);
  const int pad = METHOD_NAME_COLUMNS - static_cast<int>(word.size());
  put_spaces(m, pad / 2);
  put_text(m, word);
  put_spaces(m, pad - pad / 2);
}

void write_heading(RunContext& ctx) {
  Messages& m = ctx.msg;
  ctx.listing.heading_written = true;
  put_text(m, "\r\nFilename\tLength\t Method     Size   Ratio    Date      Time    ");
  put_line(m, ctx.opt.verbose_view ? "Made By" : "CRC");
  // Pairs of dashes and the spaces after them. The first pair takes 16 columns, so the size's
  // dashes end in column 22, as do put_size_field's digits after a 13-column name.
  static constexpr int RULE[][2] = {{8, 8}, {6, 3}, {6, 4}, {6, 2}, {5, 4}, {4, 6}, {4, 4}};
  for (const auto& seg : RULE) put_rule_segment(m, seg[0], seg[1]);
  put_dashes(m, ctx.opt.verbose_view ? 7 : 3);
  put_newline(m);
}

}  // namespace

// Fills 11 columns: a space, eight right-aligned digits, two spaces. Leading zeros turn to spaces
// until `seen` is set; the units digit stands outside the loop so that 0 still prints. From
// 100,000,000 up only the last eight digits show.
void put_size_field(Messages& m, std::uint32_t v) {
  char field[11];
  field[0] = ' ';
  bool seen = false;
  std::uint32_t power = 10000000;
  for (int i = 1; i <= 7; ++i, power /= 10) {
    unsigned digit = (v / power) % 10;
    if (digit) seen = true;
    field[i] = seen ? static_cast<char>('0' + digit) : ' ';
  }
  field[8] = static_cast<char>('0' + v % 10);
  field[9] = field[10] = ' ';
  put_text(m, std::string_view(field, sizeof field));
}

// The part of the expanded size saved, in whole percent, rounded up. The
// product is formed in 64 bits, so sizes past 42,949,672 bytes work. A
// value of 100 (nothing or almost nothing stored) shows as "100", and a
// member that grew shows its negative value ("-5%", "-99"), capped at
// "-99": the field stays three columns wide.
void put_ratio(Messages& m, std::uint32_t compressed, std::uint32_t expanded) {
  long long value = 0;
  // Integer division rounds the stored share down, hence the saving up: 2 bytes for 3 is 200 / 3 =
  // 66, shown as "34%". An expanded size of 0 skips the division and shows " 0%".
  if (expanded != 0) value = 100 - static_cast<long long>((static_cast<std::uint64_t>(compressed) * 100) / expanded);
  char field[4] = {};
  if (value >= 100) {
    std::memcpy(field, "100", 3);
  } else if (value >= 0) {
    field[0] = value / 10 ? static_cast<char>('0' + value / 10) : ' ';
    field[1] = static_cast<char>('0' + value % 10);
    field[2] = '%';
  } else if (value > -10) {
    field[0] = '-';
    // value is negative here, so subtracting it adds: -5 gives '5'.
    field[1] = static_cast<char>('0' - value);
    field[2] = '%';
  } else {
    long long shown = value < -99 ? 99 : -value;
    field[0] = '-';
    field[1] = static_cast<char>('0' + shown / 10);
    field[2] = static_cast<char>('0' + shown % 10);
  }
  put_text(m, std::string_view(field, 3));
}

// The old crunched methods decide alone. Otherwise the first non-zero byte after the name's
// terminator picks the label, and only a tail of zeros, or no tail at all, leaves it to the
// method.
const char* made_by_label(const ArcEntryHeader& h) {
  if (h.method == METHOD_OLD_CRUNCHED || h.method == METHOD_OLD_CRUNCHED_RLE || h.method == METHOD_OLD_CRUNCHED_7)
    return "SEA ARC";
  std::size_t n = strnlen(h.name, NAME_FIELD_SIZE);
  for (std::size_t i = n + 1; i < NAME_FIELD_SIZE; ++i) {
    switch (static_cast<unsigned char>(h.name[i])) {
      case 0: continue;
      case '!': return "RW+";
      case '#': return "QV 1.2";
      case '$': return "QV 2.0";
      case '%': return "QV 3.5";
      case '&': case '(': case ')': case '*': case '+': case '_': case '|': return "QV >3.6";
      case '@': return "QV 1.1";
      case '^': return "QV 3.6";
      default: return "SEA ARC";
    }
  }
  return h.method == METHOD_SQUASHED ? "QV >=2.0" : "???";
}

void list_entry(RunContext& ctx) {
  Messages& m = ctx.msg;
  const ArcEntryHeader& h = ctx.header;
  ListingState& ls = ctx.listing;
  if (!ls.heading_written) write_heading(ctx);
  ++ls.member_count;
  std::size_t name_length = strnlen(h.name, NAME_FIELD_SIZE);
  put_name(m, std::string_view(h.name, name_length));
  put_spaces(m, 13 - static_cast<int>(name_length));
  ls.total_expanded += h.expanded_size;
  put_size_field(m, h.expanded_size);
  put_method_word(m, h.method);
  ls.total_compressed += h.compressed_size;
  put_size_field(m, h.compressed_size);
  put_char(m, ' ');
  put_ratio(m, h.compressed_size, h.expanded_size);
  put_char(m, ' ');
  // Packed DOS date: 0x1E6E is month 3, day 14, year 15 + 80, shown as 03-14-95; the year 2000
  // gives 100, shown as "00".
  put_stamp(m, (h.date >> 5) & 0x0F, h.date & 0x1F, (h.date >> 9) + 80, '-');
  put_stamp(m, h.time >> 11, (h.time >> 5) & 0x3F, 2 * (h.time & 0x1F), ':');
  put_spaces(m, 2);
  if (ctx.opt.verbose_view) {
    put_text(m, made_by_label(h));
  } else {
    static constexpr char HEX[] = "0123456789ABCDEF";
    char crc[4] = {HEX[h.crc >> 12], HEX[(h.crc >> 8) & 0xF], HEX[(h.crc >> 4) & 0xF], HEX[h.crc & 0xF]};
    put_text(m, std::string_view(crc, 4));
  }
  put_newline(m);
}

void list_totals(RunContext& ctx) {
  if (!ctx.listing.heading_written) return;
  Messages& m = ctx.msg;
  put_rule_segment(m, 4, 12);
  put_rule_segment(m, 6, 13);
  put_rule_segment(m, 6, 2);
  put_dashes(m, 5);
  put_newline(m);
  // Four digits and nine spaces fill the 13 columns of a name, so the totals stand under the
  // members' sizes.
  put_four_digits(m, ctx.listing.member_count);
  put_spaces(m, 9);
  put_size_field(m, ctx.listing.total_expanded);
  put_spaces(m, 8);
  put_size_field(m, ctx.listing.total_compressed);
  put_char(m, ' ');
  put_ratio(m, ctx.listing.total_compressed, ctx.listing.total_expanded);
  put_newline(m);
}

}  // namespace quillex
