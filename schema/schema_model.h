// The checked schema model: what the structure checker makes of one raw
// syntax tree. Every definition is named, placed in its file and scope, its
// types resolved to primitive kinds, enums or user types, its numbers
// narrowed to 32 bits, its annotations checked into typed literals.
//
// One model: member names and the Annotated/SourceRef bases follow the
// model's texts-and-expansion description; commands also carry the field
// ids their request and response take in a component's command object
// (numbered by position). CopyFieldDefinition copies annotations too:
// dropping them would lose data for any caller that copies a field.
//
// Ownership: a SchemaFile owns its definitions by value; a TypeDefinition
// owns its nested enums and types. Every other link (file, outer_type,
// owners, the pointers inside references and imports) is a plain pointer
// into vectors of the same file set. The checker reserves each vector whose
// elements are pointed to before filling it, so addresses never change; a
// finished model is read-only and may be read by any number of threads.
#ifndef QUENDALITH_SCHEMA_SCHEMA_MODEL_H_
#define QUENDALITH_SCHEMA_SCHEMA_MODEL_H_

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "foundations/qsl_containers.h"
#include "foundations/qsl_memory.h"
#include "schema/schema_error.h"

namespace quendalith::schema {

// The built-in types, numbered as the model stores them (the bundle format
// numbers them differently).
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
// No primitive type: what a non-primitive reference holds.
inline constexpr PrimitiveType kNoPrimitive = static_cast<PrimitiveType>(17);

// The keyword of a primitive type ("double" .. "Entity"); "_" above 16.
std::string_view PrimitiveTypeToConstant(PrimitiveType type);
// The type whose keyword is exactly the text; kNoPrimitive otherwise.
PrimitiveType ConstantToPrimitiveType(std::string_view text);
// Whether references to the primitive type are packable (all but string,
// bytes and Entity).
bool IsPackable(PrimitiveType type);

// The largest field array the checks accept; bigger arrays are refused
// before anything expands them.
inline constexpr std::uint32_t kMaxFieldArraySize = 10000;

struct SchemaFile;
struct EnumDefinition;
struct EnumValueDefinition;
struct TypeDefinition;
struct ComponentDefinition;
struct FieldDefinition;
struct Annotation;
struct TypeLiteral;
struct ValueLiteral;

struct Annotated {
  Annotated();
  Annotated(Annotated&&) noexcept;
  Annotated& operator=(Annotated&&) noexcept;
  ~Annotated();
  qsl::vector<Annotation> annotations;
};

// A resolved use of a type; its position is where the type is named.
struct TypeReference : SourceRef {
  PrimitiveType primitive = kNoPrimitive;
  const EnumDefinition* enum_definition = nullptr;
  const TypeDefinition* type_definition = nullptr;
  bool packable = false;

  bool empty() const {
    return primitive == kNoPrimitive && enum_definition == nullptr && type_definition == nullptr;
  }
  // The referenced enum's or type's qualified name, else the keyword ("_"
  // when nothing is referenced).
  qsl::string Str() const;
};

struct FieldDefinition : Annotated, SourceRef {
  FieldDefinition() = default;
  FieldDefinition(FieldDefinition&&) noexcept = default;
  FieldDefinition& operator=(FieldDefinition&&) noexcept = default;

  const TypeDefinition* owner_type = nullptr;
  const ComponentDefinition* owner_component = nullptr;
  qsl::string name;            // for a field array, the array's name
  std::uint32_t field_id = 0;  // for a field array, its first element's id
  std::optional<std::uint32_t> array_size;
  bool transient = false;
  bool is_option = false;
  bool is_list = false;
  bool is_map = false;
  TypeReference key_type;    // maps only
  TypeReference value_type;  // singular type, element type, or map value type

  bool is_singular() const { return !is_option && !is_list && !is_map; }
  // "V", "option<V>", "list<V>" or "map<K, V>".
  qsl::string TypeStr() const;
  // "'<TypeStr> <name> = <id>'".
  qsl::string Str() const;
};

struct EnumValueDefinition : Annotated, SourceRef {
  const EnumDefinition* owner_enum = nullptr;
  qsl::string name;
  std::uint32_t value = 0;
};

struct EnumDefinition : Annotated, SourceRef {
  const SchemaFile* file = nullptr;
  const TypeDefinition* outer_type = nullptr;
  qsl::string name;
  qsl::string qualified_name;
  qsl::vector<EnumValueDefinition> values;

  qsl::string Str() const;  // "'enum <name>'"
};

struct TypeDefinition : Annotated, SourceRef {
  const SchemaFile* file = nullptr;
  const TypeDefinition* outer_type = nullptr;
  qsl::string name;
  qsl::string qualified_name;  // empty when the type could not be registered
  qsl::vector<EnumDefinition> enums;
  qsl::vector<TypeDefinition> types;
  qsl::vector<FieldDefinition> fields;
  // The fields with arrays expanded, made by the checker when it meets the
  // first literal of the type; the field pointers of every literal of the
  // type point here, so literals do not each hold their own expansion.
  mutable qsl::vector<FieldDefinition> literal_fields;

  qsl::string Str() const;  // "'type <name>'"
};

struct ComponentReference : SourceRef {
  const ComponentDefinition* component = nullptr;
};

struct ComponentDefinition : Annotated, SourceRef {
  struct EventDefinition : Annotated, SourceRef {
    qsl::string name;
    TypeReference type;
    std::uint32_t event_index = 0;

