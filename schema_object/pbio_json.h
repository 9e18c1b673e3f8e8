// The JSON value type into which messages and unknown fields render
// themselves: nlohmann's basic_json with sorted object keys (std::map, so
// keys come out in byte-wise order) and every allocation through the
// library's allocator.
#ifndef QUENDALITH_SCHEMA_OBJECT_PBIO_JSON_H_
#define QUENDALITH_SCHEMA_OBJECT_PBIO_JSON_H_

#include <cstdint>
#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundations/qsl_containers.h"

namespace quendalith::pbio::lib {

using Json = nlohmann::basic_json<std::map, std::vector, qsl::string, bool, std::int64_t,
                                  std::uint64_t, double, qsl::allocator>;

// nlohmann turns a null value into an object or array (operator[],
// push_back) by marking its type before it allocates the storage: when that
// allocation fails the value is left broken, and its destructor asserts or
// reads through null. These make the container first, so a failed
// allocation leaves the value as it was.
inline Json& AsObject(Json& value) {
  if (value.is_null()) value = Json::object();
  return value;
}
inline Json& AsArray(Json& value) {
  if (value.is_null()) value = Json::array();
  return value;
}
template <typename Key>
Json& ArrayAt(Json& object, const Key& key) {
  return AsArray(AsObject(object)[key]);
}

// One line of compact JSON: no spaces, every non-ASCII character escaped as
// \uXXXX (lowercase hex, surrogate pairs above U+FFFF), invalid UTF-8
// replaced by U+FFFD rather than throwing.
inline qsl::string DumpCompactAscii(const Json& value) {
  return value.dump(-1, ' ', true, nlohmann::detail::error_handler_t::replace);
}

}  // namespace quendalith::pbio::lib

#endif  // QUENDALITH_SCHEMA_OBJECT_PBIO_JSON_H_
