/*
 * Answers which member a record holds and what a primitive number is called; the functions keep no
 * state, and 0 or an empty name stands for no answer.
 */
#include "schema/bundle_format.h"

namespace pbio_temporary::quendalith::schema_bundle {

std::uint32_t ValueCase(const Value& value) {
  // The tests run from the highest number down and the first hit wins, so a value holding both 3
  // and 9 gives 9. A new member belongs at its place in that order.
  if (value.has_map_value()) return 16;
  if (value.has_list_value()) return 15;
  if (value.has_option_value()) return 14;
  if (value.has_type_value()) return 13;
  if (value.has_enum_value()) return 12;
  if (value.has_entity_id_value()) return 11;
  if (value.has_bytes_value()) return 10;
  if (value.has_string_value()) return 9;
  if (value.has_double_value()) return 8;
  if (value.has_float_value()) return 7;
  if (value.has_int64_value()) return 6;
  if (value.has_int32_value()) return 5;
  if (value.has_uint64_value()) return 4;
  if (value.has_uint32_value()) return 3;
  if (value.has_bool_value()) return 2;
  return 0;
}

std::uint32_t TypeReferenceCase(const TypeReference& reference) {
  if (reference.has_type()) return 3;
  if (reference.has_enum_()) return 2;
  if (reference.has_primitive()) return 1;
  return 0;
}

std::string_view PrimitiveName(std::int32_t primitive) {
  static constexpr std::string_view kNames[] = {
      "int32",   "int64",    "uint32",   "uint64", "sint32", "sint64",
      "fixed32", "fixed64",  "sfixed32", "sfixed64", "bool", "float",
      "double",  "string",   "EntityId", "bytes",  "Entity"};
  // Checked before the subtraction, so 0 or a negative number never becomes an index; 17 reads
  // kNames[16], "Entity".
  if (primitive < 1 || primitive > 17) return {};
  return kNames[primitive - 1];
}

}  // namespace pbio_temporary::quendalith::schema_bundle
