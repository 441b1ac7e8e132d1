// Code page 437, the character set of the DOS screen, turned into UTF-8.
// Bytes 0x00 to 0x7F are ASCII in both and are never changed here: the
// control characters among them keep their meaning on any terminal.
// Bytes 0x80 to 0xFF (accented letters, Greek, box drawing, block graphics)
// each become one character of the Basic Multilingual Plane, two or three
// bytes in UTF-8.
//
// Pure functions over one table, with no other dependency, so that every
// layer (the console, the names written to disk, a library) shares it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quillex {

// The longest UTF-8 form of one byte.
inline constexpr std::size_t CP437_UTF8_MAX = 3;

// The character of byte 0x80 + i, for i = 0 to 127.
extern const char16_t CP437_HIGH[128];

// Stores the UTF-8 form of `byte` at `out` (a byte below 0x80 as itself);
// returns its length, 1 to CP437_UTF8_MAX.
std::size_t cp437_char_to_utf8(std::uint8_t byte, std::uint8_t* out);

// Copies bytes[0 .. count-1] to `out`, each byte from 0x80 up as its UTF-8
// form; returns the number of bytes stored. `out` has room for
// CP437_UTF8_MAX * count bytes and does not overlap `bytes`.
std::size_t cp437_to_utf8(const std::uint8_t* bytes, std::size_t count, std::uint8_t* out);

}  // namespace quillex
