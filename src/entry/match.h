// Member-name matching with '*' and '?' over names of the form base '.'
// extension. Both texts are upper case already. The rules differ from
// shell globbing on purpose (a plain character after '*' in the base never
// matches; '?' at the end of a base may stand for nothing).
#pragma once

namespace quillex {

int match_pattern(const char* pattern, const char* name);
// text_upper: 'a'..'z' become 'A'..'Z' in place; every other byte stays.
char* text_upper(char* text);

}  // namespace quillex
