// Passwords for de-garbling: the form the input buffer uses (archive/input.h).
#pragma once

namespace quillex {

inline constexpr int PASSWORD_MAX = 64;

// The de-garbling form of a password of 1 to PASSWORD_MAX characters: the
// text (upper-cased, 'a' to 'z' only, every other byte staying, when
// `upper_case`), then copies of it, whole, as long as another fits in
// PASSWORD_MAX characters, and a zero (`out` holds PASSWORD_MAX + 1 bytes).
void prepare_password(const char* password, char* out, bool upper_case = true);

// A password in both forms the formats use: ARC and its PAK and ARC 6/7
// relatives garble with it upper-cased (as the DOS program always took
// it); Spark and ArcFS garble with it as given. catalogue.h's
// password_key picks the form for an archive's format.
struct PasswordKeys {
  bool set = false;
  char upper[PASSWORD_MAX + 1] = {};
  char as_given[PASSWORD_MAX + 1] = {};
};

// Fills `keys` from a password of at most PASSWORD_MAX characters; null or
// empty for none.
void prepare_password_keys(const char* password, PasswordKeys& keys);

}  // namespace quillex
