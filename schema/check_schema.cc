#include "schema/check_schema.h"

#include <algorithm>

#include "foundations/isprintf.h"
#include "schema/check_symbols.h"

namespace quendalith::schema {

namespace {

constexpr std::uint32_t kMaxId = 536870911;

qsl::string OwnerDescription(const FieldDefinition& field) {
  if (field.owner_type != nullptr) return field.owner_type->Str();
  if (field.owner_component != nullptr) return field.owner_component->Str();
  return {};
}

qsl::string FieldDescription(const FieldDefinition& field) {
  if (field.array_size) return "field array '" + field.name + "' in " + OwnerDescription(field);
  return "field " + field.Str();
}

// The type a field leads to without end: the map's key type for a map, the
// value type otherwise; null for options, lists, primitives and enums.
const TypeDefinition* Contained(const FieldDefinition& field) {
  if (field.is_option || field.is_list) return nullptr;
  return field.is_map ? field.key_type.type_definition : field.value_type.type_definition;
}

// Types that contain themselves: strongly connected components of the
// "contains" graph over every type of the file (nested ones included) and
// the types they reach, found once in linear time. For each type on a cycle
// a breadth-first search over the paths inside its component gives the
// chains back to it (shorter first, equal lengths in field order), at most
// kMaxRecursionChainsPerType of them; where the paths are too many, the
// shortest chains are reported instead. Only the first
// kMaxRecursiveTypesReported such types are searched, which bounds the work
// however many paths the graph has; one more line counts the rest.
class RecursionFinder {
 public:
  explicit RecursionFinder(const SchemaFile& file) {
    for (const TypeDefinition& type : file.types) Collect(type);
    Link();
    FindComponents();
  }

  void Check(const TypeDefinition& type, SchemaErrors& errors);
  // "<n> more types contain themselves recursively." when types were left
  // out.
  void Finish(const SchemaFile& file, SchemaErrors& errors) const;

 private:
  struct Edge {
    std::uint32_t to;
    const FieldDefinition* via;
  };
  struct Node {
    const TypeDefinition* type = nullptr;
    std::uint32_t component = 0;
    bool cyclic = false;
    qsl::vector<Edge> edges;
  };

  using Chain = qsl::vector<const FieldDefinition*>;

  void Collect(const TypeDefinition& root);
  void Link();
  void FindComponents();
  bool SearchPaths(std::uint32_t start, qsl::vector<Chain>& chains) const;
  void SearchShortest(std::uint32_t start, qsl::vector<Chain>& chains);
  // The fields from the start to steps[last], then `closing`.
  template <typename Steps>
  static Chain PathTo(const Steps& steps, std::size_t last, const FieldDefinition* closing);

  // Paths one search may queue before it falls back to the shortest chains.
  static constexpr std::size_t kMaxRecursionPaths = 4096;

