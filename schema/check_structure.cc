/*
 * Builds the checked file and its symbol table from the raw file, in passes that depend on each
 * other. Imports come first, so their symbols are in the table before anything is looked up, then
 * the package, which is the scope of the top-level names. Each raw enum, type, component and layer
 * then gets one checked entry at the same index, even when its registration fails, and later
 * passes pair the two lists by that index. Types, layer write sets and annotations are handled
 * once all definitions are registered. Errors collect in one list that all passes share.
 */
#include "schema/check_structure.h"

#include "schema/check_annotations.h"
#include "schema/check_symbols.h"
#include "schema/fileset.h"
#include "schema/resolve_types.h"

namespace quendalith::schema {

using Category = Symbol::SymbolCategory;

namespace {

// Loads each import; false when one failed (the check stops then).
bool CheckImports(const RawSchemaFile& raw, Fileset& fileset, const AstLoader& loader,
                  SchemaFile& file, SymbolTable& table, SchemaErrors& errors,
                  qsl::string& failure) {
  // Holds where this file first imported each path, so a repeat can point back to it. The map is
  // local to the call: another file may import the same path again.
  TextMap<SourceRef> imported;
  for (const RawSchemaFile::RawImportDefinition& import : raw.imports) {
    const qsl::string& path = import.path;
    if (path.find('\\') != qsl::string::npos) {
      errors.emplace_back(import, "Import path '" + path +
                                      "' should use forward slashes instead of backslashes.");
      continue;
    }
    if (auto it = imported.find(path); it != imported.end()) {
      errors.emplace_back(import, "File '" + path + "' was already imported at " +
                                      it->second.SourceStr() + ".");
      continue;
    }
    imported.emplace(path, import);
    auto loaded = fileset.LoadInputFile(loader, path);
    if (!loaded.ok()) {
      errors.emplace_back(import, "...while processing imported file '" + path + "'.");
      // The loader's message comes first, then the errors gathered so far, ending with the line
      // about this import. The earlier errors must be part of this text because the caller returns
      // it alone and drops the list.
      failure = loaded.message() + "\n" + SchemaErrorsToResult(errors).message();
      return false;
    }
    const Fileset::CacheEntry& entry = *loaded.value();
    SchemaFile::Import& out = file.imports.emplace_back();
    static_cast<SourceRef&>(out) = import;
    // The import points into the file set's cache entry, so that entry must stay in place for as
    // long as this file is used.
    out.file = &entry.file;
    table.Import(entry.file.path, entry.symbol_table);
  }
  return true;
}

void CheckPackage(const RawSchemaFile& raw, SchemaFile& file, SchemaErrors& errors) {
  // After this error the check goes on under the package '_', so the definitions still have a
  // scope and their own problems show up in the same run.
  if (raw.packages.empty()) {
    SourceRef top;
    top.path = raw.path;
    errors.emplace_back(top, "No package definition in this file. Add a line of the form: "
                             "'package \"example.package\";'.");
    // One character, not a literal: GCC 12 warns (falsely) about
    // assigning a literal here in optimised builds.
    file.package.assign(1, '_');
    return;
  }
  const RawSchemaFile::RawPackageDefinition& first = raw.packages.front();
  for (std::size_t i = 1; i < raw.packages.size(); ++i) {
    errors.emplace_back(raw.packages[i], "Package for this file was already defined at " +
                                             first.SourceStr() + ".");
  }
  file.package_source = first;
  qsl::string name = first.name;
  // One leading dot is dropped: '.a.b' becomes 'a.b'. A name that fails the check below is
  // reported but stored all the same, because registration needs a scope.
  if (!name.empty() && name.front() == '.') name.erase(0, 1);
  if (!IsPackageName(name)) {
    errors.emplace_back(first, "Package name '" + name +
                                   "' is not valid. Package names should use lower.case.");
  }
  file.package = std::move(name);
}

void ResolveLayerSets(const CheckerData& data, const RawSchemaFile& raw, SchemaFile& file,
                      SchemaErrors& errors) {
  for (std::size_t i = 0; i < raw.layers.size() && i < file.layers.size(); ++i) {
    const RawLayerDefinition& raw_layer = raw.layers[i];
    LayerDefinition& layer = file.layers[i];
    // An empty qualified name marks a layer whose registration failed. That was reported already,
    // and there is no scope to resolve its components from.
    if (layer.qualified_name.empty()) continue;
    // A second set was already reported at registration, yet all sets are merged here: their
    // components add up, while the write set keeps the position of the last one.
    for (const RawLayerDefinition::RawComponentSetDefinition& set : raw_layer.component_sets) {
      static_cast<SourceRef&>(layer.write_set) = set;
      for (const RawLayerDefinition::RawComponentIdentifier& identifier : set.components) {
        const Symbol* symbol =
            data.file_table.ResolveIdentifierInScope(layer.qualified_name, identifier.name);
        // An undefined identifier passes this test on purpose, so that the null component pointer
        // below reports it as undefined instead of as something that is not a component.
        if (symbol->category != Category::kComponent &&
            symbol->category != Category::kUndefinedIdentifier) {
          errors.emplace_back(identifier, "write set contains a reference to " +
                                              symbol->description + " which is not a component.");
          continue;
        }
        const ComponentDefinition* component = symbol->component.component;
        if (component == nullptr) {
          errors.emplace_back(raw_layer,
                              "Reference to undefined component '" + identifier.name + "'.");
          continue;
        }
        // Enters a marker inside the component's own scope, with a key like 'a.C.<a layer has
        // write permissions>'. A second layer that lists a.C meets the same key in the global
        // table and gets the conflict error. The result is not tested: the reference is added to
        // the write set either way.
        SymbolResultToErrors(AddSymbol(data, component->qualified_name,
                                       "<a layer has write permissions>",
                                       Symbol(identifier, component->Str()), CaseRules::kNone),
                             errors, PrintLayerSetConflict);
        ComponentReference& reference = layer.write_set.components.emplace_back();
        static_cast<SourceRef&>(reference) = raw_layer;
        reference.component = component;
      }
    }
  }
}

void CheckAllAnnotations(const SymbolTable& table, const RawSchemaFile& raw, SchemaFile& file,
                         SchemaErrors& errors) {
  const qsl::string& package = file.package;
  // The annotations are reported once as misplaced, at the first of them, and then still checked
  // into a list that is thrown away, so that mistakes inside them surface too. Imports are treated
  // the same way.
  for (const RawSchemaFile::RawPackageDefinition& statement : raw.packages) {
    if (statement.annotations.empty()) continue;
    errors.emplace_back(statement.annotations.front(),
                        "Annotations are not allowed on a package definition.");
    qsl::vector<Annotation> dropped;
    CheckAnnotations(table, package, statement.annotations, dropped, errors);
  }
  for (const RawSchemaFile::RawImportDefinition& statement : raw.imports) {
    if (statement.annotations.empty()) continue;
    errors.emplace_back(statement.annotations.front(),
                        "Annotations are not allowed on import definitions.");
    qsl::vector<Annotation> dropped;
    CheckAnnotations(table, package, statement.annotations, dropped, errors);
  }
  for (std::size_t i = 0; i < raw.enums.size(); ++i) {
    CheckAnnotationsInEnumDefinition(table, package, *raw.enums[i], file.enums[i], errors);
  }
  for (std::size_t i = 0; i < raw.types.size(); ++i) {
    CheckAnnotationsInTypeDefinition(table, package, *raw.types[i], file.types[i], errors);
  }
  // Parts a component did not register (an index past its vectors) are
  // still checked, into a list that is dropped.
  auto into = [](auto& vector, std::size_t k, qsl::vector<Annotation>& scratch)
      -> qsl::vector<Annotation>& { return k < vector.size() ? vector[k].annotations : scratch; };
  for (std::size_t j = 0; j < raw.components.size(); ++j) {
    const RawComponentDefinition& raw_component = raw.components[j];
    ComponentDefinition& component = file.components[j];
    CheckAnnotations(table, package, raw_component.annotations, component.annotations, errors);
    // Events, commands and fields are checked from inside the component, whereas the component's
    // own annotations are checked from the package scope.
    const qsl::string& scope = component.qualified_name;
    for (std::size_t k = 0; k < raw_component.events.size(); ++k) {
      qsl::vector<Annotation> scratch;
      CheckAnnotations(table, scope, raw_component.events[k].annotations,
                       into(component.events, k, scratch), errors);
    }
    for (std::size_t k = 0; k < raw_component.commands.size(); ++k) {
      qsl::vector<Annotation> scratch;
      CheckAnnotations(table, scope, raw_component.commands[k].annotations,
                       into(component.commands, k, scratch), errors);
    }
    for (std::size_t k = 0; k < raw_component.fields.size(); ++k) {
      qsl::vector<Annotation> scratch;
      CheckAnnotations(table, scope, raw_component.fields[k].annotations,
                       into(component.fields, k, scratch), errors);
    }
  }
  for (std::size_t i = 0; i < raw.layers.size(); ++i) {
    LayerDefinition& layer = file.layers[i];
    CheckAnnotations(table, package, raw.layers[i].annotations, layer.annotations, errors);
    for (const RawLayerDefinition::RawComponentSetDefinition& set : raw.layers[i].component_sets) {
      // The annotations of all sets of a layer go into the one list of its merged write set.
      CheckAnnotations(table, layer.qualified_name, set.annotations, layer.write_set.annotations,
                       errors);
    }
  }
}

}  // namespace

Result<> CheckStructure(const RawSchemaFile& raw, Fileset& fileset, const AstLoader& loader,
                        SchemaFile& file, SymbolTable& table) {
  SchemaErrors errors;
  qsl::string failure;
  // Stopping here leaves the file without package or definitions. Going on would report names from
  // the failed import as undefined.
  if (!CheckImports(raw, fileset, loader, file, table, errors, failure)) {
    return MakeError(failure);
  }
  CheckPackage(raw, file, errors);
  const CheckerData data{file.package, fileset.GlobalSymbolTable(), table};
  static_cast<SourceRef&>(file) = raw;

  // Registration stores the address of each definition in its symbol, so the vector must not
  // reallocate while it grows. Reserving the full count up front guarantees that; the loops for
  // types, components and layers depend on it as well.
  file.enums.reserve(raw.enums.size());
  for (const auto& raw_enum : raw.enums) {
    EnumDefinition& definition = file.enums.emplace_back();
    static_cast<SourceRef&>(definition) = *raw_enum;
    definition.file = &file;
    CheckEnumDefinition(data, *raw_enum, definition, errors);
  }
  // One spare slot per component lets that many further types be appended later without moving
  // those already registered.
  file.types.reserve(raw.types.size() + raw.components.size());
  for (const auto& raw_type : raw.types) {
    TypeDefinition& definition = file.types.emplace_back();
    static_cast<SourceRef&>(definition) = *raw_type;
    definition.file = &file;
    CheckTypeDefinition(data, *raw_type, definition, errors);
  }
  file.components.reserve(raw.components.size());
  for (const RawComponentDefinition& raw_component : raw.components) {
    ComponentDefinition& definition = file.components.emplace_back();
    static_cast<SourceRef&>(definition) = raw_component;
    definition.file = &file;
    CheckComponentDefinition(data, raw_component, definition, errors);
  }
  file.layers.reserve(raw.layers.size());
  for (const RawLayerDefinition& raw_layer : raw.layers) {
    LayerDefinition& definition = file.layers.emplace_back();
    static_cast<SourceRef&>(definition) = raw_layer;
    definition.file = &file;
    CheckLayerDefinition(data, raw_layer, definition, errors);
  }

  // Resolution waits until every definition of the file is registered, so a field can name a type
  // that is declared further down.
  for (std::size_t i = 0; i < raw.types.size(); ++i) {
    ResolveTypesInTypeDefinition(data, *raw.types[i], file.types[i], errors);
  }
  for (std::size_t j = 0; j < raw.components.size(); ++j) {
    ComponentDefinition& component = file.components[j];
    ResolveTypesInComponentDefinition(data, raw.components[j], component, errors);
    // Request and response ids share one sequence, two per command: the first command gets 1 and
    // 2, the second 3 and 4. Reordering commands therefore changes their ids.
    for (std::size_t k = 0; k < component.commands.size(); ++k) {
      component.commands[k].request_field_id = static_cast<std::uint32_t>(2 * k + 1);
      component.commands[k].response_field_id = static_cast<std::uint32_t>(2 * k + 2);
    }
  }
  ResolveLayerSets(data, raw, file, errors);
  CheckAllAnnotations(table, raw, file, errors);
  return SchemaErrorsToResult(errors);
}

}  // namespace quendalith::schema
