// Type resolution: after every definition of a file is registered, builds
// the checked fields of each type and component and resolves every written
// type name (fields, data types, events, commands) into a TypeReference,
// registering the symbols that belong to fields, events and commands.
#ifndef QUENDALITH_SCHEMA_RESOLVE_TYPES_H_
#define QUENDALITH_SCHEMA_RESOLVE_TYPES_H_

#include <string_view>

#include "schema/check_symbols.h"

namespace quendalith::schema {

void ResolveTypesInTypeDefinition(const CheckerData& data, const RawTypeDefinition& raw,
                                  TypeDefinition& type, SchemaErrors& errors);
void ResolveTypesInComponentDefinition(const CheckerData& data, const RawComponentDefinition& raw,
                                       ComponentDefinition& component, SchemaErrors& errors);
// Fills one default-constructed field from its raw form; names resolve in
// `scope` through `table`.
void ResolveAndConvertFieldDefinitionTypes(const SymbolTable& table, std::string_view scope,
                                           const RawFieldDefinition& raw, FieldDefinition& field,
                                           SchemaErrors& errors);
// Copies the symbol's type into `out` (positioned at the written name) and
// reports a name that is no type or an undefined one; true when defined.
bool CheckTypeDefined(const RawTypeName& name, const Symbol& symbol, TypeReference& out,
                      SchemaErrors& errors, std::string_view prefix);
// The same for a type parameter, which may not itself be generic.
bool CheckTypeReference(const RawTypeName::RawTypeParameter& parameter, const Symbol& symbol,
                        TypeReference& out, SchemaErrors& errors, std::string_view prefix);

}  // namespace quendalith::schema

#endif  // QUENDALITH_SCHEMA_RESOLVE_TYPES_H_
