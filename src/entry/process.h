// Handling of one archive's members: the header scan's outcomes, and for
// each selected member its target, overwrite rules, progress line, sink,
// decoding and CRC verdict.
#pragma once

namespace quillex {

struct RunContext;

// Reads the next member header into ctx.header; false at the end marker
// (after the listing's totals) or at the end of the file (reported). A
// header cut by the end of the file ends the run.
bool next_member(RunContext& ctx);
// Appends " - comment" to the open title line when the archive has a
// comment trailer; always ends the line and rewinds to the archive's start.
void show_archive_comment(RunContext& ctx);
void process_entry(RunContext& ctx);
// Passes over the rest of the current member (skip_entry_data); an archive
// that would have to seek back and cannot ends the run ("Can't open
// archive: ", which only a pipe or a FIFO can bring).
void skip_member(RunContext& ctx);
// Runs the member's decoder into the prepared sink and judges its CRC.
// False when the member was abandoned (invalid decode tree).
bool expand_entry(RunContext& ctx);
// A member name that may not become a file name in the target directory:
// empty, "." or "..". (Path separators are turned into '_' on the way to
// disk: see entry/disk_name.h.)
bool unsafe_member_name(const char* name);

}  // namespace quillex
