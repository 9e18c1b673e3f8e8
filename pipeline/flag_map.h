// Worker flags by name, hashed with the library's string hash (the worker
// configuration and the shared pipeline state use the same map).
#ifndef QUENDALITH_PIPELINE_FLAG_MAP_H_
#define QUENDALITH_PIPELINE_FLAG_MAP_H_

#include <cstddef>
#include <string_view>
#include <unordered_map>

#include "foundations/qsl_containers.h"

namespace quendalith::message_pipeline {

// The library's string hash of flag names: h = 0; per byte c (signed),
// h ^= (h << 6) + (h >> 2) + 0x9e3779b9 + c, modulo 2^64.
struct FlagNameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const;
};
struct FlagNameEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};
using FlagMap = std::unordered_map<qsl::string, qsl::string, FlagNameHash, FlagNameEqual,
                                   qsl::allocator<std::pair<const qsl::string, qsl::string>>>;

}  // namespace quendalith::message_pipeline

#endif  // QUENDALITH_PIPELINE_FLAG_MAP_H_
