/*
 * Rebuilds the raw syntax tree of one schema file from the flat lists of a parsed bundle. LoadFile
 * looks the file up by path, and a CheckerData made for that one call fills the tree: it notes the
 * type names with their outer types, classifies those chains, then loads types, enums and
 * components in that order. Nested definitions find their place through ResolveType, which reads
 * the shared symbol table and so needs it filled and classified first. Problems are added to one
 * error list while loading goes on, and the tree is handed out if that list stays empty.
 */
#include "schema/ast_loader.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "foundations/isprintf.h"

namespace quendalith::schema {

namespace bundle = pbio_temporary::quendalith::schema_bundle;

namespace {

// The state of one LoadFile call.
class CheckerData {
 public:
  // Keeps a reference to the path and a pointer to the tree, so both must outlive this object.
  CheckerData(const qsl::string& path, RawSchemaFile* file) : path_(path), file_(file) {}

  void Load(const bundle::SchemaFile& message);
  // Problems in the order they were met. The tree may be partly filled when there are some, so
  // this has to be read before the tree is handed out.
  SchemaErrors& errors() { return errors_; }

 private:
  // What is known of one type name listed in the file. Load fills in the outer type, Classify the
  // chain and ResolveType the node, in that order.
  struct Symbol {
    // Null until ResolveType creates the node. A smart pointer in the parent's list owns the node,
    // so this address holds while those lists grow.
    RawTypeDefinition* definition = nullptr;
    std::optional<qsl::string> outer_type;
    // What the chain of outer types above this name comes to, worked out
    // once for all names (Classify): its depth (1 at the top, capped one
    // past the limit), or the first name of a cycle or the unknown name
    // that the chain reaches.
    enum class Chain : std::uint8_t { kUnknown, kOnPath, kFine, kCycle, kMissing };
    Chain chain = Chain::kUnknown;
    std::uint32_t depth = 0;
    // Points at a key or an outer_type string inside symbols_, and is null for a kFine name. It
    // stays valid because nothing is added to symbols_ once Classify has started.
    const qsl::string* blame = nullptr;  // the cycle member or missing name
  };

  void Classify();

  // An entry without a source reference still gets the path of the file, with line and column left
  // at their defaults, which print as 0:0.
  SourceRef Position(const std::optional<bundle::SourceReference>& reference) const {
    SourceRef out;
    out.path = path_;
    if (reference) {
      out.line = reference->line();
      out.column = reference->column();
    }
    return out;
  }
  template <typename M>
  void SetPosition(SourceRef& node, const M& message) const {
    // Assigns through the SourceRef base, so the position changes and the rest of the node is left
    // alone.
    node = Position(message.source_reference());
  }
  // Records the problem and returns, so the caller decides whether it can go on. A single error is
  // enough for LoadFile to withhold the tree.
  void Error(const SourceRef& where, std::string_view text) { errors_.emplace_back(where, text); }

  Result<RawTypeDefinition*> ResolveType(const qsl::string& name);
  void CheckQualifiedName(const SourceRef& where, std::string_view qualified_name,
                          std::string_view outer, std::string_view name);
  void LoadType(const bundle::TypeDefinition& message);
  void LoadEnum(const bundle::EnumDefinition& message);
  void LoadComponent(const bundle::ComponentDefinition& message, RawComponentDefinition& out);
  void LoadFields(std::uint32_t count, const auto& message, qsl::vector<RawFieldDefinition>& out);
  void LoadField(const bundle::FieldDefinition& message, RawFieldDefinition& out);
  qsl::string TypeReferenceName(const std::optional<bundle::TypeReference>& reference,
                                const SourceRef& where);
  void LoadAnnotations(const qsl::vector<bundle::Annotation>& messages, RawAnnotations& out,
                       std::uint32_t depth);
  void LoadTypeValue(const bundle::Value_TypeValue& message, RawTypeLiteral& out,
                     std::uint32_t depth);
  void LoadValue(const bundle::Value& message, RawValueLiteral& out, std::uint32_t depth);
  // Stores the name as text without looking it up in symbols_, so a name that this file does not
  // define raises no error here.
  void LoadTypeName(const SourceRef& where, std::string_view name, RawTypeName& out) {
    static_cast<SourceRef&>(out) = where;
    out.name = name;
  }

