// Registering names: every definition's name, and every number that must be
// unique (field numbers, enum value numbers, component and layer ids, event
// and command indices), becomes a symbol under a dotted key in the file
// set's global table and in the checked file's own table. A clash or a
// breach of a naming rule becomes one diagnostic.
#ifndef QUENDALITH_SCHEMA_CHECK_SYMBOLS_H_
#define QUENDALITH_SCHEMA_CHECK_SYMBOLS_H_

#include <cstdint>
#include <string_view>

#include "foundations/function.h"
#include "foundations/qsl_containers.h"
#include "foundations/result.h"
#include "schema/raw_ast.h"
#include "schema/schema_error.h"
#include "schema/schema_model.h"
#include "schema/symbol_table.h"

namespace quendalith::schema {

// The registration context: new names go under `scope` (the package, or a
// type's qualified name for what is nested in it).
struct CheckerData {
  qsl::string scope;
  SymbolTable& global_table;
  SymbolTable& file_table;

  CheckerData Nested(std::string_view nested_scope) const {
    return CheckerData{qsl::string(nested_scope), global_table, file_table};
  }
};

enum class CaseRules : std::uint32_t { kNone = 0, kTypeName = 1, kFieldName = 2, kEnumValue = 3 };

struct SymbolError {
  qsl::string name;  // the full key being added
  Symbol symbol;
  Symbol conflicting_symbol;
  qsl::string message;  // the naming-rule message, or "unknown" for a clash
};

using SymbolResult = Result<result_detail::PlaceholderT, SymbolError>;
using ConflictPrinter = qsl::function<qsl::string(const SymbolError&)>;

// Enters `symbol` under scope.name (or name) in both tables; a clash in
// the global table or a breach of `rule` fails. For field names the
// canonical underscore form is reserved too.
[[nodiscard]] SymbolResult AddSymbol(const CheckerData& data, std::string_view scope,
                                     std::string_view name, const Symbol& symbol, CaseRules rule);
// True on success; otherwise appends one diagnostic (worded by `printer` for
// a clash) and returns false.
bool SymbolResultToErrors(const SymbolResult& result, SchemaErrors& errors,
                          const ConflictPrinter& printer);

qsl::string PrintConflict(const SymbolError& error);
qsl::string PrintFullConflict(const SymbolError& error);
qsl::string PrintIdConflict(const SymbolError& error);
qsl::string PrintLayerSetConflict(const SymbolError& error);

// Registration of one definition just appended by the caller (with source,
// file and outer_type set); true when every symbol was added.
bool CheckEnumDefinition(const CheckerData& data, const RawEnumDefinition& raw,
                         EnumDefinition& definition, SchemaErrors& errors);
bool CheckTypeDefinition(const CheckerData& data, const RawTypeDefinition& raw,
                         TypeDefinition& definition, SchemaErrors& errors);
bool CheckComponentDefinition(const CheckerData& data, const RawComponentDefinition& raw,
                              ComponentDefinition& definition, SchemaErrors& errors);
bool CheckLayerDefinition(const CheckerData& data, const RawLayerDefinition& raw,
                          LayerDefinition& definition, SchemaErrors& errors);

// A field's name and number (each element's, for an array) in `scope`.
void CheckFieldDefinitionSymbols(const CheckerData& data, std::string_view scope,
                                 std::string_view owner_description, const FieldDefinition& field,
                                 SchemaErrors& errors);
bool CheckFieldSymbols(const CheckerData& data, std::string_view scope,
                       std::string_view owner_description, const FieldDefinition& field,
                       SchemaErrors& errors);
// Element `index` of the array against the global table: its name (and
// canonical form) and number must be free; false after reporting a clash.
bool CheckFieldArrayElement(const CheckerData& data, const FieldArraySymbols& array,
                            std::uint32_t index, SchemaErrors& errors);

// "Field array size N for 'name' in <owner> is greater than the maximum
// allowed field array size (10000)."
qsl::string FieldArrayTooLargeMessage(const FieldDefinition& field,
                                      std::string_view owner_description);

}  // namespace quendalith::schema

#endif  // QUENDALITH_SCHEMA_CHECK_SYMBOLS_H_
