#include "entry/match.h"

namespace quillex {

char* text_upper(char* text) {
  for (char* c = text; *c; ++c)
    if (*c >= 'a' && *c <= 'z') *c = static_cast<char>(*c - 0x20);
  return text;
}

int match_pattern(const char* pattern, const char* name) {
  const char* p = pattern;
  const char* n = name;

  // 1. Base comparison.
  for (;;) {
    if (*n == 0 || *n == '.') break;
    if (*p == 0 || *p == '.') return 0;
    if (*n == *p || *p == '?') {
      ++p;
      ++n;
      continue;
    }
    if (*p == '*') goto wildcard_run;
    return 0;
  }
  // 2. The name's base has ended.
  if (*p == '*' || *p == '?') goto wildcard_run;
  goto dot_alignment;

wildcard_run:
  // 3. Skip the run of wildcards and the rest of the name's base.
  while (*p == '*' || *p == '?') ++p;
  while (*n != 0 && *n != '.') ++n;
  if (*n == 0) {
    // 4. A name without extension after a wildcard run.
    if (*p == '.' && p[1] == '*') return 1;
    if (*p == '.' && p[1] != 0) return 0;
  }

dot_alignment:
  // 5. Dot alignment.
  if (*n == '.') {
    if (*p == '.') {
      ++p;
      ++n;
    } else if (*p == 0) {
      ++n;
    } else {
      return 0;
    }
  } else if (*p == '.') {
    ++p;
  }

  // 6. Extension comparison.
  for (;;) {
    if (*n == *p || *p == '?') {
      if (*n != 0) {
        ++p;
        ++n;
        continue;
      }
      if (*p == 0) return 1;
      // The name has ended and the pattern holds '?'.
      if (p[1] == 0) return 1;
      if (p[1] == '?') {
        ++p;
        continue;
      }
      return 0;
    }
    if (*p == '*') return 1;
    return 0;
  }
}

}  // namespace quillex