  const qsl::string& path_;
  RawSchemaFile* file_;
  SchemaErrors errors_;
  // Holds the types listed in this file, keyed by qualified name. Imports are not consulted, so an
  // outer type that lives in another file counts as unknown.
  TextMap<Symbol> symbols_;
  std::optional<qsl::string> package_;
};

// Goes over the types twice. The first round notes names and outer types, because a nested type
// may be listed ahead of the type around it; the second fills the nodes. If B in A is listed
// first, A's node is created while B is loaded and gets its contents when A's own entry comes up.
void CheckerData::Load(const bundle::SchemaFile& message) {
  if (message.has_package()) {
    const bundle::SchemaFile_Package package = *message.package();
    RawSchemaFile::RawPackageDefinition& out = file_->packages.emplace_back();
    SetPosition(out, package);
    out.name = package.name();
    // Set before any definition is loaded, since CheckQualifiedName forms the names of top-level
    // definitions from it.
    package_ = out.name;
  }
  for (std::uint32_t i = 0; i < message.imports_size(); ++i) {
    const bundle::SchemaFile_Import import = message.imports(i);
    RawSchemaFile::RawImportDefinition& out = file_->imports.emplace_back();
    SetPosition(out, import);
    out.path = import.path();
  }
  const std::uint32_t type_count = message.types_size();
  for (std::uint32_t i = 0; i < type_count; ++i) {
    const bundle::TypeDefinition type = message.types(i);
    Symbol& symbol = symbols_[qsl::string(type.qualified_name())];
    // Starts the entry afresh, so for a name listed twice the outer type of the last entry counts.
    symbol = Symbol{};
    if (!type.outer_type().empty()) symbol.outer_type = qsl::string(type.outer_type());
  }
  // Must follow the loop above, since a name not yet in symbols_ would count as missing, and
  // precede the loads below, since ResolveType relies on the outcome.
  Classify();
  for (std::uint32_t i = 0; i < type_count; ++i) LoadType(message.types(i));
  // By now each type that can be resolved has its node, so resolving the outer type of an enum
  // creates nothing.
  for (std::uint32_t i = 0; i < message.enums_size(); ++i) LoadEnum(message.enums(i));
  const std::uint32_t component_count = message.components_size();
  file_->components.reserve(component_count);
  for (std::uint32_t i = 0; i < component_count; ++i) {
    const bundle::ComponentDefinition component = message.components(i);
    RawComponentDefinition& out = file_->components.emplace_back();
    // Set ahead of LoadComponent, which uses the position of out for its own errors and for parts
    // that bring none.
    SetPosition(out, component);
    LoadComponent(component, out);
  }
}

// Classifies every type name by its chain of outer types in one pass, so
// that resolving any name later costs only the nodes it creates: the chain
// comes from the bundle and may be long, cyclic or broken.
void CheckerData::Classify() {
  using Chain = Symbol::Chain;
  // Points into symbols_, to which the pass adds nothing, so both pointers hold throughout.
  struct Step {
    const qsl::string* name;
    Symbol* symbol;
  };
  qsl::vector<Step> path;
  for (auto& entry : symbols_) {
    // Names met on an earlier walk are settled already. Together with the stop at a classified
    // name below, this puts each name on a path once, however many chains run through it.
    if (entry.second.chain != Chain::kUnknown) continue;
    path.clear();
    Step at{&entry.first, &entry.second};
    // What lies above the path: a classified name, a missing name, or a
    // name of the path itself (a cycle).
    Chain outcome = Chain::kFine;
    // Depth of the name just above the path, or 0 if the path ends at a top-level type.
    std::uint32_t depth = 0;
    const qsl::string* blame = nullptr;
    while (true) {
      // Marked before stepping outward, so that coming back to the name shows as a cycle. This
      // covers a type that names itself as its outer type.
      at.symbol->chain = Chain::kOnPath;
      path.push_back(at);
      if (!at.symbol->outer_type) break;
      auto outer = symbols_.find(*at.symbol->outer_type);
      if (outer == symbols_.end()) {
        outcome = Chain::kMissing;
        // Points at the outer_type string, because a missing name has no key in symbols_ to point
        // at.
        blame = &*at.symbol->outer_type;
        break;
      }
      Step next{&outer->first, &outer->second};
      if (next.symbol->chain == Chain::kOnPath) {
        // Each member of the cycle names itself; the names below it name
        // the member their walk reaches first.
        std::size_t first = path.size() - 1;
        while (path[first].symbol != next.symbol) --first;
        // With A and B as each other's outer type, C in B and D in C, a walk from D builds the
        // path D, C, B, A and returns to B. B and A name themselves here, while C and D get B from
        // the loop at the end.
        for (std::size_t i = first; i < path.size(); ++i) {
          path[i].symbol->chain = Chain::kCycle;
          path[i].symbol->blame = path[i].name;
        }
        outcome = Chain::kCycle;
        blame = path[first].name;
        // Drops the cycle members, whose blame is set already; the loop below would overwrite it
        // with the name of the first member.
        path.resize(first);
        break;
      }
      // Joins a chain settled earlier and takes over its result. Depth counts on from there: two
      // names under a type at depth 5 get 6 for the outer and 7 for the inner one.
      if (next.symbol->chain != Chain::kUnknown) {
        outcome = next.symbol->chain;
        depth = next.symbol->depth;
        blame = next.symbol->blame;
        break;
      }
      at = next;
    }
    // Runs from the outermost name inwards, as the depth of a type is one more than that of the
    // type around it. It also replaces kOnPath on the rest of the path, so no such mark is left to
    // look like a cycle to the next walk.
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
      Symbol& symbol = *it->symbol;
      symbol.chain = outcome;
      symbol.blame = blame;
      if (outcome == Chain::kFine) {
        depth = std::min(depth + 1, kMaxNestingDepth + 1);  // capped: the chain may be long
        symbol.depth = depth;
      }
    }
  }
}

// Creates the type node for a name and every missing node above it,
// outermost first.
Result<RawTypeDefinition*> CheckerData::ResolveType(const qsl::string& name) {
  using Chain = Symbol::Chain;
  auto it = symbols_.find(name);
  // Reached for the outer type of an enum; the names that LoadType passes were all entered by
  // Load.
  if (it == symbols_.end()) return MakeError("Unknown type '" + name + "'.");
  Symbol& symbol = it->second;
  // The chain and the depth are checked before a node is made, so a name that fails adds nothing
  // to the tree.
  switch (symbol.chain) {
    case Chain::kCycle:
      return MakeError("Cycle detected when resolving outer type '" + *symbol.blame + "'.");
    case Chain::kMissing: return MakeError("Unknown type '" + *symbol.blame + "'.");
    default: break;
  }
  // Also bounds the list below to 100 entries. The cap in Classify does not upset the test: a type
  // 102 levels deep is stored as 101, which is still over the limit.
  if (symbol.depth > kMaxNestingDepth) {
    return MakeError(qsl::isprintf("Type '%s' is nested deeper than the maximum of %u levels.",
                                   name.c_str(), kMaxNestingDepth));
  }
  qsl::vector<Symbol*> chain;  // to create, innermost first
  Symbol* at = &symbol;
  // Climbs until it meets a type that has its node, or a top-level type without one. In the second
  // case base starts as null and the first new node goes to the file itself.
  while (at->definition == nullptr) {
    chain.push_back(at);
    if (!at->outer_type) break;
    // This lookup finds its entry, because a kFine chain has all its outer types in symbols_.
    at = &symbols_.find(*at->outer_type)->second;
  }
  RawTypeDefinition* base = at->definition;
  // For B in A with neither created, the list holds B, A; read backwards, A goes into the file's
  // types and B into A's. With A present, the list holds B alone and base starts at A.
  for (auto created = chain.rbegin(); created != chain.rend(); ++created) {
    auto& target = base == nullptr ? file_->types : base->types;
    base = target.emplace_back(NewNode<RawTypeDefinition>()).get();
    (*created)->definition = base;
  }
  return symbol.definition;
}

// Joins the outer type, or the package if there is none, with the short name: 'pkg.A' and 'B' give
// 'pkg.A.B'. A mismatch is recorded and the caller carries on, so other problems of the same
// definition are reported too.
void CheckerData::CheckQualifiedName(const SourceRef& where, std::string_view qualified_name,
                                     std::string_view outer, std::string_view name) {
  qsl::string expected;
  if (!outer.empty()) {
    expected = outer;
  } else if (package_) {
    expected = *package_;
  } else {
    return;  // no package to form it from; the structure check reports that
  }
  expected += '.';
  expected.append(name);
  if (qualified_name != expected) {
    Error(where, "qualified name '" + qsl::string(qualified_name) +
                     "' in definition does not match expected '" + expected + "'.");
  }
}

void CheckerData::LoadType(const bundle::TypeDefinition& message) {
  const SourceRef where = Position(message.source_reference());
  auto resolved = ResolveType(qsl::string(message.qualified_name()));
  if (!resolved.ok()) {
    // Without a node there is nothing to fill, so this stays the one error for the type.
    Error(where, resolved.message());
    return;
  }
  RawTypeDefinition& out = **resolved;
  // The node may have been made earlier for a type or enum inside it and have no position yet.
  static_cast<SourceRef&>(out) = where;
  LoadAnnotations(message.annotations(), out.annotations, 0);
  CheckQualifiedName(where, message.qualified_name(), message.outer_type(), message.name());
  out.name = message.name();
  LoadFields(message.fields_size(), message, out.fields);
}

void CheckerData::LoadEnum(const bundle::EnumDefinition& message) {
  const SourceRef where = Position(message.source_reference());
  qsl::vector<qsl::unique_ptr<RawEnumDefinition>>* target = &file_->enums;
  if (message.has_outer_type()) {
    auto resolved = ResolveType(qsl::string(message.outer_type()));
    if (!resolved.ok()) {
      Error(where, resolved.message());
      return;
    }
    target = &(*resolved)->enums;
  }
  RawEnumDefinition& out = *target->emplace_back(NewNode<RawEnumDefinition>());
  static_cast<SourceRef&>(out) = where;
  LoadAnnotations(message.annotations(), out.annotations, 0);
  // A present but empty outer type still names a type (the empty name).
  if (message.has_outer_type()) {
    // Formed here because CheckQualifiedName takes an empty outer name as none and would use the
    // package instead.
    qsl::string expected = qsl::string(message.outer_type()) + "." + qsl::string(message.name());
    if (message.qualified_name() != expected) {
      Error(where, "qualified name '" + qsl::string(message.qualified_name()) +
                       "' in definition does not match expected '" + expected + "'.");
    }
  } else {
    CheckQualifiedName(where, message.qualified_name(), {}, message.name());
  }
  out.name = message.name();
  const std::uint32_t count = message.values_size();
  out.values.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const bundle::EnumDefinition_EnumValueDefinition value = message.values(i);
    RawEnumDefinition::RawValueDefinition& raw = out.values.emplace_back();
    SetPosition(raw, value);
    LoadAnnotations(value.annotations(), raw.annotations, 0);
    raw.name = value.name();
    raw.value = value.value();
  }
}

