// ASCII text comparisons that do not depend on the process locale.
#ifndef KELMORIA_CORE_ASCII_H_
#define KELMORIA_CORE_ASCII_H_

#include <cstddef>
#include <string_view>

namespace kelmoria::core {

// `c` with an ASCII capital letter folded to its small letter; every other
// byte as it is.
constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// True when `a` and `b` are equal once ASCII letters are folded to one case.
constexpr bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace kelmoria::core

#endif  // KELMORIA_CORE_ASCII_H_
