/*
 * Turns a stored name into a single path component in one pass, each byte taking one of three
 * ways.
 */
#include "entry/disk_name.h"

#include <cstdint>

#include "output/cp437.h"

namespace quillex {

namespace {

bool ascii_letter_or_digit(unsigned c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

std::size_t member_disk_name(const char* name, std::size_t length, char* out) {
  auto* at = reinterpret_cast<std::uint8_t*>(out);
  for (std::size_t i = 0; i < length; ++i) {
    const auto c = static_cast<std::uint8_t>(name[i]);
    if (c == '/' || c == '\\') {
      *at++ = '_';
    } else if (c >= 0x80 && ascii_letter_or_digit(c & 0x7F)) {
      *at++ = static_cast<std::uint8_t>(c & 0x7F);
    } else {
      // Also takes 0xAF, whose low seven bits are '/': merely clearing its top bit would put a
      // separator in the name.
      at += cp437_char_to_utf8(c, at);
    }
  }
  *at = 0;
  return static_cast<std::size_t>(at - reinterpret_cast<std::uint8_t*>(out));
}

}  // namespace quillex