// The elements of one field array arrive as several bundle fields carrying
// the same array name; the first stands for the whole array, in types and
// components alike (expanding them one by one would repeat the array).
void CheckerData::LoadFields(std::uint32_t count, const auto& message,
                             qsl::vector<RawFieldDefinition>& out) {
  // Lives for one call, so equal array names in two types or components do not affect each other.
  TextSet arrays;
  for (std::uint32_t i = 0; i < count; ++i) {
    const bundle::FieldDefinition field = message.fields(i);
    if (auto array = field.field_array()) {
      // Elements with ids 20, 21 and 22 under one array name leave a single field with id 20; the
      // later ones are passed over whole.
      if (!arrays.insert(qsl::string(array->name())).second) continue;
    }
    RawFieldDefinition& raw = out.emplace_back();
    SetPosition(raw, field);
    LoadField(field, raw);
  }
}

// Turns the type member that is set into a type name with parameters: none for a singular type,
// one for an option or a list, and key then value for a map. The position of out must be set
// beforehand, as it is copied to the type and its parameters.
void CheckerData::LoadField(const bundle::FieldDefinition& message, RawFieldDefinition& out) {
  LoadAnnotations(message.annotations(), out.annotations, 0);
  out.name = message.name();
  out.field_id = message.field_id();
  out.transient = message.transient();
  // Neither error ends the load. With several kinds set, the first in the order singular, option,
  // list, map is used; with none, no branch below applies.
  const int kinds = static_cast<int>(message.has_singular_type()) + message.has_option_type() +
                    message.has_list_type() + message.has_map_type();
  if (kinds == 0) Error(out, "field definition '" + out.name + "' has no type.");
  if (kinds > 1) Error(out, "field definition '" + out.name + "' has more than one type.");
  if (auto array = message.field_array()) {
    out.array_size = array->size();
    // Replaces the element's name after the two checks above, so those name the element while the
    // errors below name the array.
    out.name = array->name();
  }
  static_cast<SourceRef&>(out.type) = out;
  const SourceRef& where = out;
  auto parameter = [&](std::string_view name) {
    RawTypeName::RawTypeParameter& p = out.type.parameters.emplace_back();
    static_cast<SourceRef&>(p) = where;
    p.name = name;
  };
  if (auto singular = message.singular_type()) {
    if (!singular->has_type()) {
      Error(where, "singular type in field definition '" + out.name + "' missing type.");
      return;
    }
    out.type.name = TypeReferenceName(singular->type(), where);
  } else if (message.has_option_type() || message.has_list_type()) {
    const bool option = message.has_option_type();
    const std::optional<bundle::TypeReference> inner =
        option ? message.option_type()->inner_type() : message.list_type()->inner_type();
    out.type.name = option ? "option" : "list";
    if (!inner) {
      Error(where, out.type.name + " type in field definition '" + out.name +
                       "' missing inner type.");
      // A placeholder keeps the parameter count right for the rest of the load; the error just
      // recorded already keeps the tree from being returned.
      parameter("_");
      return;
    }
    parameter(TypeReferenceName(inner, where));
  } else if (auto map = message.map_type()) {
    out.type.name = "map";
    if (map->has_key_type()) {
      parameter(TypeReferenceName(map->key_type(), where));
    } else {
      Error(where, "map type in field definition '" + out.name + "' missing key type.");
      parameter("_");
    }
    // Tested apart from the key, so a map lacking both gives two errors.
    if (map->has_value_type()) {
      parameter(TypeReferenceName(map->value_type(), where));
    } else {
      Error(where, "map type in field definition '" + out.name + "' missing value type.");
      parameter("_");
    }
  }
}

