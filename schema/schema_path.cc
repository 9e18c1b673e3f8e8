/*
 * Writes a path as text by following parent pointers from the leaf to the root, then printing the
 * collected nodes in reverse.
 */
#include "schema/schema_path.h"

#include "foundations/isprintf.h"

namespace quendalith::schema {

qsl::string SchemaPathNode::Str() const {
  qsl::vector<const SchemaPathNode*> chain;
  for (const SchemaPathNode* node = this; node != nullptr; node = node->parent) {
    // Nodes without a location, such as the root, are dropped here, so they never cause a
    // separator.
    if (!std::holds_alternative<std::monostate>(node->location)) chain.push_back(node);
  }
  qsl::string out;
  bool first = true;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const Location& at = (*it)->location;
    if (const auto* field = std::get_if<FieldLocation>(&at)) {
      // Only field names take a dot, and not at the start: points, 3, y gives points[3].y.
      if (!first) out += '.';
      out.append(field->name);
    } else if (const auto* index = std::get_if<ArrayIndexLocation>(&at)) {
      out += qsl::isprintf("[%lu]", static_cast<unsigned long>(index->index));
    } else {
      out += '[';
      out.append(std::get<ComponentSetLocation>(at).name);
      out += ']';
    }
    first = false;
  }
  return out;
}

}  // namespace quendalith::schema