    qsl::string Str() const;  // "'event <name>'"
  };
  struct CommandDefinition : Annotated, SourceRef {
    qsl::string name;
    TypeReference request_type;
    TypeReference response_type;
    std::uint32_t command_index = 0;
    // Field ids of the request and response in the component's command
    // object: 2k+1 and 2k+2 for the command at position k.
    std::uint32_t request_field_id = 0;
    std::uint32_t response_field_id = 0;

    qsl::string Str() const;  // "'command <name>'"
  };

  const SchemaFile* file = nullptr;
  qsl::string name;
  qsl::string qualified_name;
  std::uint32_t component_id = 0;
  TypeReference data_type;  // type_definition null when fields are in-line
  qsl::vector<FieldDefinition> fields;
  qsl::vector<EventDefinition> events;
  qsl::vector<CommandDefinition> commands;

  // The fields of the component's data: its data type's, else its own.
  const qsl::vector<FieldDefinition>& data_fields() const {
    return data_type.type_definition != nullptr ? data_type.type_definition->fields : fields;
  }
  qsl::string Str() const;  // "'component <name>'"
};

struct LayerDefinition : Annotated, SourceRef {
  struct ComponentSet : Annotated, SourceRef {
    qsl::vector<ComponentReference> components;
  };
  const SchemaFile* file = nullptr;
  qsl::string name;
  qsl::string qualified_name;
  std::uint32_t layer_id = 0;
  ComponentSet write_set;

  qsl::string Str() const;  // "'layer <name>'"
};

// One checked file; its position is its canonical path, line 0, column 0.
struct SchemaFile : SourceRef {
  struct Import : SourceRef {
    const SchemaFile* file = nullptr;
  };
  qsl::string load_path;
  qsl::string canonical_path;
  SourceRef package_source;
  qsl::string package;  // "_" when the file has no package statement
  qsl::vector<Import> imports;
  qsl::vector<EnumDefinition> enums;
  qsl::vector<TypeDefinition> types;
  qsl::vector<ComponentDefinition> components;
  qsl::vector<LayerDefinition> layers;
};

// Checked annotations: a value of a user type written as a type literal.
struct TypeLiteral : SourceRef {
  TypeLiteral();
  TypeLiteral(TypeLiteral&&) noexcept;
  TypeLiteral& operator=(TypeLiteral&&) noexcept;
  ~TypeLiteral();

  struct FieldLiteral;
  const TypeDefinition* type = nullptr;
  qsl::vector<FieldLiteral> fields;
  // Fields the literal owns (built by hand); the checker leaves it empty and
  // points FieldLiteral::field into the type's literal_fields.
  qsl::vector<FieldDefinition> expanded_fields;
};

struct ValueLiteral : SourceRef {
  struct BytesLiteral {
    qsl::string bytes;
  };
  struct EntityIdLiteral {
    std::int64_t id = 0;
  };
  struct EnumValueLiteral {
    const EnumValueDefinition* value = nullptr;
  };
  struct MapPairLiteral {
    qsl::unique_ptr<ValueLiteral> key;
    qsl::unique_ptr<ValueLiteral> value;
  };
  using Value =
      std::variant<bool, std::uint32_t, std::uint64_t, std::int32_t, std::int64_t, float, double,
                   qsl::string, BytesLiteral, EntityIdLiteral, EnumValueLiteral,
                   qsl::unique_ptr<TypeLiteral>, std::optional<qsl::unique_ptr<ValueLiteral>>,
                   qsl::vector<ValueLiteral>, qsl::vector<MapPairLiteral>>;

  ValueLiteral();
  ValueLiteral(ValueLiteral&&) noexcept;
  ValueLiteral& operator=(ValueLiteral&&) noexcept;
  ~ValueLiteral();

  Value value;
};

struct TypeLiteral::FieldLiteral : SourceRef {
  // Into the type's literal_fields (or expanded_fields); null when unknown.
  const FieldDefinition* field = nullptr;
  ValueLiteral value;
};

struct Annotation : SourceRef {
  TypeLiteral value;
};

// Deep copies. A copied literal's field pointers point into its own
// expanded_fields when the original's did, else where the original's did.
Annotation CopyAnnotation(const Annotation& annotation);
TypeLiteral CopyTypeLiteral(const TypeLiteral& literal);
ValueLiteral CopyValueLiteral(const ValueLiteral& literal);

// A deep copy of a field, annotations included.
FieldDefinition CopyFieldDefinition(const FieldDefinition& field);

// The single fields of one field: one copy of a plain field; for an array of
// size n, n copies named name_i with id field_id + i and no array size. An
// array larger than kMaxFieldArraySize gives nothing (the checks refuse it).
// The copies carry no annotations: those stay on the declaring field, and
// copying them into every literal's expanded fields (which hold fields
// with annotations of their own) would grow without bound.
qsl::vector<FieldDefinition> ExpandFieldArray(const FieldDefinition& field);
qsl::vector<FieldDefinition> ExpandFieldArrays(const qsl::vector<FieldDefinition>& fields);

}  // namespace quendalith::schema

#endif  // QUENDALITH_SCHEMA_SCHEMA_MODEL_H_