// Dereferences the reference without a test, so callers check that it is present first. What
// counts is that a member is set and not its value: a primitive set to 0 raises no error and
// yields an empty name.
qsl::string CheckerData::TypeReferenceName(const std::optional<bundle::TypeReference>& reference,
                                           const SourceRef& where) {
  const bundle::TypeReference& r = *reference;
  const int present = static_cast<int>(r.has_primitive()) + r.has_enum_() + r.has_type();
  if (present == 0) Error(where, "type reference doesn't refer to any type.");
  if (present > 1) Error(where, "type reference has more than one entry.");
  // Runs after an error too: several entries give the name that TypeReferenceCase picks, and no
  // entry gives an empty name.
  switch (bundle::TypeReferenceCase(r)) {
    case 3: return qsl::string(r.type());
    case 2: return qsl::string(r.enum_());
    case 1: return qsl::string(bundle::PrimitiveName(r.primitive()));
    default: return {};
  }
}

void CheckerData::LoadComponent(const bundle::ComponentDefinition& message,
                                RawComponentDefinition& out) {
  const SourceRef& where = out;
  LoadAnnotations(message.annotations(), out.annotations, 0);
  CheckQualifiedName(where, message.qualified_name(), {}, message.name());
  out.name = message.name();
  RawIdDefinition& id = out.ids.emplace_back();
  // The component id is a plain number in the bundle without a position, so it takes the
  // component's; the data definition below does the same.
  static_cast<SourceRef&>(id) = where;
  id.id = message.component_id();
  // An empty name means that the component has no data definition, so data stays empty and does
  // not hold a nameless type.
  if (!message.data_definition().empty()) {
    RawComponentDefinition::RawDataDefinition& data = out.data.emplace_back();
    static_cast<SourceRef&>(data) = where;
    LoadTypeName(where, message.data_definition(), data.type);
  }
  LoadFields(message.fields_size(), message, out.fields);
  for (std::uint32_t i = 0; i < message.events_size(); ++i) {
    const bundle::ComponentDefinition_EventDefinition event = message.events(i);
    RawComponentDefinition::RawEventDefinition& raw = out.events.emplace_back();
    SetPosition(raw, event);
    LoadAnnotations(event.annotations(), raw.annotations, 0);
    raw.name = event.name();
    // Passes raw itself as the position for its type, so SetPosition has to come first.
    LoadTypeName(raw, event.type(), raw.type);
    raw.event_index = event.event_index();
  }
  for (std::uint32_t i = 0; i < message.commands_size(); ++i) {
    const bundle::ComponentDefinition_CommandDefinition command = message.commands(i);
    RawComponentDefinition::RawCommandDefinition& raw = out.commands.emplace_back();
    SetPosition(raw, command);
    LoadAnnotations(command.annotations(), raw.annotations, 0);
    raw.name = command.name();
    LoadTypeName(raw, command.request_type(), raw.request_type);
    LoadTypeName(raw, command.response_type(), raw.response_type);
    raw.command_index = command.command_index();
  }
}

