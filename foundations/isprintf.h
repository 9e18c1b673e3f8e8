// printf-style formatting into a library string.
#ifndef QUENDALITH_FOUNDATIONS_ISPRINTF_H_
#define QUENDALITH_FOUNDATIONS_ISPRINTF_H_

#include <cstdio>
#include <string>

#include "foundations/qsl_containers.h"

namespace quendalith::qsl {

// Formats twice: the first pass only measures, the second writes, so the arguments must still be
// usable after the first. An error or an empty result gives an empty string.
template <typename Alloc = allocator<char>, typename... Args>
std::basic_string<char, std::char_traits<char>, Alloc> isprintf(const char* format,
                                                                Args... args) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  const int n = std::snprintf(nullptr, 0, format, args...);
  std::basic_string<char, std::char_traits<char>, Alloc> out;
  if (n <= 0) return out;
  // snprintf also writes a terminating null: for "abc" n is 3 and the buffer 4, and the last
  // resize drops the extra byte.
  out.resize(static_cast<std::size_t>(n) + 1);
  std::snprintf(out.data(), out.size(), format, args...);
#pragma GCC diagnostic pop
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace quendalith::qsl

#endif  // QUENDALITH_FOUNDATIONS_ISPRINTF_H_
