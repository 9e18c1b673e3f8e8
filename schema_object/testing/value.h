// Test helpers for the value-type suites: wire bytes as hex text,
// serialising an object to a plain vector, and an update's cleared ids.
#ifndef QUENDALITH_SCHEMA_OBJECT_TESTING_VALUE_H_
#define QUENDALITH_SCHEMA_OBJECT_TESTING_VALUE_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "schema_object/pbio.h"
#include "schema_object/value_types.h"

namespace quendalith::testing_support {

// "08 07" style: lowercase pairs joined by single spaces.
inline std::string Hex(const std::uint8_t* data, std::size_t size) {
  std::string out;
  char pair[4];
  for (std::size_t i = 0; i < size; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", data[i]);
    if (!out.empty()) out += ' ';
    out += pair;
  }
  return out;
}
template <typename Container>
std::string Hex(const Container& bytes) {
  return Hex(bytes.data(), bytes.size());
}

inline std::vector<std::uint8_t> Serialize(const Pbio_Object* object) {
  const std::uint32_t length = Pbio_GetWriteBufferLength(object);
  std::vector<std::uint8_t> out(length);
  if (!Pbio_WriteToBuffer(object, out.data(), length)) out.clear();
  return out;
}

inline std::string SerializedHex(const Pbio_Object* object) { return Hex(Serialize(object)); }

// The update's cleared-id list, in order.
inline std::vector<std::uint32_t> ClearedList(const worker::c::Schema_ComponentUpdate* update) {
  std::vector<std::uint32_t> out(ClearedFieldCount(update));
  if (!out.empty()) GetClearedFieldList(update, out.data());
  return out;
}

}  // namespace quendalith::testing_support

#endif  // QUENDALITH_SCHEMA_OBJECT_TESTING_VALUE_H_