  static constexpr std::uint32_t kNone = 0xffffffffu;
  qsl::vector<Node> nodes_;
  qsl::unordered_map<const TypeDefinition*, std::uint32_t> index_;
  qsl::vector<std::uint32_t> seen_;  // the search stamp of each node
  std::uint32_t searches_ = 0;
  std::uint32_t skipped_ = 0;
};

void RecursionFinder::Collect(const TypeDefinition& root) {
  // Every type reachable from the file's types by nesting or by fields;
  // iterative, since both come from the bundle.
  qsl::vector<const TypeDefinition*> stack{&root};
  while (!stack.empty()) {
    const TypeDefinition* type = stack.back();
    stack.pop_back();
    if (!index_.emplace(type, static_cast<std::uint32_t>(nodes_.size())).second) continue;
    nodes_.push_back(Node{type, 0, false, {}});
    for (const TypeDefinition& nested : type->types) stack.push_back(&nested);
    for (const FieldDefinition& field : type->fields) {
      if (const TypeDefinition* next = Contained(field)) stack.push_back(next);
    }
  }
}

void RecursionFinder::Link() {
  for (Node& node : nodes_) {
    for (const FieldDefinition& field : node.type->fields) {
      if (const TypeDefinition* next = Contained(field)) {
        node.edges.push_back(Edge{index_.at(next), &field});
      }
    }
  }
  seen_.assign(nodes_.size(), 0);
}

// Tarjan's algorithm with an explicit stack.
void RecursionFinder::FindComponents() {
  const std::uint32_t n = static_cast<std::uint32_t>(nodes_.size());
  qsl::vector<std::uint32_t> order(n, kNone);
  qsl::vector<std::uint32_t> low(n, 0);
  qsl::vector<bool> on_stack(n, false);
  qsl::vector<std::uint32_t> stack;
  struct Frame {
    std::uint32_t node;
    std::size_t next_edge;
  };
  qsl::vector<Frame> frames;
  qsl::vector<std::uint32_t> members;
  std::uint32_t counter = 0;
  std::uint32_t components = 0;
  for (std::uint32_t start = 0; start < n; ++start) {
    if (order[start] != kNone) continue;
    frames.push_back({start, 0});
    order[start] = low[start] = counter++;
    stack.push_back(start);
    on_stack[start] = true;
    while (!frames.empty()) {
      Frame& frame = frames.back();
      const qsl::vector<Edge>& edges = nodes_[frame.node].edges;
      if (frame.next_edge < edges.size()) {
        const std::uint32_t w = edges[frame.next_edge++].to;
        if (w == frame.node) nodes_[w].cyclic = true;
        if (order[w] == kNone) {
          order[w] = low[w] = counter++;
          stack.push_back(w);
          on_stack[w] = true;
          frames.push_back({w, 0});
        } else if (on_stack[w]) {
          low[frame.node] = std::min(low[frame.node], order[w]);
        }
        continue;
      }
      const std::uint32_t v = frame.node;
      frames.pop_back();
      if (!frames.empty()) {
        low[frames.back().node] = std::min(low[frames.back().node], low[v]);
      }
      if (low[v] != order[v]) continue;
      members.clear();
      std::uint32_t w;
      do {
        w = stack.back();
        stack.pop_back();
        on_stack[w] = false;
        nodes_[w].component = components;
        members.push_back(w);
      } while (w != v);
      if (members.size() > 1) {
        for (std::uint32_t member : members) nodes_[member].cyclic = true;
      }
      ++components;
    }
  }
}

void RecursionFinder::Check(const TypeDefinition& type, SchemaErrors& errors) {
  auto found = index_.find(&type);
  if (found == index_.end() || !nodes_[found->second].cyclic) return;
  if (searches_ == kMaxRecursiveTypesReported) {
    ++skipped_;
    return;
  }
  ++searches_;
  qsl::vector<Chain> chains;
  if (!SearchPaths(found->second, chains)) {
    chains.clear();
    SearchShortest(found->second, chains);
  }
  for (const Chain& path : chains) {
    qsl::string text;
    for (const FieldDefinition* field : path) {
      if (!text.empty()) text += " -> ";
      text += field->Str() + " (" + field->SourceStr() + ")";
    }
    errors.emplace_back(type, type.Str() + " contains itself recursively via " + text +
                                  ". Introduce an 'option', 'list', or 'map' field to break "
                                  "the chain.");
  }
}

// Breadth first over paths: a type may appear on many paths, but only once
// on each, so every way back to the start is found (T {U a; U b;} with
// U {T t;} gives T two chains), in order of length and then of fields.
// Paths that leave the start's component never return and are not
// followed. False when the search would take more than kMaxRecursionPaths
// steps before its chains are found.
bool RecursionFinder::SearchPaths(std::uint32_t start, qsl::vector<Chain>& chains) const {
  const std::uint32_t component = nodes_[start].component;
  struct Step {
    std::uint32_t node;
    std::uint32_t parent;        // index into `steps`; kNone for the start
    const FieldDefinition* via;  // the field that led here
  };
  qsl::vector<Step> steps{{start, kNone, nullptr}};
  for (std::size_t head = 0; head < steps.size(); ++head) {
    for (const Edge& edge : nodes_[steps[head].node].edges) {
      if (edge.to == start) {
        chains.push_back(PathTo(steps, head, edge.via));
        if (chains.size() == kMaxRecursionChainsPerType) return true;
        continue;
      }
      if (nodes_[edge.to].component != component) continue;
      bool on_path = false;
      for (std::uint32_t at = static_cast<std::uint32_t>(head); at != kNone && !on_path;
           at = steps[at].parent) {
        on_path = steps[at].node == edge.to;
      }
      if (on_path) continue;
      if (steps.size() == kMaxRecursionPaths) return false;
      steps.push_back({edge.to, static_cast<std::uint32_t>(head), edge.via});
    }
  }
  return true;
}

// The shortest chains only, each type reached once: linear, for graphs
// whose paths are too many to walk.
void RecursionFinder::SearchShortest(std::uint32_t start, qsl::vector<Chain>& chains) {
  const std::uint32_t stamp = searches_;
  const std::uint32_t component = nodes_[start].component;
  struct Step {
    std::uint32_t node;
    std::uint32_t parent;
    const FieldDefinition* via;
  };
  qsl::vector<Step> steps{{start, kNone, nullptr}};
  seen_[start] = stamp;
  for (std::size_t head = 0; head < steps.size(); ++head) {
    for (const Edge& edge : nodes_[steps[head].node].edges) {
      if (edge.to == start) {
        chains.push_back(PathTo(steps, head, edge.via));
        if (chains.size() == kMaxRecursionChainsPerType) return;
        continue;
      }
      if (nodes_[edge.to].component != component || seen_[edge.to] == stamp) continue;
      seen_[edge.to] = stamp;
      steps.push_back({edge.to, static_cast<std::uint32_t>(head), edge.via});
    }
  }
}

template <typename Steps>
RecursionFinder::Chain RecursionFinder::PathTo(const Steps& steps, std::size_t last,
                                               const FieldDefinition* closing) {
  Chain path{closing};
  for (std::uint32_t at = static_cast<std::uint32_t>(last); steps[at].via != nullptr;
       at = steps[at].parent) {
    path.push_back(steps[at].via);
  }
  std::reverse(path.begin(), path.end());
  return path;
}

void RecursionFinder::Finish(const SchemaFile& file, SchemaErrors& errors) const {
  if (skipped_ == 0) return;
  errors.emplace_back(file, qsl::isprintf("%u more types contain themselves recursively.",
                                          skipped_));
}

class SchemaChecker {
 public:
  explicit SchemaChecker(const SchemaFile& file) : recursion_(file) {}

