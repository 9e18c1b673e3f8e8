// The checked schema model: the definitions a loaded schema bundle holds,
// as far as the rest of the library reads them (component look-up and the
// field list that turns component data into an update).
//
// Definitions refer to each other by plain pointers into the Bundle that
// owns them (schema/bundle.h); the bundle keeps every definition at a fixed
// address for as long as it lives.
#ifndef QUENDALITH_SCHEMA_SCHEMA_MODEL_H_
#define QUENDALITH_SCHEMA_SCHEMA_MODEL_H_

#include <cstdint>

#include "foundations/qsl_containers.h"

namespace quendalith::schema {

// The schema language's built-in types, numbered as compiled bundles store
// them.
enum class PrimitiveType : std::uint32_t {
  kDouble = 0,
  kFloat = 1,
  kInt32 = 2,
  kInt64 = 3,
  kUint32 = 4,
  kUint64 = 5,
  kSint32 = 6,
  kSint64 = 7,
  kFixed32 = 8,
  kFixed64 = 9,
  kSfixed32 = 10,
  kSfixed64 = 11,
  kBool = 12,
  kString = 13,
  kBytes = 14,
  kEntityId = 15,
  kEntity = 16,
};

struct EnumValueDefinition {
  qsl::string name;
  std::uint32_t value = 0;
};

struct EnumDefinition {
  qsl::string qualified_name;
  qsl::vector<EnumValueDefinition> values;
};

struct TypeDefinition;

// What a field's values are: an enum, a user type, or (when it refers to
// neither) a primitive type.
struct TypeReference {
  const EnumDefinition* enum_definition = nullptr;
  const TypeDefinition* type_definition = nullptr;
  PrimitiveType primitive_type = PrimitiveType::kDouble;
};

// One field. A field with none of the kind flags set is singular; a map's
// value type is `value_type` and its key type `key_type`.
struct FieldDefinition {
  qsl::string name;
  std::uint32_t field_id = 0;
  bool is_option = false;
  bool is_list = false;
  bool is_map = false;
  TypeReference value_type;
  TypeReference key_type;

  bool is_singular() const { return !is_option && !is_list && !is_map; }
};

struct TypeDefinition {
  qsl::string qualified_name;
  // Field arrays already expanded into one entry per field.
  qsl::vector<FieldDefinition> fields;
};

// A component: either it names a data type whose fields are its fields, or
// it lists its own.
struct ComponentDefinition {
  qsl::string qualified_name;
  std::uint32_t component_id = 0;
  const TypeDefinition* data_type = nullptr;
  qsl::vector<FieldDefinition> fields;

  // The fields of the component's data, in their stored order.
  const qsl::vector<FieldDefinition>& data_fields() const {
    return data_type != nullptr ? data_type->fields : fields;
  }
};

}  // namespace quendalith::schema

#endif  // QUENDALITH_SCHEMA_SCHEMA_MODEL_H_
