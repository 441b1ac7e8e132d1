// Passwords for de-garbling: the form the input buffer uses (archive/input.h).
#pragma once

namespace quillex {

inline constexpr int PASSWORD_MAX = 64;

// The de-garbling form of a password of 1 to PASSWORD_MAX characters: the
// text upper-cased ('a' to 'z' only; every other byte stays), then copies of
// it, whole, as long as another fits in PASSWORD_MAX characters, and a zero
// (`out` holds PASSWORD_MAX + 1 bytes).
void prepare_password(const char* password, char* out);

}  // namespace quillex
