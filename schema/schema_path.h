// Paths through a schema value being converted (to or from JSON): each step
// into a field, an element, a map entry, an event occurrence or a component
// of an entity is one node on the converting function's stack, pointing to
// its parent. Text is made only when a message needs it, e.g.
// points[3].y or [pkg.Position].coords.
#ifndef QUENDALITH_SCHEMA_SCHEMA_PATH_H_
#define QUENDALITH_SCHEMA_SCHEMA_PATH_H_

#include <cstdint>
#include <string_view>
#include <variant>

#include "foundations/qsl_containers.h"

namespace quendalith::schema {

// A field, event or fixed name ("key", "value", "__entity_id"); the view
// must outlive the node.
struct FieldLocation {
  std::string_view name;
};
// An element of a list, entry of a map or occurrence of an event.
struct ArrayIndexLocation {
  std::uint64_t index = 0;
};
// One component of an entity, by qualified name.
struct ComponentSetLocation {
  std::string_view name;
};

class SchemaPathNode {
 public:
  using Location =
      std::variant<std::monostate, FieldLocation, ArrayIndexLocation, ComponentSetLocation>;

  SchemaPathNode() : SchemaPathNode(nullptr, Location()) {}
  SchemaPathNode(const SchemaPathNode* parent, Location location)
      : parent(parent), location(location) {}

  // A child of this node; this node must outlive it.
  SchemaPathNode Next(Location next) const { return SchemaPathNode(this, next); }
  // Names joined by ".", indices and components in brackets; "" for a root.
  qsl::string Str() const;

  const SchemaPathNode* const parent;
  const Location location;
};

}  // namespace quendalith::schema

#endif  // QUENDALITH_SCHEMA_SCHEMA_PATH_H_
