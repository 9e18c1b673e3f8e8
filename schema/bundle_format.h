// Read views of the compiled schema bundle, a protocol-buffers message.
//
// Wire format (proto2; every field optional or repeated; numbers are field
// numbers; unknown numbers are ignored):
//   SchemaBundle     1 schema_files: SchemaFile (repeated)
//   SchemaFile       1 canonical_path: string  2 package: Package
//                    3 imports: Import*  4 enums: EnumDefinition*
//                    5 types: TypeDefinition*  6 components: ComponentDefinition*
//   Package          1 source_reference  2 name: string
//   Import           1 source_reference  2 path: string
//   SourceReference  1 line: uint32  2 column: uint32
//   EnumDefinition   1 source_reference  2 annotations*  3 qualified_name
//                    4 name  5 outer_type (presence tested)  6 values: EnumValue*
//   EnumValue        1 source_reference  2 annotations*  3 name  4 value: uint32
//   TypeDefinition   1 source_reference  2 annotations*  3 qualified_name
//                    4 name  5 outer_type (empty = top level)  6 fields: Field*
//   Field            1 source_reference  2 annotations*  3 name  4 field_id: uint32
//                    5 transient: bool  6 singular_type{1 type}  7 option_type{1 inner_type}
//                    8 list_type{1 inner_type}  9 map_type{1 key_type 2 value_type}
//                    10 field_array{1 name 3 size: uint32}
//   TypeReference    1 primitive: int32 (1 int32 .. 17 Entity, see below)
//                    2 enum: string  3 type: string; the case is the highest
//                    number present, whatever the wire order
//   Component        1 source_reference  2 annotations*  3 qualified_name  4 name
//                    5 component_id: uint32  6 data_definition: string  7 fields*
//                    8 events{1 src 2 ann* 3 name 4 type 5 event_index: uint32}*
//                    9 commands{1 src 2 ann* 3 name 4 request_type 5 response_type
//                      6 command_index: uint32}*
//   Annotation       1 source_reference  2 type_value: TypeValue
//   Value            1 source_reference, then one of 2 bool 3 uint32 4 uint64
//                    5 int32 6 int64 7 float 8 double 9 string 10 bytes
//                    11 entity_id (int64) 12 enum{1 enum 2 value}
//                    13 type_value 14 option{1 value} 15 list{1 values*}
//                    16 map{1 pairs{1 key 2 value}*}; the case is the highest present
//   TypeValue        1 type: string  2 fields{1 source_reference 2 name 3 value}*
// Example: a bundle with one file "a.schema" is 0a 0a 0a 08 "a.schema".
//
// Repeated messages are read by index below their count (the _size
// accessor). Scalars and strings read their last occurrence (0 / empty when absent);
// singular messages merge their occurrences; presence counts occurrences.
// Views point into the parsed input and the parse root: both must outlive
// them. Reading changes the root's internal state (lazy parsing, cursors),
// so one bundle is read by one thread at a time.
#ifndef QUENDALITH_SCHEMA_BUNDLE_FORMAT_H_
#define QUENDALITH_SCHEMA_BUNDLE_FORMAT_H_

#include <cstdint>
#include <optional>
#include <string_view>

#include "foundations/qsl_containers.h"
#include "schema_object/pbio.h"
#include "schema_object/pbio_message_access.h"

namespace pbio_temporary::quendalith::schema_bundle {

namespace detail {

namespace access = ::quendalith::pbio::lib::access;

// A view over one object; null reads as an empty message.
class View {
 public:
  explicit View(Pbio_Object* object = nullptr) : object_(object) {}
  Pbio_Object* object() const { return object_; }

 protected:
  std::string_view Text(std::uint32_t id) const {
    return access::Text(access::Bytes(object_, id));
  }
  bool HasBytes(std::uint32_t id) const { return access::BytesCount(object_, id) > 0; }
  bool HasVarint(std::uint32_t id) const {
    return object_ != nullptr && Pbio_GetUint64Count(object_, id) > 0;
  }
  std::uint32_t Uint32(std::uint32_t id) const {
    return object_ == nullptr ? 0 : Pbio_GetUint32(object_, id);
  }
  std::uint64_t Uint64(std::uint32_t id) const {
    return object_ == nullptr ? 0 : Pbio_GetUint64(object_, id);
  }
  std::int32_t Int32(std::uint32_t id) const {
    return object_ == nullptr ? 0 : Pbio_GetInt32(object_, id);
  }
  std::int64_t Int64(std::uint32_t id) const {
    return object_ == nullptr ? 0 : Pbio_GetInt64(object_, id);
  }
  bool Bool(std::uint32_t id) const { return object_ != nullptr && Pbio_GetBool(object_, id) != 0; }
  std::uint32_t Count(std::uint32_t id) const { return access::ObjectCount(object_, id); }
  bool HasMessage(std::uint32_t id) const { return Count(id) > 0; }
  template <typename M>
  std::optional<M> Message(std::uint32_t id) const {
    Pbio_Object* child = access::ObjectIfPresent(object_, id);
    if (child == nullptr) return std::nullopt;
    return M(child);
  }
  // Element i, which must be below the count: counting the elements first
  // would cost a pass over the field at every step of a loop over it.
  template <typename M>
  M Index(std::uint32_t id, std::uint32_t i) const {
    return M(object_ == nullptr ? nullptr : Pbio_IndexObject(object_, id, i));
  }
  template <typename M>
  ::quendalith::qsl::vector<M> All(std::uint32_t id) const {
    return access::MessageList<M>(object_, id);
  }

