/*
 * Resolves the type names written in raw fields, events and commands through the file's symbol
 * table, and copies each found symbol's type into a TypeReference. A type goes depth first, nested
 * types before its own fields; a component takes its data statements, then fields, events and
 * commands. Names and indexes are entered through AddSymbol or handed to
 * CheckFieldDefinitionSymbols on the way. Failures are appended to one shared error list and work
 * goes on, so a single run can report several. Types need resolving before the components that use
 * them as data, because a component reads its data type's finished fields.
 */
#include "schema/resolve_types.h"

#include "foundations/isprintf.h"

namespace quendalith::schema {

using Category = Symbol::SymbolCategory;

namespace {

// An undefined identifier counts as a type here, so that CheckNamed gets past its category check
// and can report an undefined type instead of an unexpected reference.
bool NamesType(const Symbol& symbol) {
  return symbol.category == Category::kBuiltInType ||
         symbol.category == Category::kUserDefinedType ||
         symbol.category == Category::kUndefinedIdentifier;
}

// Stops at the first failing check, so one name adds at most one error. The reference in out is
// filled even when the result is false, so callers need the result, not out, to tell whether the
// name was good.
bool CheckNamed(const SourceRef& where, std::string_view name, const Symbol& symbol,
                TypeReference& out, SchemaErrors& errors, std::string_view prefix,
                bool parameter) {
  // A TypeReference carries a position of its own, so the written position has to be set after
  // this copy; in the other order the copy would overwrite it.
  out = symbol.type;
  static_cast<SourceRef&>(out) = where;
  const qsl::string written(name);
  if (!NamesType(symbol)) {
    errors.emplace_back(where, qsl::string(prefix) + "Unexpected reference to " +
                                   qsl::string(symbol.SymbolCategoryStr()) + " '" + written +
                                   "'. Expected a type.");
    return false;
  }
  if (symbol.type.empty()) {
    errors.emplace_back(where,
                        qsl::string(prefix) + "Reference to undefined type '" + written + "'.");
    return false;
  }
  // Goes by the written name and runs last, so a name that resolves to no type has already been
  // reported as undefined.
  if (parameter && (name == "option" || name == "list" || name == "map")) {
    errors.emplace_back(where, qsl::string(prefix) + "Invalid type parameter '" + written +
                                   "'. Type parameters cannot themselves be generic.");
    return false;
  }
  return true;
}

// The name need not be an identifier: callers also pass keys such as "<data>" or "event 3", so
// that duplicates of those meet in AddSymbol too.
void AddReserved(const CheckerData& data, std::string_view scope, std::string_view name,
                 const SourceRef& where, const qsl::string& description, CaseRules rule,
                 SchemaErrors& errors, const ConflictPrinter& printer) {
  SymbolResultToErrors(AddSymbol(data, scope, name, Symbol(where, description), rule), errors,
                       printer);
}

}  // namespace

bool CheckTypeDefined(const RawTypeName& name, const Symbol& symbol, TypeReference& out,
                      SchemaErrors& errors, std::string_view prefix) {
  return CheckNamed(name, name.name, symbol, out, errors, prefix, false);
}

bool CheckTypeReference(const RawTypeName::RawTypeParameter& parameter, const Symbol& symbol,
                        TypeReference& out, SchemaErrors& errors, std::string_view prefix) {
  return CheckNamed(parameter, parameter.name, symbol, out, errors, prefix, true);
}

// The written name alone picks the shape: option and list put their one parameter in value_type,
// map puts its two in key_type and value_type, and any other name is looked up itself. So
// map<string, Foo> gives key string and value Foo. With a wrong parameter count the references
// stay empty.
void ResolveAndConvertFieldDefinitionTypes(const SymbolTable& table, std::string_view scope,
                                           const RawFieldDefinition& raw, FieldDefinition& field,
                                           SchemaErrors& errors) {
  field.name = raw.name;
  // 4294967295 still fits. 4294967301 is reported and stored as 0, where a bare cast would have
  // turned it into the valid-looking ID 5.
  if (raw.field_id <= 0xffffffffULL) {
    field.field_id = static_cast<std::uint32_t>(raw.field_id);
  } else {
    field.field_id = 0;
    errors.emplace_back(raw, qsl::isprintf(raw.array_size ? "Field array start ID %lu exceeds "
                                                            "32-bit limit."
                                                          : "Field ID %lu exceeds 32-bit limit.",
                                           static_cast<unsigned long>(raw.field_id)));
  }
  if (raw.array_size) {
    // Set before the range check, so a field with an oversized array still counts as an array, of
    // size 0.
    field.array_size = 0;
    if (*raw.array_size <= 0xffffffffULL) {
      field.array_size = static_cast<std::uint32_t>(*raw.array_size);
    } else {
      errors.emplace_back(raw, qsl::isprintf("Field array size %lu exceeds 32-bit limit.",
                                             static_cast<unsigned long>(*raw.array_size)));
    }
  }
  const RawTypeName& type = raw.type;
  field.is_option = type.name == "option";
  field.is_list = type.name == "list";
  field.is_map = type.name == "map";
  field.transient = raw.transient;
  qsl::vector<const Symbol*> parameters;
  parameters.reserve(type.parameters.size());
  // Lookups come before the count is checked, and the pointers line up with type.parameters by
  // index. They are dereferenced below without a test, so the lookup has to yield a symbol for
  // unknown names too.
  for (const RawTypeName::RawTypeParameter& parameter : type.parameters) {
    parameters.push_back(table.ResolveIdentifierInScope(scope, parameter.name));
  }
  if (field.is_option || field.is_list) {
    if (parameters.size() == 1) {
      CheckTypeReference(type.parameters[0], *parameters[0], field.value_type, errors, "");
    } else {
      errors.emplace_back(type, "'" + type.name + "' should have exactly one type parameter.");
    }
  } else if (field.is_map) {
    if (parameters.size() == 2) {
      CheckTypeReference(type.parameters[0], *parameters[0], field.key_type, errors, "");
      CheckTypeReference(type.parameters[1], *parameters[1], field.value_type, errors, "");
    } else {
      errors.emplace_back(type, "'" + type.name + "' should have exactly two type parameters.");
    }
  } else {
    CheckTypeDefined(type, *table.ResolveIdentifierInScope(scope, type.name), field.value_type,
                     errors, "");
    // For Foo<Bar>, Foo is still resolved; Bar is only counted, so an unknown Bar adds no error of
    // its own.
    if (!parameters.empty()) {
      errors.emplace_back(type, "'" + type.name + "' should not have type parameters.");
    }
  }
  static_cast<SourceRef&>(field) = raw;
}

// Raw and checked nested types are paired by index, so both lists must hold the same definitions
// in the same order. A type without a qualified name gives no scope to resolve in and is skipped
// together with its nested types. Fields are appended, so a second call would double them.
void ResolveTypesInTypeDefinition(const CheckerData& data, const RawTypeDefinition& raw,
                                  TypeDefinition& type, SchemaErrors& errors) {
  if (type.qualified_name.empty()) return;
  for (std::size_t i = 0; i < raw.types.size() && i < type.types.size(); ++i) {
    ResolveTypesInTypeDefinition(data, *raw.types[i], type.types[i], errors);
  }
  const qsl::string description = type.Str();
  // Reserving the full count keeps references to earlier fields valid while later ones are added.
  type.fields.reserve(raw.fields.size());
  for (const RawFieldDefinition& raw_field : raw.fields) {
    FieldDefinition& field = type.fields.emplace_back();
    ResolveAndConvertFieldDefinitionTypes(data.file_table, type.qualified_name, raw_field, field,
                                          errors);
    CheckFieldDefinitionSymbols(data, type.qualified_name, description, field, errors);
  }
  // The type must stay at this address from here on, as its fields point back to it.
  for (FieldDefinition& field : type.fields) field.owner_type = &type;
}

void ResolveTypesInComponentDefinition(const CheckerData& data, const RawComponentDefinition& raw,
                                       ComponentDefinition& component, SchemaErrors& errors) {
  if (component.qualified_name.empty()) return;
  const qsl::string& scope = component.qualified_name;
  const qsl::string description = component.Str();
  const SymbolTable& table = data.file_table;
  // Mixing both forms is reported, but both are still processed below, so errors inside either one
  // show up as well.
  if (!raw.data.empty() && !raw.fields.empty()) {
    errors.emplace_back(component, "component '" + scope +
                                       "' uses both 'data' and in-line field definitions.");
  }
  // Each statement overwrites data_type, so the last one stands. They all use the same "<data>"
  // key, which is how a second statement can be noticed.
  for (const RawComponentDefinition::RawDataDefinition& statement : raw.data) {
    const bool defined =
        CheckTypeDefined(statement.type, *table.ResolveIdentifierInScope(scope, statement.type.name),
                         component.data_type, errors, "");
    AddReserved(data, scope, "<data>", statement, "data type for " + description,
                CaseRules::kNone, errors, PrintConflict);
    // The data type's fields are checked in the component's scope, where its event and command
    // names go too.
    if (const TypeDefinition* type = component.data_type.type_definition) {
      for (const FieldDefinition& field : type->fields) {
        CheckFieldDefinitionSymbols(data, scope, "data type of " + description, field, errors);
      }
    } else if (defined) {
      // Reached when the name resolved to a primitive or an enum. An undefined name was reported
      // above and gets no second error.
      errors.emplace_back(component.data_type, "Data type for " + description +
                                                   " should be a user-defined non-enumeration "
                                                   "type.");
    }
  }
  // Without a data statement the generated name is reserved in the package, not in the component:
  // Door takes DoorData there. The position is the first in-line field, or the component itself if
  // it has none.
  if (raw.data.empty()) {
    const SourceRef& where =
        raw.fields.empty() ? static_cast<const SourceRef&>(raw) : raw.fields.front();
    AddReserved(data, component.file->package, component.name + "Data", where,
                "implicit autogenerated data type '" + component.name + "Data' for " + description,
                CaseRules::kNone, errors, PrintFullConflict);
  }
  component.fields.reserve(raw.fields.size());
  for (const RawFieldDefinition& raw_field : raw.fields) {
    FieldDefinition& field = component.fields.emplace_back();
    ResolveAndConvertFieldDefinitionTypes(table, scope, raw_field, field, errors);
    CheckFieldDefinitionSymbols(data, scope, description, field, errors);
  }
  for (FieldDefinition& field : component.fields) field.owner_component = &component;

  component.events.reserve(raw.events.size());
  for (const RawComponentDefinition::RawEventDefinition& raw_event : raw.events) {
    const Symbol* type = table.ResolveIdentifierInScope(scope, raw_event.type.name);
    ComponentDefinition::EventDefinition& event = component.events.emplace_back();
    static_cast<SourceRef&>(event) = raw_event;
    event.name = raw_event.name;
    CheckTypeDefined(raw_event.type, *type, event.type, errors, "");
    event.event_index = raw_event.event_index;
    AddReserved(data, scope, event.name, raw_event, event.Str() + " in " + description,
                CaseRules::kFieldName, errors, PrintFullConflict);
    // The index key carries its kind, so "event 2" and "command 2" differ: an event and a command
    // may share index 2, while two events with it meet under one key.
    const qsl::string index = qsl::isprintf("%u", event.event_index);
    AddReserved(data, scope, "event " + index, raw_event,
                "event index " + index + " in " + description, CaseRules::kNone, errors,
                PrintConflict);
  }
  component.commands.reserve(raw.commands.size());
  for (const RawComponentDefinition::RawCommandDefinition& raw_command : raw.commands) {
    const Symbol* request = table.ResolveIdentifierInScope(scope, raw_command.request_type.name);
    const Symbol* response = table.ResolveIdentifierInScope(scope, raw_command.response_type.name);
    ComponentDefinition::CommandDefinition& command = component.commands.emplace_back();
    static_cast<SourceRef&>(command) = raw_command;
    command.name = raw_command.name;
    // Request and response are checked independently, so one command can report both.
    CheckTypeDefined(raw_command.request_type, *request, command.request_type, errors, "");
    CheckTypeDefined(raw_command.response_type, *response, command.response_type, errors, "");
    // Only the index is taken from the raw command; request_field_id and response_field_id keep
    // their defaults here.
    command.command_index = raw_command.command_index;
    AddReserved(data, scope, command.name, raw_command, command.Str() + " in " + description,
                CaseRules::kFieldName, errors, PrintFullConflict);
    const qsl::string index = qsl::isprintf("%u", command.command_index);
    AddReserved(data, scope, "command " + index, raw_command,
                "command index " + index + " in " + description, CaseRules::kNone, errors,
                PrintConflict);
  }
}

}  // namespace quendalith::schema