  void CheckEnum(const EnumDefinition& definition);
  void CheckType(const TypeDefinition& definition);
  void CheckComponent(const ComponentDefinition& definition);
  void CheckLayer(const LayerDefinition& definition);
  void Finish(const SchemaFile& file) { recursion_.Finish(file, errors_); }
  SchemaErrors& errors() { return errors_; }

 private:
  void CheckId(const SourceRef& where, std::uint32_t id, const qsl::string& qualified_name,
               const qsl::string& description, bool layer);
  void CheckFields(const qsl::vector<FieldDefinition>& fields);
  void Error(const SourceRef& where, const qsl::string& text) { errors_.emplace_back(where, text); }

  RecursionFinder recursion_;
  SchemaErrors errors_;
};

void SchemaChecker::CheckEnum(const EnumDefinition& definition) {
  if (definition.values.empty()) {
    Error(definition, "No values defined in " + definition.Str() +
                          ". Enumerations must define at least one value.");
  }
}

void SchemaChecker::CheckType(const TypeDefinition& definition) {
  for (const EnumDefinition& nested : definition.enums) CheckEnum(nested);
  for (const TypeDefinition& nested : definition.types) CheckType(nested);
  CheckFields(definition.fields);
  recursion_.Check(definition, errors_);
}

void SchemaChecker::CheckId(const SourceRef& where, std::uint32_t id,
                            const qsl::string& qualified_name, const qsl::string& description,
                            bool layer) {
  const char* kind = layer ? "layer" : "component";
  const qsl::string range = qsl::isprintf(
      "User-defined %s IDs must be between 100 and %u, or %u and %u, inclusive.", kind, 18999u,
      20000u, kMaxId);
  const bool prefixed = qualified_name.starts_with("quendalith.");
  if ((id <= 99 && !prefixed) || (id >= 19000 && id <= 19999)) {
    Error(where, qsl::isprintf("Invalid %s ID for ", kind) + description + ". " + range);
  } else if (id <= 49) {
    Error(where, qsl::isprintf("Invalid %s ID for ", kind) + description +
                     qsl::isprintf(". Well-known %s IDs must be between 50 and 99, inclusive.",
                                   kind));
  } else if (id > kMaxId) {
    Error(where, qsl::isprintf("%s ID %u is greater than the maximum allowed ID (%u). ",
                               layer ? "Layer" : "Component", id, kMaxId) +
                     range);
  }
}

void SchemaChecker::CheckFields(const qsl::vector<FieldDefinition>& fields) {
  for (const FieldDefinition& field : fields) {
    if (field.array_size) {
      const std::uint32_t size = *field.array_size;
      const std::uint32_t start = field.field_id;
      if (size == 0) {
        Error(field, "Field array '" + field.name + "' in " + OwnerDescription(field) +
                         " should have a non-zero size.");
      } else if (size > kMaxFieldArraySize) {
        Error(field, FieldArrayTooLargeMessage(field, OwnerDescription(field)));
      }
      if (start == 0) {
        Error(field, "Invalid start field ID 0 for " + FieldDescription(field) + ".");
      } else if (start > kMaxId) {
        Error(field, qsl::isprintf("Start field ID %u for ", start) + FieldDescription(field) +
                         qsl::isprintf(" is greater than the maximum allowed ID (%u).", kMaxId));
      } else if (static_cast<std::uint32_t>(start + size) > kMaxId + 1) {
        Error(field, "Field IDs for fields generated by " + FieldDescription(field) +
                         qsl::isprintf(" will exceed the maximum allowed ID (%u).", kMaxId));
      }
    } else if (field.field_id == 0) {
      Error(field, "Invalid field ID 0 for " + field.Str() + ".");
    } else if (field.field_id > kMaxId) {
      Error(field, qsl::isprintf("Field ID %u is greater than the maximum allowed ID (%u).",
                                 field.field_id, kMaxId));
    }
    if (field.is_map) {
      const EnumDefinition* values = field.value_type.enum_definition;
      if (values != nullptr && (values->values.empty() || values->values.front().value != 0)) {
        Error(field.value_type,
              "Map " + FieldDescription(field) + " has enumeration value type '" +
                  field.value_type.Str() +
                  "' which does not define 0 as its first value. Enumerations used in map "
                  "values must define 0 as their first value.");
      }
    } else if (field.transient && !field.is_option && !field.is_list) {
      Error(field, "'transient' modifier is only permitted for non-singular fields.");
    }
  }
}

void SchemaChecker::CheckComponent(const ComponentDefinition& definition) {
  const qsl::string description = definition.Str();
  CheckId(definition, definition.component_id, definition.qualified_name, description, false);
  CheckFields(definition.fields);
  for (const ComponentDefinition::EventDefinition& event : definition.events) {
    if (event.type.type_definition == nullptr) {
      Error(event, "Type of " + event.Str() + " in " + description +
                       " should be a non-primitive type.");
    }
  }
  for (const ComponentDefinition::CommandDefinition& command : definition.commands) {
    if (command.request_type.type_definition == nullptr) {
      Error(command, "Request type of " + command.Str() + " in " + description +
                         " should be a non-primitive type.");
    }
    if (command.response_type.type_definition == nullptr) {
      Error(command, "Response type of " + command.Str() + " in " + description +
                         " should be a non-primitive type.");
    }
  }
}

void SchemaChecker::CheckLayer(const LayerDefinition& definition) {
  CheckId(definition, definition.layer_id, definition.qualified_name, definition.Str(), true);
}

}  // namespace

Result<> CheckSchemaFile(const SchemaFile& file) {
  SchemaChecker checker(file);
  for (const EnumDefinition& definition : file.enums) checker.CheckEnum(definition);
  for (const TypeDefinition& definition : file.types) checker.CheckType(definition);
  for (const ComponentDefinition& definition : file.components) checker.CheckComponent(definition);
  for (const LayerDefinition& definition : file.layers) checker.CheckLayer(definition);
  checker.Finish(file);
  return SchemaErrorsToResult(checker.errors());
}

}  // namespace quendalith::schema
