// The entry reader: finds each member header by its marker, resynchronises
// over damaged stretches, passes over members that are not expanded, and
// shows the archive's comment trailer.
#pragma once

#include <cstdint>

struct RunContext;

// True with ctx.header filled and the input at the member's first data
// byte; false at the end marker or at the end of the file (reported).
bool read_next_header(RunContext& ctx);
// Reads count raw bytes; the archive ending first is fatal (exit 5).
// member_bytes: the bytes belong to the current member's data (squeezed
// node count and table) and are counted off member_left as they are taken.
void read_header_bytes(RunContext& ctx, std::uint8_t* to, int count, bool member_bytes = false);
// Passes over the current member's data; next_header_pos already points
// past it.
void skip_entry_data(RunContext& ctx);
// Appends " - comment" to the open title line when the archive has a
// comment trailer; always ends the line and rewinds to the start.
void show_archive_comment(RunContext& ctx, std::uint64_t archive_size);
