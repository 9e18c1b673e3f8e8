// Hash maps and sets keyed by library strings, looked up by string_view
// without making a string.
#ifndef QUENDALITH_SCHEMA_TEXT_HASH_H_
#define QUENDALITH_SCHEMA_TEXT_HASH_H_

#include <functional>
#include <string_view>

#include "foundations/qsl_containers.h"

namespace quendalith::schema {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

template <typename V>
using TextMap = qsl::unordered_map<qsl::string, V, TextHash, std::equal_to<>>;
using TextSet = qsl::unordered_set<qsl::string, TextHash, std::equal_to<>>;

}  // namespace quendalith::schema

#endif  // QUENDALITH_SCHEMA_TEXT_HASH_H_
