/*
 * Builds the repeated, zero-terminated key that de-garbling cycles through, in both letter cases.
 */
#include "archive/password.h"

#include <cstring>

namespace quillex {

void prepare_password(const char* password, char* out, bool upper_case) {
  const std::size_t length = std::strlen(password);
  for (std::size_t i = 0; i < length; ++i) {
    const char c = password[i];
    out[i] = upper_case && c >= 'a' && c <= 'z' ? static_cast<char>(c - 0x20) : c;
  }
  std::size_t used = length;
  // Five characters grow to 60, since 65 would not fit. An empty password would never advance
  // `used`, so prepare_password_keys returns before calling this.
  while (used + length < PASSWORD_MAX) {
    std::memcpy(out + used, out, length);
    used += length;
  }
  out[used] = 0;
}

void prepare_password_keys(const char* password, PasswordKeys& keys) {
  keys = PasswordKeys{};
  if (!password || password[0] == 0) return;
  keys.set = true;
  prepare_password(password, keys.upper, true);
  prepare_password(password, keys.as_given, false);
}

}  // namespace quillex
