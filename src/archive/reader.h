// The entry reader: finds each member header by its marker, resynchronises
// over damaged stretches, passes over members that are not expanded, and
// finds the archive's comment trailer. It reports nothing itself: every
// outcome comes back as a status for the caller to show or act on.
#pragma once

#include <cstdint>
#include <string>

#include "archive/format.h"
#include "archive/input.h"

namespace quillex {

// Where the reader stands in one archive.
struct ArchiveCursor {
  // Where the current member's data ends, which is where the next header
  // is expected (the archive's start before the first one).
  std::uint64_t next_header_pos = 0;
  unsigned damaged_stretches = 0;     // stretches of bytes passed over to find a header
};

enum class HeaderStatus : std::uint8_t {
  member,         // the header is read; the input is at the member's first data byte
  end_marker,     // the archive's end marker
  no_end_marker,  // the file ended before an end marker: the archive is damaged
  cut_header,     // the file ended inside a header
};

HeaderStatus read_next_header(InputBuffer& in, ArchiveCursor& cursor, ArcEntryHeader& h);
// The marker scan of the walk above: from where the input stands, finds the
// next marker followed by a method byte of the classic set (0 to
// METHOD_HIGHEST), passing over markers followed by anything else (a run of
// markers: each a new marker, its method byte after it); returns that
// method, the input just past it and `marker_at` the marker's offset, or
// INPUT_END when the file ends first, or no marker starts before `stop`.
int next_header_method(InputBuffer& in, std::uint64_t& marker_at, std::uint64_t stop = UINT64_MAX);
// Reads count raw bytes; false when the archive ends first. member_bytes:
// the bytes belong to the current member's data (a squeezed member's node
// count and table) and are counted off member_left as they are taken.
bool read_raw_bytes(InputBuffer& in, std::uint8_t* to, int count, bool member_bytes);
// Passes over what is left of the current member's data: the input goes to
// cursor.next_header_pos, within the buffer when it lies ahead there, by a
// seek otherwise (also back, after a squeezed tree read past the member).
// A source that cannot seek is read forward instead; false when it would
// have to go back (nothing is moved then).
[[nodiscard]] bool skip_entry_data(InputBuffer& in, const ArchiveCursor& cursor);

enum class [[nodiscard]] CommentStatus : std::uint8_t {
  none,         // no comment trailer
  found,        // `comment` holds the comment
  cannot_seek,  // the source cannot seek (a pipe, a FIFO): the archive cannot be read this way
};
// Looks for the comment trailer in the archive's last bytes. Unless the
// source cannot seek, the input is left rewound to the archive's start,
// with the buffer empty, where the header scan begins.
CommentStatus read_archive_comment(InputBuffer& in, ArchiveCursor& cursor, std::uint64_t archive_size,
                                   std::string& comment);

}  // namespace quillex
