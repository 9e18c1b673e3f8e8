// Symbols and symbol tables: every name a schema file defines, and every
// number that must be unique, is a symbol under a dotted key. The file set
// keeps one global table for a whole load; each file has its own table of
// its symbols and of those its direct imports define.
//
// Tables only grow: Add never replaces an entry. One thread uses a table at
// a time; the built-in symbols and the undefined symbol are immutable
// statics, safe to read from any thread.
#ifndef QUENDALITH_SCHEMA_SYMBOL_TABLE_H_
#define QUENDALITH_SCHEMA_SYMBOL_TABLE_H_

#include <cstdint>
#include <string_view>

#include "foundations/qsl_containers.h"
#include "schema/schema_model.h"
#include "schema/text_hash.h"

namespace quendalith::schema {

struct Symbol {
  enum class SymbolCategory : std::uint32_t {
    kBuiltInType = 0,
    kUserDefinedType = 1,  // a user type or a user enum
    kComponent = 2,
    kLayer = 3,
    kReserved = 4,  // unique but not referable (fields, numbers, ids, ...)
    kEnumValue = 5,
    kUndefinedIdentifier = 6,
  };

  Symbol() = default;
  Symbol(SymbolCategory category_in, const SourceRef& source_in, std::string_view description_in)
      : category(category_in), source(source_in), description(description_in) {}
  // A reserved name.
  Symbol(const SourceRef& source_in, std::string_view description_in)
      : Symbol(SymbolCategory::kReserved, source_in, description_in) {}

  // "built-in type", "user-defined type", "user-defined enum type",
  // "component", "layer", "enum value" or "undefined identifier".
  std::string_view SymbolCategoryStr() const;

  SymbolCategory category = SymbolCategory::kUndefinedIdentifier;
  SourceRef source;
  qsl::string description;
  TypeReference type;
  ComponentReference component;
  const EnumValueDefinition* enum_value = nullptr;
};

// The elements of one field array as a single entry: the reserved names
// scope.name_i (and scope.canonical_i when the name's canonical underscore
// form differs) and the numbers scope.N for N in [first_id, first_id + size).
// Each element looks up as the reserved symbol it stands for; storing them
// one by one would cost a few hundred bytes per element for arrays of
// thousands of elements described by a few bytes of bundle.
struct FieldArraySymbols {
  qsl::string scope;
  qsl::string name;
  qsl::string canonical;  // empty when equal to name
  std::uint32_t first_id = 0;
  std::uint32_t size = 0;
  SourceRef source;
  qsl::string owner_description;  // "type pkg.T" and the like
};

class SymbolTable {
 public:
  // Stores a copy unless the name is already a key.
  void Add(const qsl::string& name, const Symbol& symbol);
  // Stores the elements of a field array; names already keys keep their
  // symbols.
  void AddFieldArray(const FieldArraySymbols& array);
  // Adds every entry of `other` whose symbol was defined in the file `path`.
  void Import(const qsl::string& path, const SymbolTable& other);
  // The stored symbol, or the shared undefined symbol.
  const Symbol* GetSymbol(std::string_view name) const;
  // What `identifier` written inside `scope` stands for: ".x" is absolute;
  // keywords are built-ins; then scope.identifier from the innermost scope
  // outwards (only types, components, layers and enum values stop the
  // search); then the bare identifier. Never null.
  const Symbol* ResolveIdentifierInScope(std::string_view scope, std::string_view identifier) const;

  std::size_t size() const { return symbols_.size(); }

 private:
  // The element symbol `name` stands for, or null.
  const Symbol* FindFieldArrayElement(std::string_view name) const;

  TextMap<Symbol> symbols_;
  qsl::vector<FieldArraySymbols> arrays_;
  TextMap<qsl::vector<std::size_t>> arrays_by_scope_;  // indices into arrays_
  // Element symbols built by look-ups, so their pointers stay valid while
  // the table lives; only names that were looked up are held.
  mutable TextMap<Symbol> elements_;
};

// The 17 built-in type symbols by keyword.
const TextMap<Symbol>& PrimitiveTypesMap();

// Naming rules; each accepts the empty text.
bool IsTypeName(std::string_view name);       // UpperCamelCase
bool IsPackageName(std::string_view name);    // lower.case, lower_case
bool IsFieldName(std::string_view name);      // lower_underscore_case, no "."
bool IsEnumValueName(std::string_view name);  // no "."
// An underscore between each lower-case letter and digit pair (speed2 ->
// speed_2), so names differing only there can be made to clash.
qsl::string ToCanonicalUnderscores(std::string_view name);

}  // namespace quendalith::schema

#endif  // QUENDALITH_SCHEMA_SYMBOL_TABLE_H_
