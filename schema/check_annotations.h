// Checking annotations: each annotation is a value of a user type written
// as a type literal; its field values are checked against the fields of
// that type and converted into the typed literals of the model.
#ifndef QUENDALITH_SCHEMA_CHECK_ANNOTATIONS_H_
#define QUENDALITH_SCHEMA_CHECK_ANNOTATIONS_H_

#include <cstdint>
#include <optional>
#include <string_view>

#include "schema/raw_ast.h"
#include "schema/schema_error.h"
#include "schema/schema_model.h"
#include "schema/symbol_table.h"

namespace quendalith::schema {

// What a value literal must be: the whole value of a field, an element of a
// list field, or a key or value of a map field.
struct ExpectedLiteral {
  enum class Kind : std::uint32_t { kValue = 0, kListValue = 1, kMapKey = 2, kMapValue = 3 };
  Kind kind = Kind::kValue;
  const FieldDefinition* field = nullptr;

  // The key type for a map key, the value type otherwise.
  const TypeReference& Type() const;
  // "Expected a <role> of type <T> for field <name> in <owner>".
  qsl::string ExpectedTypeStr() const;
  qsl::string DenormalError() const;
  qsl::string NegativeError() const;
  qsl::string CastError() const;
};

void CheckAnnotations(const SymbolTable& table, std::string_view scope, const RawAnnotations& raw,
                      qsl::vector<Annotation>& out, SchemaErrors& errors);
void CheckAnnotationsInEnumDefinition(const SymbolTable& table, std::string_view scope,
                                      const RawEnumDefinition& raw, EnumDefinition& definition,
                                      SchemaErrors& errors);
void CheckAnnotationsInTypeDefinition(const SymbolTable& table, std::string_view scope,
                                      const RawTypeDefinition& raw, TypeDefinition& definition,
                                      SchemaErrors& errors);

bool ResolveAndCheckTypeLiteral(const SymbolTable& table, std::string_view scope,
                                const RawTypeLiteral& raw, TypeLiteral& out, SchemaErrors& errors);
bool CheckTypeLiteral(const SymbolTable& table, std::string_view scope, const RawTypeLiteral& raw,
                      TypeLiteral& literal, SchemaErrors& errors);
bool CheckValueLiteral(const SymbolTable& table, std::string_view scope,
                       const RawValueLiteral& raw, ValueLiteral& out,
                       const std::optional<ExpectedLiteral>& expected, SchemaErrors& errors);

// m with its sign as a signed 64-bit value; false (out = 0) when it does not
// fit.
bool CastInt(std::uint64_t magnitude, std::int64_t& out, bool negative);

}  // namespace quendalith::schema

#endif  // QUENDALITH_SCHEMA_CHECK_ANNOTATIONS_H_
