// The name under which a member is written to disk. Archives made on CP/M
// and DOS hold names that a Linux file system cannot take as they are: a
// '/' (legal in a CP/M name) would name a directory, CP/M kept file
// attributes in the top bit of name characters, and other bytes from 0x80
// up are code page 437 characters, not UTF-8.
//
// Only the file written to disk takes this name; listings, patterns and
// test mode use the name as stored.
#pragma once

#include <cstddef>

namespace quillex {

// Room for the disk name of a stored name of `length` bytes, the zero at
// its end included: every byte becomes at most three.
constexpr std::size_t disk_name_room(std::size_t length) { return 3 * length + 1; }

// Writes the disk name of the stored name name[0 .. length-1] to `out`
// (disk_name_room(length) bytes), zero-terminated, and returns its length.
// Byte by byte:
//   '/' and '\'                   become '_';
//   0x80 to 0xFF, when the low seven bits are an ASCII letter or digit:
//                                 a CP/M attribute bit, cleared ("PACK.DO\xC3"
//                                 is PACK.DOC);
//   any other byte from 0x80 up:  its code page 437 character in UTF-8;
//   every other byte:             itself.
// So the result never holds a path separator, and is empty, "." or ".."
// exactly when the stored name is.
std::size_t member_disk_name(const char* name, std::size_t length, char* out);

}  // namespace quillex
