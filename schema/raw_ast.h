// The raw syntax tree of one schema file: every definition as written, with
// names as text, numbers as unchecked unsigned 64-bit magnitudes, type
// expressions as names with parameters and annotation values as literals.
// Nothing in it is resolved or validated; the bundle loader builds it and
// the structure checker reads it.
//
// Every node derives from SourceRef (its position). Enum and type nodes are
// owned through pointers so that their addresses stay fixed while vectors
// grow and so that types can nest. Trees move, never copy.
#ifndef QUENDALITH_SCHEMA_RAW_AST_H_
#define QUENDALITH_SCHEMA_RAW_AST_H_

#include <cstdint>
#include <optional>
#include <variant>

#include "foundations/qsl_containers.h"
#include "foundations/qsl_memory.h"
#include "schema/schema_error.h"

namespace quendalith::schema {

// A new owned node; throws std::bad_alloc when the allocator gives nothing,
// like the containers around it.
template <typename T>
qsl::unique_ptr<T> NewNode() {
  qsl::unique_ptr<T> node = qsl::make_unique<T>();
  if (node == nullptr) throw std::bad_alloc();
  return node;
}

struct RawTypeLiteral;

struct RawTypeName : SourceRef {
  struct RawTypeParameter : SourceRef {
    qsl::string name;  // "_" stands for a missing parameter
  };
  qsl::string name;
  qsl::vector<RawTypeParameter> parameters;
};

struct RawValueLiteral : SourceRef {
  struct MapKeyValuePair {
    qsl::unique_ptr<RawValueLiteral> key;
    qsl::unique_ptr<RawValueLiteral> value;
  };
  using Decoded = std::variant<std::monostate, qsl::string, SchemaError>;

  RawValueLiteral();
  RawValueLiteral(RawValueLiteral&&) noexcept;
  RawValueLiteral& operator=(RawValueLiteral&&) noexcept;
  ~RawValueLiteral();

  // "double:<%f>", "int:[-]<n>", "string:<text>", "bytes:<bytes>",
  // "identifier:<id>", or "" for a type literal, list, map or nothing.
  qsl::string ValueStr() const;

  bool negative = false;
  std::optional<double> double_value;
  std::optional<std::uint64_t> int_value;
  Decoded string_value;
  Decoded bytes_value;
  std::optional<qsl::string> identifier;
  qsl::unique_ptr<RawTypeLiteral> type_literal;  // null when absent
  std::optional<qsl::vector<RawValueLiteral>> list_value;
  std::optional<qsl::vector<MapKeyValuePair>> map_value;
};

struct RawTypeLiteral : SourceRef {
  struct RawFieldLiteral : SourceRef {
    std::optional<qsl::string> name;
    RawValueLiteral value;
  };
  RawTypeName type_name;
  qsl::vector<RawFieldLiteral> fields;
};

struct RawAnnotation : SourceRef {
  RawTypeLiteral type_literal;
};

using RawAnnotations = qsl::vector<RawAnnotation>;

struct RawIdDefinition : SourceRef {
  std::uint64_t id = 0;
};

struct RawFieldDefinition : SourceRef {
  RawTypeName type;
  qsl::string name;
  std::uint64_t field_id = 0;
  std::optional<std::uint64_t> array_size;
  bool transient = false;
  RawAnnotations annotations;
};

struct RawEnumDefinition : SourceRef {
  struct RawValueDefinition : SourceRef {
    qsl::string name;
    std::uint64_t value = 0;
    RawAnnotations annotations;
  };
  qsl::string name;
  qsl::vector<RawValueDefinition> values;
  RawAnnotations annotations;
};

struct RawTypeDefinition : SourceRef {
  qsl::string name;
  qsl::vector<qsl::unique_ptr<RawEnumDefinition>> enums;
  qsl::vector<qsl::unique_ptr<RawTypeDefinition>> types;
  qsl::vector<RawFieldDefinition> fields;
  RawAnnotations annotations;
};

struct RawComponentDefinition : SourceRef {
  struct RawDataDefinition : SourceRef {
    RawTypeName type;
  };
  struct RawEventDefinition : SourceRef {
    RawTypeName type;
    qsl::string name;
    std::uint32_t event_index = 0;
    RawAnnotations annotations;
  };
  struct RawCommandDefinition : SourceRef {
    RawTypeName request_type;
    RawTypeName response_type;
    qsl::string name;
    std::uint32_t command_index = 0;
    RawAnnotations annotations;
  };
  qsl::string name;
  qsl::vector<RawIdDefinition> ids;
  qsl::vector<RawDataDefinition> data;
  qsl::vector<RawFieldDefinition> fields;
  qsl::vector<RawEventDefinition> events;
  qsl::vector<RawCommandDefinition> commands;
  RawAnnotations annotations;
};

// Never produced from a bundle; kept so checks and hashes cover every file.
struct RawLayerDefinition : SourceRef {
  struct RawComponentIdentifier : SourceRef {
    qsl::string name;
  };
  struct RawComponentSetDefinition : SourceRef {
    qsl::vector<RawComponentIdentifier> components;
    RawAnnotations annotations;
  };
  qsl::string name;
  qsl::vector<RawIdDefinition> ids;
  qsl::vector<RawComponentSetDefinition> component_sets;
  RawAnnotations annotations;
};

struct RawSchemaFile : SourceRef {
  struct RawPackageDefinition : SourceRef {
    qsl::string name;
    RawAnnotations annotations;
  };
  struct RawImportDefinition : SourceRef {
    qsl::string path;
    RawAnnotations annotations;
  };

  RawSchemaFile() = default;
  RawSchemaFile(RawSchemaFile&&) noexcept = default;
  RawSchemaFile& operator=(RawSchemaFile&&) noexcept = default;
  RawSchemaFile(const RawSchemaFile&) = delete;
  RawSchemaFile& operator=(const RawSchemaFile&) = delete;

  qsl::vector<RawPackageDefinition> packages;
  qsl::vector<RawImportDefinition> imports;
  qsl::vector<qsl::unique_ptr<RawEnumDefinition>> enums;
  qsl::vector<qsl::unique_ptr<RawTypeDefinition>> types;
  qsl::vector<RawComponentDefinition> components;
  qsl::vector<RawLayerDefinition> layers;
};

}  // namespace quendalith::schema

#endif  // QUENDALITH_SCHEMA_RAW_AST_H_