  Pbio_Object* object_;
};

}  // namespace detail

class SourceReference : public detail::View {
 public:
  using View::View;
  std::uint32_t line() const { return Uint32(1); }
  std::uint32_t column() const { return Uint32(2); }
};

#define QW_BUNDLE_SOURCE_REFERENCE \
  std::optional<SourceReference> source_reference() const { return Message<SourceReference>(1); }

class Value;

class Value_TypeValue_FieldValue : public detail::View {
 public:
  using View::View;
  QW_BUNDLE_SOURCE_REFERENCE
  std::string_view name() const { return Text(2); }
  bool has_value() const { return HasMessage(3); }
  std::optional<Value> value() const;
};

class Value_TypeValue : public detail::View {
 public:
  using View::View;
  std::string_view type() const { return Text(1); }
  std::uint32_t fields_size() const { return Count(2); }
  Value_TypeValue_FieldValue fields(std::uint32_t i) const {
    return Index<Value_TypeValue_FieldValue>(2, i);
  }
};

class Annotation : public detail::View {
 public:
  using View::View;
  QW_BUNDLE_SOURCE_REFERENCE
  bool has_type_value() const { return HasMessage(2); }
  std::optional<Value_TypeValue> type_value() const { return Message<Value_TypeValue>(2); }
};

class Value_EnumValue : public detail::View {
 public:
  using View::View;
  std::string_view enum_() const { return Text(1); }
  std::string_view value() const { return Text(2); }
};

class Value_OptionValue : public detail::View {
 public:
  using View::View;
  bool has_value() const { return HasMessage(1); }
  std::optional<Value> value() const;
};

class Value_ListValue : public detail::View {
 public:
  using View::View;
  std::uint32_t values_size() const { return Count(1); }
  Value values(std::uint32_t i) const;
};

class Value_MapValue_KeyValuePair : public detail::View {
 public:
  using View::View;
  bool has_key() const { return HasMessage(1); }
  std::optional<Value> key() const;
  bool has_value() const { return HasMessage(2); }
  std::optional<Value> value() const;
};

class Value_MapValue : public detail::View {
 public:
  using View::View;
  std::uint32_t values_size() const { return Count(1); }
  Value_MapValue_KeyValuePair values(std::uint32_t i) const {
    return Index<Value_MapValue_KeyValuePair>(1, i);
  }
};

class Value : public detail::View {
 public:
  using View::View;
  QW_BUNDLE_SOURCE_REFERENCE
  bool has_bool_value() const { return HasVarint(2); }
  bool bool_value() const { return Bool(2); }
  bool has_uint32_value() const { return HasVarint(3); }
  std::uint32_t uint32_value() const { return Uint32(3); }
  bool has_uint64_value() const { return HasVarint(4); }
  std::uint64_t uint64_value() const { return Uint64(4); }
  bool has_int32_value() const { return HasVarint(5); }
  std::int32_t int32_value() const { return Int32(5); }
  bool has_int64_value() const { return HasVarint(6); }
  std::int64_t int64_value() const { return Int64(6); }
  bool has_float_value() const {
    return object_ != nullptr && Pbio_GetFloatCount(object_, 7) > 0;
  }
  float float_value() const { return object_ == nullptr ? 0.0f : Pbio_GetFloat(object_, 7); }
  bool has_double_value() const {
    return object_ != nullptr && Pbio_GetDoubleCount(object_, 8) > 0;
  }
  double double_value() const { return object_ == nullptr ? 0.0 : Pbio_GetDouble(object_, 8); }
  bool has_string_value() const { return HasBytes(9); }
  std::string_view string_value() const { return Text(9); }
  bool has_bytes_value() const { return HasBytes(10); }
  std::string_view bytes_value() const { return Text(10); }
  bool has_entity_id_value() const { return HasVarint(11); }
  std::int64_t entity_id_value() const { return Int64(11); }
  bool has_enum_value() const { return HasMessage(12); }
  std::optional<Value_EnumValue> enum_value() const { return Message<Value_EnumValue>(12); }
  bool has_type_value() const { return HasMessage(13); }
  std::optional<Value_TypeValue> type_value() const { return Message<Value_TypeValue>(13); }
  bool has_option_value() const { return HasMessage(14); }
  std::optional<Value_OptionValue> option_value() const {
    return Message<Value_OptionValue>(14);
  }
  bool has_list_value() const { return HasMessage(15); }
  std::optional<Value_ListValue> list_value() const { return Message<Value_ListValue>(15); }
  bool has_map_value() const { return HasMessage(16); }
  std::optional<Value_MapValue> map_value() const { return Message<Value_MapValue>(16); }
  // The highest member number (2 to 16) present; 0 for none.
  std::uint32_t value_case() const;
};

class TypeReference : public detail::View {
 public:
  using View::View;
  bool has_primitive() const { return HasVarint(1); }
  std::int32_t primitive() const { return Int32(1); }
  bool has_enum_() const { return HasBytes(2); }
  std::string_view enum_() const { return Text(2); }
  bool has_type() const { return HasBytes(3); }
  std::string_view type() const { return Text(3); }
  // 3, 2 or 1 by the highest member present; 0 for none.
  std::uint32_t value_type_case() const {
    return has_type() ? 3 : has_enum_() ? 2 : has_primitive() ? 1 : 0;
  }
};

// The keyword of a bundle primitive number (1 "int32" .. 17 "Entity"); empty
// for any other number.
std::string_view PrimitiveName(std::int32_t primitive);

class FieldDefinition_SingularType : public detail::View {
 public:
  using View::View;
  bool has_type() const { return HasMessage(1); }
  std::optional<TypeReference> type() const { return Message<TypeReference>(1); }
};

class FieldDefinition_OptionType : public detail::View {
 public:
  using View::View;
  bool has_inner_type() const { return HasMessage(1); }
  std::optional<TypeReference> inner_type() const { return Message<TypeReference>(1); }
};
using FieldDefinition_ListType = FieldDefinition_OptionType;

class FieldDefinition_MapType : public detail::View {
 public:
  using View::View;
  bool has_key_type() const { return HasMessage(1); }
  std::optional<TypeReference> key_type() const { return Message<TypeReference>(1); }
  bool has_value_type() const { return HasMessage(2); }
  std::optional<TypeReference> value_type() const { return Message<TypeReference>(2); }
};

class FieldDefinition_FieldArray : public detail::View {
 public:
  using View::View;
  std::string_view name() const { return Text(1); }
  std::uint32_t size() const { return Uint32(3); }
};

#define QW_BUNDLE_ANNOTATIONS                           \
  ::quendalith::qsl::vector<Annotation> annotations() const { \
    return All<Annotation>(2);                          \
  }

class FieldDefinition : public detail::View {
 public:
  using View::View;
  QW_BUNDLE_SOURCE_REFERENCE
  QW_BUNDLE_ANNOTATIONS
  std::string_view name() const { return Text(3); }
  std::uint32_t field_id() const { return Uint32(4); }
  bool transient() const { return Bool(5); }
  bool has_singular_type() const { return HasMessage(6); }
  std::optional<FieldDefinition_SingularType> singular_type() const {
    return Message<FieldDefinition_SingularType>(6);
  }
  bool has_option_type() const { return HasMessage(7); }
  std::optional<FieldDefinition_OptionType> option_type() const {
    return Message<FieldDefinition_OptionType>(7);
  }
  bool has_list_type() const { return HasMessage(8); }
  std::optional<FieldDefinition_ListType> list_type() const {
    return Message<FieldDefinition_ListType>(8);
  }
  bool has_map_type() const { return HasMessage(9); }
  std::optional<FieldDefinition_MapType> map_type() const {
    return Message<FieldDefinition_MapType>(9);
  }
  bool has_field_array() const { return HasMessage(10); }
  std::optional<FieldDefinition_FieldArray> field_array() const {
    return Message<FieldDefinition_FieldArray>(10);
  }
};

class EnumDefinition_EnumValueDefinition : public detail::View {
 public:
  using View::View;
  QW_BUNDLE_SOURCE_REFERENCE
  QW_BUNDLE_ANNOTATIONS
  std::string_view name() const { return Text(3); }
  std::uint32_t value() const { return Uint32(4); }
};

class EnumDefinition : public detail::View {
 public:
  using View::View;
  QW_BUNDLE_SOURCE_REFERENCE
  QW_BUNDLE_ANNOTATIONS
  std::string_view qualified_name() const { return Text(3); }
  std::string_view name() const { return Text(4); }
  bool has_outer_type() const { return HasBytes(5); }
  std::string_view outer_type() const { return Text(5); }
  std::uint32_t values_size() const { return Count(6); }
  EnumDefinition_EnumValueDefinition values(std::uint32_t i) const {
    return Index<EnumDefinition_EnumValueDefinition>(6, i);
  }
};

class TypeDefinition : public detail::View {
 public:
  using View::View;
  QW_BUNDLE_SOURCE_REFERENCE
  QW_BUNDLE_ANNOTATIONS
  std::string_view qualified_name() const { return Text(3); }
  std::string_view name() const { return Text(4); }
  std::string_view outer_type() const { return Text(5); }
  std::uint32_t fields_size() const { return Count(6); }
  FieldDefinition fields(std::uint32_t i) const { return Index<FieldDefinition>(6, i); }
};

class ComponentDefinition_EventDefinition : public detail::View {
 public:
  using View::View;
  QW_BUNDLE_SOURCE_REFERENCE
  QW_BUNDLE_ANNOTATIONS
  std::string_view name() const { return Text(3); }
  std::string_view type() const { return Text(4); }
  std::uint32_t event_index() const { return Uint32(5); }
};

class ComponentDefinition_CommandDefinition : public detail::View {
 public:
  using View::View;
  QW_BUNDLE_SOURCE_REFERENCE
  QW_BUNDLE_ANNOTATIONS
  std::string_view name() const { return Text(3); }
  std::string_view request_type() const { return Text(4); }
  std::string_view response_type() const { return Text(5); }
  std::uint32_t command_index() const { return Uint32(6); }
};

class ComponentDefinition : public detail::View {
 public:
  using View::View;
  QW_BUNDLE_SOURCE_REFERENCE
  QW_BUNDLE_ANNOTATIONS
  std::string_view qualified_name() const { return Text(3); }
  std::string_view name() const { return Text(4); }
  std::uint32_t component_id() const { return Uint32(5); }
  std::string_view data_definition() const { return Text(6); }
  std::uint32_t fields_size() const { return Count(7); }
  FieldDefinition fields(std::uint32_t i) const { return Index<FieldDefinition>(7, i); }
  std::uint32_t events_size() const { return Count(8); }
  ComponentDefinition_EventDefinition events(std::uint32_t i) const {
    return Index<ComponentDefinition_EventDefinition>(8, i);
  }
  std::uint32_t commands_size() const { return Count(9); }
  ComponentDefinition_CommandDefinition commands(std::uint32_t i) const {
    return Index<ComponentDefinition_CommandDefinition>(9, i);
  }
};

#undef QW_BUNDLE_ANNOTATIONS
#undef QW_BUNDLE_SOURCE_REFERENCE

class SchemaFile_Package : public detail::View {
 public:
  using View::View;
  std::optional<SourceReference> source_reference() const {
    return Message<SourceReference>(1);
  }
  std::string_view name() const { return Text(2); }
};

class SchemaFile_Import : public detail::View {
 public:
  using View::View;
  std::optional<SourceReference> source_reference() const {
    return Message<SourceReference>(1);
  }
  std::string_view path() const { return Text(2); }
};

class SchemaFile : public detail::View {
 public:
  using View::View;
  bool has_canonical_path() const { return HasBytes(1); }
  std::string_view canonical_path() const { return Text(1); }
  bool has_package() const { return HasMessage(2); }
  std::optional<SchemaFile_Package> package() const { return Message<SchemaFile_Package>(2); }
  std::uint32_t imports_size() const { return Count(3); }
  SchemaFile_Import imports(std::uint32_t i) const { return Index<SchemaFile_Import>(3, i); }
  std::uint32_t enums_size() const { return Count(4); }
  EnumDefinition enums(std::uint32_t i) const { return Index<EnumDefinition>(4, i); }
  std::uint32_t types_size() const { return Count(5); }
  TypeDefinition types(std::uint32_t i) const { return Index<TypeDefinition>(5, i); }
  std::uint32_t components_size() const { return Count(6); }
  ComponentDefinition components(std::uint32_t i) const {
    return Index<ComponentDefinition>(6, i);
  }
};

class SchemaBundle : public detail::View {
 public:
  using View::View;
  ::quendalith::qsl::vector<SchemaFile> schema_files() const { return All<SchemaFile>(1); }
};

}  // namespace pbio_temporary::quendalith::schema_bundle

#endif  // QUENDALITH_SCHEMA_BUNDLE_FORMAT_H_
