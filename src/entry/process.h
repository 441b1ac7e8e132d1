// Handling of one selected member: target, overwrite rules, progress line,
// sink, decoding, CRC verdict.
#pragma once

struct RunContext;

void process_entry(RunContext& ctx);
// Runs the member's decoder into the prepared sink and judges its CRC.
// False when the member was abandoned (invalid decode tree).
bool expand_entry(RunContext& ctx);
// A member name that may not become a file name in the target directory:
// empty, "." or "..". (Path separators are turned into '_' on the way to
// disk: see entry/disk_name.h.)
bool unsafe_member_name(const char* name);
