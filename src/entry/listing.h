// The view listing: a fixed-column table of the selected members with a
// heading, a rule and a totals line per archive.
#pragma once

#include <cstdint>

namespace quillex {

struct RunContext;
struct ArcEntryHeader;
struct Messages;

void list_entry(RunContext& ctx);
void list_totals(RunContext& ctx);
const char* made_by_label(const ArcEntryHeader& h);
void put_size_field(Messages& m, std::uint32_t v);
void put_ratio(Messages& m, std::uint32_t compressed, std::uint32_t expanded);

}  // namespace quillex