// Adds a literal for each annotation that has a type value; the others are reported and leave no
// entry. Definitions pass depth 0, which puts the field values of their annotations at depth 1.
void CheckerData::LoadAnnotations(const qsl::vector<bundle::Annotation>& messages,
                                  RawAnnotations& out, std::uint32_t depth) {
  for (const bundle::Annotation& annotation : messages) {
    const SourceRef where = Position(annotation.source_reference());
    auto value = annotation.type_value();
    if (!value) {
      Error(where, "annotation does not have a type value.");
      continue;
    }
    RawAnnotation& raw = out.emplace_back();
    static_cast<SourceRef&>(raw) = where;
    // LoadTypeValue copies the literal's position to its type name, so it must be set before that
    // call.
    static_cast<SourceRef&>(raw.type_literal) = where;
    LoadTypeValue(*value, raw.type_literal, depth);
  }
}

// Calls LoadValue for its fields, which calls back here for type values. The level is added on
// this side alone, so a type value inside a value counts once.
void CheckerData::LoadTypeValue(const bundle::Value_TypeValue& message, RawTypeLiteral& out,
                                std::uint32_t depth) {
  LoadTypeName(out, message.type(), out.type_name);
  for (std::uint32_t i = 0; i < message.fields_size(); ++i) {
    const bundle::Value_TypeValue_FieldValue field = message.fields(i);
    RawTypeLiteral::RawFieldLiteral& raw = out.fields.emplace_back();
    SetPosition(raw, field);
    raw.name = qsl::string(field.name());
    if (auto value = field.value()) {
      SetPosition(raw.value, *value);
      LoadValue(*value, raw.value, depth + 1);
    } else {
      Error(raw, "field '" + *raw.name + "' has no value in annotation.");
    }
  }
}

