#include "schema/bundle_format.h"

namespace pbio_temporary::quendalith::schema_bundle {

std::optional<Value> Value_TypeValue_FieldValue::value() const { return Message<Value>(3); }
std::optional<Value> Value_OptionValue::value() const { return Message<Value>(1); }
Value Value_ListValue::values(std::uint32_t i) const { return Index<Value>(1, i); }
std::optional<Value> Value_MapValue_KeyValuePair::key() const { return Message<Value>(1); }
std::optional<Value> Value_MapValue_KeyValuePair::value() const { return Message<Value>(2); }

std::uint32_t Value::value_case() const {
  if (has_map_value()) return 16;
  if (has_list_value()) return 15;
  if (has_option_value()) return 14;
  if (has_type_value()) return 13;
  if (has_enum_value()) return 12;
  if (has_entity_id_value()) return 11;
  if (has_bytes_value()) return 10;
  if (has_string_value()) return 9;
  if (has_double_value()) return 8;
  if (has_float_value()) return 7;
  if (has_int64_value()) return 6;
  if (has_int32_value()) return 5;
  if (has_uint64_value()) return 4;
  if (has_uint32_value()) return 3;
  if (has_bool_value()) return 2;
  return 0;
}

std::string_view PrimitiveName(std::int32_t primitive) {
  static constexpr std::string_view kNames[] = {
      "int32",   "int64",    "uint32",   "uint64", "sint32", "sint64",
      "fixed32", "fixed64",  "sfixed32", "sfixed64", "bool", "float",
      "double",  "string",   "EntityId", "bytes",  "Entity"};
  if (primitive < 1 || primitive > 17) return {};
  return kNames[primitive - 1];
}

}  // namespace pbio_temporary::quendalith::schema_bundle
