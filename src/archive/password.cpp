#include "archive/password.h"

#include <cstring>

namespace quillex {

void prepare_password(const char* password, char* out) {
  const std::size_t length = std::strlen(password);
  for (std::size_t i = 0; i < length; ++i) {
    const char c = password[i];
    out[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 0x20) : c;
  }
  std::size_t used = length;
  while (used + length < PASSWORD_MAX) {
    std::memcpy(out + used, out, length);
    used += length;
  }
  out[used] = 0;
}

}  // namespace quillex