// Stores a signed number as a magnitude with a separate negative flag. The caller sets the
// position of out beforehand, as this method changes it only for an option.
void CheckerData::LoadValue(const bundle::Value& message, RawValueLiteral& out,
                            std::uint32_t depth) {
  // A copy and not a reference to out, whose position an option replaces further down.
  const SourceRef where = Position(message.source_reference());
  // Values nest through lists, maps, options and type values, each a level
  // of recursion here and in every later walk: the bundle chooses the depth.
  if (depth > kMaxNestingDepth) {
    // A value at depth 100 is still loaded and one at 101 is refused. Returning here leaves out
    // all that lies below, so one deep chain gives one error.
    Error(where, qsl::isprintf("annotation value is nested deeper than the maximum of %u levels.",
                               kMaxNestingDepth));
    return;
  }
  if (bundle::ValueCase(message) == 0) Error(where, "annotation has no value set in value object.");
  if (message.has_bool_value()) {
    out.negative = false;
    out.identifier = message.bool_value() ? "true" : "false";
  }
  if (message.has_uint32_value()) {
    out.negative = false;
    out.int_value = message.uint32_value();
  }
  if (message.has_uint64_value()) {
    out.negative = false;
    out.int_value = message.uint64_value();
  }
  if (message.has_int32_value()) {
    // Widened before the sign is changed: the smallest int32 has the magnitude 2147483648, which
    // does not fit in an int32.
    const std::int64_t v = message.int32_value();
    out.negative = v < 0;
    out.int_value = static_cast<std::uint64_t>(v < 0 ? -v : v);
  }
  if (message.has_int64_value()) {
    // For the smallest int64 the unsigned subtraction wraps to 9223372036854775808, which is its
    // magnitude; for -5 it gives 5.
    const std::int64_t v = message.int64_value();
    out.negative = v < 0;
    // Negate in unsigned arithmetic: the smallest value has no positive twin.
    out.int_value = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  }
  if (message.has_float_value()) {
    const float v = message.float_value();
    out.negative = v < 0;
    out.double_value = static_cast<double>(v < 0 ? -v : v);
  }
  if (message.has_double_value()) {
    const double v = message.double_value();
    out.negative = v < 0;
    out.double_value = v < 0 ? -v : v;
  }
  if (message.has_string_value()) {
    out.negative = false;
    out.string_value = qsl::string(message.string_value());
  }
  if (message.has_bytes_value()) {
    out.negative = false;
    const pbio::lib::ByteSpan bytes = message.bytes_value();
    // Built from pointer and length, so zero bytes inside the data are kept.
    out.bytes_value = qsl::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  if (message.has_entity_id_value()) {
    out.negative = false;
    // The id is taken as a bit pattern, not as a signed number: -1 becomes 18446744073709551615
    // with negative false.
    out.int_value = static_cast<std::uint64_t>(message.entity_id_value());
  }
  if (auto value = message.enum_value()) {
    out.negative = false;
    out.identifier = qsl::string(value->enum_()) + "." + qsl::string(value->value());
  }
  if (auto value = message.type_value()) {
    out.type_literal = NewNode<RawTypeLiteral>();
    static_cast<SourceRef&>(*out.type_literal) = where;
    // Passes depth unchanged, since LoadTypeValue adds the level for its fields.
    LoadTypeValue(*value, *out.type_literal, depth);
  }
  // An option leaves no node of its own. Its inner value is loaded into out at the inner position,
  // so an option holding true reads as plain true, and an empty one becomes the identifier '_'.
  // Depth still grows, because the call recurses.
  if (auto option = message.option_value()) {
    if (auto inner = option->value()) {
      static_cast<SourceRef&>(out) = Position(inner->source_reference());
      LoadValue(*inner, out, depth + 1);
    } else {
      out.identifier = "_";
    }
  }
  if (auto list = message.list_value()) {
    // Created before the elements are read, so an empty list still differs from a value that is no
    // list.
    out.list_value.emplace();
    const std::uint32_t count = list->values_size();
    for (std::uint32_t i = 0; i < count; ++i) {
      const bundle::Value element = list->values(i);
      // This reference holds through the recursion, which adds to lists inside raw and not to this
      // one.
      RawValueLiteral& raw = out.list_value->emplace_back();
      SetPosition(raw, element);
      LoadValue(element, raw, depth + 1);
    }
  }
  if (auto map = message.map_value()) {
    out.map_value.emplace();
    const std::uint32_t count = map->values_size();
    for (std::uint32_t i = 0; i < count; ++i) {
      const bundle::Value_MapValue_KeyValuePair pair = map->values(i);
      RawValueLiteral::MapKeyValuePair& raw = out.map_value->emplace_back();
      // Both nodes are made up front, so neither pointer is null even if the key or the value is
      // missing.
      raw.key = NewNode<RawValueLiteral>();
      raw.value = NewNode<RawValueLiteral>();
      if (auto key = pair.key()) {
        SetPosition(*raw.key, *key);
        LoadValue(*key, *raw.key, depth + 1);
      } else {
        // Reported at the position of the value that holds the map. Key and value are tested
        // apart, so an empty pair gives two errors.
        Error(where, "map value missing key in annotation.");
      }
      if (auto value = pair.value()) {
        SetPosition(*raw.value, *value);
        LoadValue(*value, *raw.value, depth + 1);
      } else {
        Error(where, "map value missing value in annotation.");
      }
    }
  }
}

}  // namespace

