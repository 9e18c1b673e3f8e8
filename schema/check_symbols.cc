/*
 * Registers definitions under dotted keys in two tables: a global one that decides clashes, and
 * one for the file being checked. Numbers, ids and a definition's name within itself are entered
 * as keys just like names, so the same lookup finds duplicates of all of them. AddSymbol looks up
 * and inserts, and SymbolResultToErrors turns a failure into text through a printer chosen for
 * that kind of key. Elements of a field array go another way: they are looked up one by one, then
 * stored together. Symbols keep pointers to their definitions, which must not move afterwards.
 */
#include "schema/check_symbols.h"

#include <cctype>

#include "foundations/isprintf.h"
#include "schema/field_array_budget.h"

namespace quendalith::schema {

using Category = Symbol::SymbolCategory;

namespace {

// Key("a.b", "C") gives "a.b.C"; with an empty scope the key is the bare name, without a leading
// dot.
qsl::string Key(std::string_view scope, std::string_view name) {
  qsl::string key(scope);
  if (!key.empty()) key += '.';
  key.append(name);
  return key;
}

// The message "unknown" is a signal, not a text for users: it tells SymbolResultToErrors to let
// the caller's printer word the clash. Any other message is shown as it is.
SymbolResult Fail(qsl::string key, const Symbol& symbol, const Symbol& conflicting,
                  qsl::string message) {
  ErrorT<SymbolError> error;
  error.message = message;
  error.code = SymbolError{std::move(key), symbol, conflicting, std::move(message)};
  return error;
}

const char* RuleMessage(CaseRules rule) {
  switch (rule) {
    case CaseRules::kTypeName: return " is invalid. Type names must use UpperCamelCase.";
    case CaseRules::kFieldName: return " is invalid. Field names must use lower_underscore_case.";
    // Enum value names have no wording of their own and end up here. kNone does not reach this in
    // practice, since FollowsRule accepts every name under it.
    default: return " is invalid.";
  }
}

bool FollowsRule(std::string_view name, CaseRules rule) {
  switch (rule) {
    case CaseRules::kTypeName: return IsTypeName(name);
    case CaseRules::kFieldName: return IsFieldName(name);
    case CaseRules::kEnumValue: return IsEnumValueName(name);
    // Numbers, ids and marker names are registered under this rule, because they would not pass as
    // identifiers.
    case CaseRules::kNone: break;
  }
  return true;
}

bool DiffersOnlyByCase(const qsl::string& a, const qsl::string& b) {
  // Equal paths give false: a clash within one file is an ordinary duplicate and needs no hint
  // about casing. 'x/Foo' and 'x/foo' give true.
  if (a.size() != b.size() || a == b) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The cast matters for bytes above 127: passing a negative char to tolower is undefined
    // behaviour.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Descriptions start in lower case so they can stand in mid-sentence; this fits them for the start
// of a message.
qsl::string Capitalised(const qsl::string& text) {
  qsl::string out = text;
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

bool Add(const CheckerData& data, std::string_view scope, std::string_view name,
         const Symbol& symbol, CaseRules rule, SchemaErrors& errors,
         const ConflictPrinter& printer) {
  return SymbolResultToErrors(AddSymbol(data, scope, name, symbol, rule), errors, printer);
}

// Names a definition after its raw form in the data's scope and adds its
// symbol (category set, then completed by `fill`); false on a clash or a
// name that breaks the type naming rule.
template <typename Definition, typename Raw, typename Fill>
bool Register(const CheckerData& data, const Raw& raw, Definition& definition,
              Symbol::SymbolCategory category, Fill fill, qsl::string& description,
              SchemaErrors& errors) {
  definition.name = raw.name;
  // Set before the symbol is added and left in place on failure. Callers that want a failed
  // definition to be recognisable clear it themselves.
  definition.qualified_name = Key(data.scope, raw.name);
  description = definition.Str();
  Symbol symbol(category, raw, description);
  // The symbol has to be complete before it is added: it is a local, so later changes to it would
  // not reach the tables.
  fill(symbol);
  return Add(data, data.scope, raw.name, symbol, CaseRules::kTypeName, errors, PrintFullConflict);
}

// The definition's own name inside its scope, so nothing nested can take it.
bool AddConstructor(const CheckerData& data, const qsl::string& scope, const SourceRef& where,
                    const qsl::string& name, const qsl::string& description,
                    SchemaErrors& errors) {
  // For a type 'a.Foo' this takes the key 'a.Foo.Foo', so a nested type Foo clashes with it.
  return Add(data, scope, name, Symbol(where, "constructor of " + description), CaseRules::kNone,
             errors, PrintFullConflict);
}

}  // namespace

// Checks the naming rule first; a name that breaks it enters neither table. On a clash the global
// table keeps its earlier entry, while the symbol is still added to the file's table, and the
// failure carries copies of both symbols. A lookup that finds nothing yields a symbol of the
// undefined category, which is why the pointer is used without a null test.
SymbolResult AddSymbol(const CheckerData& data, std::string_view scope, std::string_view name,
                       const Symbol& symbol, CaseRules rule) {
  qsl::string key = Key(scope, name);
  const Symbol* found = data.global_table.GetSymbol(key);
  if (!FollowsRule(name, rule)) {
    return Fail(std::move(key), symbol, *found,
                "Name '" + qsl::string(name) + "' for " + symbol.description + RuleMessage(rule));
  }
  const bool absent = found->category == Category::kUndefinedIdentifier;
  // Copy before adding: adding may move the found symbol.
  const Symbol conflicting = absent ? Symbol() : *found;
  if (absent) data.global_table.Add(key, symbol);
  data.file_table.Add(key, symbol);
  if (!absent) return Fail(std::move(key), symbol, conflicting, "unknown");
  if (rule == CaseRules::kFieldName) {
    // Two fields whose names differ but share a canonical form must clash, whichever comes first.
    // A name that is not canonical therefore also claims its canonical key, or fails if that key
    // is taken. The name itself is already in both tables by then.
    const qsl::string canonical = ToCanonicalUnderscores(name);
    if (canonical != name) {
      const qsl::string canonical_key = Key(scope, canonical);
      const Symbol* other = data.global_table.GetSymbol(canonical_key);
      if (other->category != Category::kUndefinedIdentifier) {
        return Fail(std::move(key), symbol, Symbol(*other), "unknown");
      }
      // The reserved entry keeps the field's source and description, so a later clash points at
      // the real field. It goes into the global table alone, so the file's own table holds just
      // the name as written.
      Symbol reserved = symbol;
      reserved.category = Category::kReserved;
      data.global_table.Add(canonical_key, reserved);
    }
  }
  return {};
}

// Returns true when there was nothing to report, so callers can combine it with '&='. Otherwise it
// adds exactly one error, placed at the new symbol and not at the earlier one.
bool SymbolResultToErrors(const SymbolResult& result, SchemaErrors& errors,
                          const ConflictPrinter& printer) {
  if (result.ok()) return true;
  const SymbolError& error = result.error().code;
  if (error.message != "unknown") {
    errors.emplace_back(error.symbol.source, error.message);
    return false;
  }
  qsl::string text = printer(error);
  if (DiffersOnlyByCase(error.symbol.source.path, error.conflicting_symbol.source.path)) {
    text +=
        " The conflict spans two files whose path differs only by case. The schema compiler is "
        "case-sensitive and might be processing the same file twice with different casings; if "
        "you are on a case-insensitive filesystem, please make sure to import the file by its "
        "exact name as it appears on disk.";
  }
  errors.emplace_back(error.symbol.source, text);
  return false;
}

// Used for numbers, where the key would only repeat what the description already says.
qsl::string PrintConflict(const SymbolError& error) {
  return Capitalised(error.symbol.description) + " conflicts with definition at " +
         error.conflicting_symbol.source.SourceStr() + ".";
}

// The name in parentheses is the full dotted key, which shows the scope in which the two
// definitions met.
qsl::string PrintFullConflict(const SymbolError& error) {
  return Capitalised(error.symbol.description) + " (" + error.name + ") conflicts with " +
         error.conflicting_symbol.description + " defined at " +
         error.conflicting_symbol.source.SourceStr() + ".";
}

// Leaves out the key, because ids live under an internal scope such as '<component id>' that means
// nothing to the user.
qsl::string PrintIdConflict(const SymbolError& error) {
  return error.symbol.description + " was already used at " +
         error.conflicting_symbol.source.SourceStr();
}

qsl::string PrintLayerSetConflict(const SymbolError& error) {
  return error.symbol.description + " has already been added to a layer write set at " +
         error.conflicting_symbol.source.SourceStr();
}

bool CheckEnumDefinition(const CheckerData& data, const RawEnumDefinition& raw,
                         EnumDefinition& definition, SchemaErrors& errors) {
  qsl::string description;
  const auto fill = [&definition](Symbol& symbol) {
    symbol.type.enum_definition = &definition;
    symbol.type.packable = true;
  };
  if (!Register(data, raw, definition, Category::kUserDefinedType, fill, description, errors)) {
    return false;  // an enum keeps its qualified name, without values
  }
  bool ok = AddConstructor(data, definition.qualified_name, raw, raw.name, description, errors);
  // The symbols below store the address of each value, so the vector must not grow past this
  // reservation.
  definition.values.reserve(raw.values.size());
  for (const RawEnumDefinition::RawValueDefinition& raw_value : raw.values) {
    EnumValueDefinition& value = definition.values.emplace_back();
    static_cast<SourceRef&>(value) = raw_value;
    value.name = raw_value.name;
    value.owner_enum = &definition;
    // Printed from the raw 64-bit value, so an oversized number appears in full: 4294967296 is
    // reported and registered as such, not cut down to 0.
    const qsl::string number = qsl::isprintf("%lu", static_cast<unsigned long>(raw_value.value));
    if (raw_value.value <= 0xffffffffULL) {
      value.value = static_cast<std::uint32_t>(raw_value.value);
    } else {
      errors.emplace_back(raw_value, "Enum value " + number + " exceeds 32-bit limit.");
      ok = false;
    }
    // Each value takes two keys inside its enum: X = 3 in 'a.E' claims 'a.E.X' and 'a.E.3'. The
    // second one catches two values with the same number. Both are tried even if one fails,
    // because '&=' does not short-circuit.
    Symbol named(Category::kEnumValue, raw_value,
                 "value '" + raw_value.name + "' in " + description);
    named.enum_value = &value;
    ok &= Add(data, definition.qualified_name, raw_value.name, named, CaseRules::kEnumValue,
              errors, PrintFullConflict);
    Symbol numbered(Category::kEnumValue, raw_value,
                    "value '" + raw_value.name + " = " + number + "' in " + description);
    numbered.enum_value = &value;
    ok &= Add(data, definition.qualified_name, number, numbered, CaseRules::kNone, errors,
              PrintConflict);
  }
  return ok;
}

bool CheckTypeDefinition(const CheckerData& data, const RawTypeDefinition& raw,
                         TypeDefinition& definition, SchemaErrors& errors) {
  qsl::string description;
  const auto fill = [&definition](Symbol& symbol) { symbol.type.type_definition = &definition; };
  if (!Register(data, raw, definition, Category::kUserDefinedType, fill, description, errors)) {
    // The empty name marks the type as failed. Its nested enums and types are not visited, so the
    // checked lists stay empty although the raw ones may not be; code that walks both together
    // must test for this first.
    definition.qualified_name.clear();
    return false;
  }
  // Nested definitions are registered with this type as their scope, so two types can each hold a
  // nested type of the same name.
  const CheckerData nested = data.Nested(definition.qualified_name);
  bool ok = AddConstructor(data, definition.qualified_name, raw, raw.name, description, errors);
  definition.enums.reserve(raw.enums.size());
  for (const auto& raw_enum : raw.enums) {
    EnumDefinition& nested_enum = definition.enums.emplace_back();
    static_cast<SourceRef&>(nested_enum) = *raw_enum;
    nested_enum.file = definition.file;
    nested_enum.outer_type = &definition;
    ok &= CheckEnumDefinition(nested, *raw_enum, nested_enum, errors);
  }
  // Nested types point back to this definition and are themselves pointed to by symbols, so both
  // this vector and the one holding the definition must stay put. The recursion handles any depth,
  // each level reserving its own lists.
  definition.types.reserve(raw.types.size());
  for (const auto& raw_type : raw.types) {
    TypeDefinition& nested_type = definition.types.emplace_back();
    static_cast<SourceRef&>(nested_type) = *raw_type;
    nested_type.file = definition.file;
    nested_type.outer_type = &definition;
    ok &= CheckTypeDefinition(nested, *raw_type, nested_type, errors);
  }
  return ok;
}

namespace {

// The id statements of a component or layer: the last one counts.
template <typename Definition, typename Raw>
bool CheckIds(const CheckerData& data, const Raw& raw, Definition& definition,
              std::uint32_t& id_out, const char* kind, const char* scope, SchemaErrors& errors) {
  const qsl::string description = definition.Str();
  bool ok = true;
  if (raw.ids.empty()) {
    errors.emplace_back(raw, "No ID definition found for " + description +
                                 ". Add a line of the form 'id = 1234;'.");
    return false;
  }
  for (const RawIdDefinition& id : raw.ids) {
    if (id.id <= 0xffffffffULL) {
      id_out = static_cast<std::uint32_t>(id.id);
    } else {
      id_out = 0;
      errors.emplace_back(raw, qsl::isprintf("%s ID %lu exceeds 32-bit limit.", kind,
                                             static_cast<unsigned long>(id.id)));
      ok = false;
    }
    // The scope is a fixed text without the package, so ids are compared across packages: the key
    // for 1234 is '<component id>.1234'. Layers use another scope, so a layer and a component may
    // share a number.
    const qsl::string number = qsl::isprintf("%u", id_out);
    ok &= Add(data, scope, number, Symbol(id, "ID " + number + " for " + description),
              CaseRules::kNone, errors, PrintIdConflict);
  }
  // Each of the ids has been registered by now, so those that do not count are taken as well.
  if (raw.ids.size() > 1) {
    errors.emplace_back(raw, description +
                                 " contains multiple ID definitions. Only one should be provided.");
    ok = false;
  }
  return ok;
}

}  // namespace

bool CheckComponentDefinition(const CheckerData& data, const RawComponentDefinition& raw,
                              ComponentDefinition& definition, SchemaErrors& errors) {
  qsl::string description;
  const auto fill = [&definition](Symbol& symbol) { symbol.component.component = &definition; };
  if (!Register(data, raw, definition, Category::kComponent, fill, description, errors)) {
    definition.qualified_name.clear();
    return false;
  }
  bool ok = AddConstructor(data, definition.qualified_name, raw, raw.name, description, errors);
  ok &= CheckIds(data, raw, definition, definition.component_id, "Component", "<component id>",
                 errors);
  return ok;
}

bool CheckLayerDefinition(const CheckerData& data, const RawLayerDefinition& raw,
                          LayerDefinition& definition, SchemaErrors& errors) {
  qsl::string description;
  // A layer symbol carries no pointer to its definition; its category and description are enough
  // to report a layer named where a component is expected.
  if (!Register(data, raw, definition, Category::kLayer, [](Symbol&) {}, description, errors)) {
    definition.qualified_name.clear();
    return false;
  }
  bool ok = CheckIds(data, raw, definition, definition.layer_id, "Layer", "<layer id>", errors);
  if (raw.component_sets.size() > 1) {
    errors.emplace_back(raw, description + " contains multiple component write sets. Only one "
                                           "should be provided.");
    ok = false;
  }
  return ok;
}

qsl::string FieldArrayTooLargeMessage(const FieldDefinition& field,
                                      std::string_view owner_description) {
  return qsl::isprintf("Field array size %u for '", field.array_size.value_or(0)) + field.name +
         "' in " + qsl::string(owner_description) +
         qsl::isprintf(" is greater than the maximum allowed field array size (%u).",
                       kMaxFieldArraySize);
}

// Registers one field. A plain field takes its name and number; an array takes its own name plus a
// name and a number for each element.
void CheckFieldDefinitionSymbols(const CheckerData& data, std::string_view scope,
                                 std::string_view owner_description, const FieldDefinition& field,
                                 SchemaErrors& errors) {
  if (!field.array_size) {
    CheckFieldSymbols(data, scope, owner_description, field, errors);
    return;
  }
  const Symbol array(field, "field array '" + field.name + "' in " +
                                qsl::string(owner_description));
  // The name of the array is claimed before its elements, and if that fails they are skipped,
  // which spares the user a run of follow-up errors.
  if (!Add(data, scope, field.name, array, CaseRules::kFieldName, errors, PrintFullConflict)) {
    return;
  }
  // The size comes from the bundle: refuse an oversized array here, before
  // anything expands it.
  if (*field.array_size > kMaxFieldArraySize) {
    errors.emplace_back(field, FieldArrayTooLargeMessage(field, owner_description));
    return;
  }
  // Charged after the size test, so an array refused for its size draws nothing from the budget.
  if (!ChargeFieldArrayExpansion(*field.array_size)) {
    errors.emplace_back(field, qsl::string(kFieldArrayBudgetMessage));
    return;
  }
  // Each element is checked against what the tables hold, as a field of its
  // own; the elements that passed are then stored as one entry.
  FieldArraySymbols elements;
  elements.scope = qsl::string(scope);
  elements.name = field.name;
  const qsl::string canonical = ToCanonicalUnderscores(field.name);
  if (canonical != field.name) elements.canonical = canonical;
  elements.first_id = field.field_id;
  elements.source = field;
  elements.owner_description = qsl::string(owner_description);
  // For name 'slot', first id 10 and size 3 the elements are slot_0 with 10, slot_1 with 11 and
  // slot_2 with 12. The loop stops at the first clash, so what is stored is an unbroken run from
  // index 0: if slot_1 clashes, only slot_0 is kept.
  for (std::uint32_t i = 0; i < *field.array_size; ++i) {
    if (!CheckFieldArrayElement(data, elements, i, errors)) break;
    ++elements.size;
  }
  // Reached with an array of size 0 or a clash on the first element; the array's own name stays
  // registered.
  if (elements.size == 0) return;
  data.global_table.AddFieldArray(elements);
  data.file_table.AddFieldArray(elements);
}

// Only looks things up and adds nothing to the tables. Elements of one array need no check against
// each other, since suffix and number both change with the index.
bool CheckFieldArrayElement(const CheckerData& data, const FieldArraySymbols& array,
                            std::uint32_t index, SchemaErrors& errors) {
  const qsl::string suffix = qsl::isprintf("_%u", index);
  const qsl::string name = array.name + suffix;
  const qsl::string number = qsl::isprintf("%u", array.first_id + index);
  const qsl::string description = " in " + array.owner_description;
  bool ok = true;
  auto check = [&](const qsl::string& key_name, const Symbol& symbol,
                   const ConflictPrinter& printer) {
    const qsl::string key = Key(array.scope, key_name);
    const Symbol* found = data.global_table.GetSymbol(key);
    // Any other category is a clash, including a canonical name that another field has reserved.
    if (found->category == Category::kUndefinedIdentifier) return true;
    SymbolResult result = Fail(key, symbol, Symbol(*found), "unknown");
    return SymbolResultToErrors(result, errors, printer);
  };
  if (!array.name.empty()) {
    const Symbol symbol(array.source, "field '" + name + "'" + description);
    ok &= check(name, symbol, PrintFullConflict);
    // Tested only when the plain name passed, so one element does not produce two errors about its
    // name.
    if (ok && !array.canonical.empty()) {
      ok &= check(array.canonical + suffix, symbol, PrintFullConflict);
    }
  }
  // Zero means that there is no number to claim, as in CheckFieldSymbols. The test runs even after
  // a name clash, so both problems are reported.
  if (array.first_id + index != 0) {
    ok &= check(number, Symbol(array.source, "field number " + number + description), PrintConflict);
  }
  return ok;
}

bool CheckFieldSymbols(const CheckerData& data, std::string_view scope,
                       std::string_view owner_description, const FieldDefinition& field,
                       SchemaErrors& errors) {
  bool ok = true;
  // An empty name or a number of 0 is skipped, not reported, so a field that lacks one of them
  // still registers the other.
  if (!field.name.empty()) {
    ok &= Add(data, scope, field.name,
              Symbol(field, "field '" + field.name + "' in " + qsl::string(owner_description)),
              CaseRules::kFieldName, errors, PrintFullConflict);
  }
  if (field.field_id != 0) {
    const qsl::string number = qsl::isprintf("%u", field.field_id);
    ok &= Add(data, scope, number,
              Symbol(field, "field number " + number + " in " + qsl::string(owner_description)),
              CaseRules::kNone, errors, PrintConflict);
  }
  return ok;
}

}  // namespace quendalith::schema
