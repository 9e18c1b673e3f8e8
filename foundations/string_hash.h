// The library's string hash for maps keyed by names (worker flags): start
// at 0 and, for each byte taken as a signed char, h ^= (h << 6) + (h >> 2) +
// 0x9e3779b9 + c, modulo 2^64. Fixed so that every flag map of the library
// iterates in the same order.
#ifndef QUENDALITH_FOUNDATIONS_STRING_HASH_H_
#define QUENDALITH_FOUNDATIONS_STRING_HASH_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quendalith::qsl {

constexpr std::uint64_t HashString(std::string_view text) {
  std::uint64_t h = 0;
  for (char ch : text) {
    const auto c = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<signed char>(ch)));
    h ^= (h << 6) + (h >> 2) + 0x9e3779b9u + c;
  }
  return h;
}

// Transparent: finds library strings by view without a copy.
struct string_hash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return static_cast<std::size_t>(HashString(text));
  }
};

}  // namespace quendalith::qsl

#endif  // QUENDALITH_FOUNDATIONS_STRING_HASH_H_