SchemaBundleAstLoader::SchemaBundleAstLoader(const SchemaBundle& bundle) : bundle_(bundle) {
  for (const SchemaFileMessage& file : bundle_.schema_files()) {
    // Leaves an existing entry alone, so a later file with the same path is ignored.
    files_.try_emplace(qsl::string(file.canonical_path()), file);
  }
}

// Keeps all working state in local variables, so a call leaves nothing behind in the loader and
// cannot affect the tree of another.
Result<LoadedFile, AstLoaderErrorCode> SchemaBundleAstLoader::LoadFile(
    const qsl::string& path) const {
  auto it = files_.find(path);
  if (it == files_.end()) {
    return MakeError(AstLoaderErrorCode::kFileNotFound,
                     path + ":0:0: error: file not contained within schema bundle.");
  }
  // Declared ahead of data, as is the tree below, because data refers to both until it is
  // destroyed.
  const qsl::string canonical_path(it->second.canonical_path());
  RawSchemaFile file;
  file.path = canonical_path;
  CheckerData data(canonical_path, &file);
  data.Load(it->second);
  if (!data.errors().empty()) {
    // The collected problems become the text of this one error, a line for each.
    return MakeError(AstLoaderErrorCode::kLoadFailed, SchemaErrorsToResult(data.errors()).message());
  }
  // The tree carries the canonical path from the bundle, while the second member is the path as
  // the caller gave it.
  return LoadedFile(std::move(file), path);
}

}  // namespace quendalith::schema
