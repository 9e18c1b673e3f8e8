/*
 * Reduces a raw tree to one number from the leaves up: the overloads turn children into nodes,
 * split them into an ordered and an unordered list, and hand both with a name text to the
 * MerkleNode constructor. Numbers and flags count by being written into that text. Moving a child
 * list to the other group, or reordering the pushes into an ordered list, changes the resulting
 * hashes.
 */
#include "schema/merkle.h"

#include "foundations/isprintf.h"

namespace quendalith::schema {

namespace {

// The old value feeds the shifts, so the result depends on the order of calls. The arithmetic is
// unsigned and wraps at 64 bits. From 0 the shifts vanish and the result is just the constant plus
// x.
std::uint64_t Mix(std::uint64_t h, std::uint64_t x) {
  return h ^ ((h << 6) + (h >> 2) + 0x9e3779b9ULL + x);
}

using Nodes = qsl::vector<MerkleNode>;

template <typename T>
void AddAll(Nodes& out, const T& children) {
  for (const auto& child : children) {
    // Enums and types are held through owning pointers and other children by value; the branch is
    // picked by element type at compile time. A pointer element must not be null.
    if constexpr (requires { *child; }) {
      out.push_back(ToMerkleNode(*child));
    } else {
      out.push_back(ToMerkleNode(child));
    }
  }
}

qsl::string Number(std::uint64_t value) {
  return qsl::isprintf("%lu", static_cast<unsigned long>(value));
}

}  // namespace

MerkleNode::MerkleNode(std::string_view name, std::span<const MerkleNode> unordered,
                       std::span<const MerkleNode> ordered) {
  std::uint64_t h = 0;
  for (char c : name) {
    // Going through signed char gives the same value where plain char is unsigned: byte 0xC3
    // becomes -61 and then 2^64 - 61.
    h = Mix(h, static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<signed char>(c))));
  }
  for (const MerkleNode& child : ordered) h = Mix(h, child.hash);
  // Addition commutes, so children with hashes 10 and 20 add 70 + 140 = 210 in either order, and a
  // duplicate child counts twice.
  for (const MerkleNode& child : unordered) h += 7 * child.hash;
  hash = h;
}

MerkleNode ToMerkleNode(const RawSchemaFile& node) {
  Nodes unordered;
  AddAll(unordered, node.packages);
  AddAll(unordered, node.imports);
  AddAll(unordered, node.enums);
  AddAll(unordered, node.types);
  AddAll(unordered, node.components);
  AddAll(unordered, node.layers);
  return MerkleNode(node.path, unordered, {});
}

MerkleNode ToMerkleNode(const RawSchemaFile::RawPackageDefinition& node) {
  Nodes ordered;
  AddAll(ordered, node.annotations);
  return MerkleNode(node.name, {}, ordered);
}

MerkleNode ToMerkleNode(const RawSchemaFile::RawImportDefinition& node) {
  Nodes ordered;
  AddAll(ordered, node.annotations);
  return MerkleNode(node.path, {}, ordered);
}

MerkleNode ToMerkleNode(const RawEnumDefinition& node) {
  Nodes ordered;
  Nodes unordered;
  AddAll(ordered, node.annotations);
  // Value order does not count; each value's number is part of its own text, such as "ZERO0".
  AddAll(unordered, node.values);
  return MerkleNode(node.name, unordered, ordered);
}

MerkleNode ToMerkleNode(const RawEnumDefinition::RawValueDefinition& node) {
  Nodes ordered;
  AddAll(ordered, node.annotations);
  return MerkleNode(node.name + Number(node.value), {}, ordered);
}

MerkleNode ToMerkleNode(const RawTypeDefinition& node) {
  Nodes ordered;
  Nodes unordered;
  AddAll(ordered, node.annotations);
  AddAll(unordered, node.enums);
  AddAll(unordered, node.types);
  AddAll(unordered, node.fields);
  return MerkleNode(node.name, unordered, ordered);
}

MerkleNode ToMerkleNode(const RawFieldDefinition& node) {
  Nodes ordered;
  AddAll(ordered, node.annotations);
  ordered.push_back(ToMerkleNode(node.type));
  // Field arr with id 4 that is not transient gives "arr40". The array size is left out, so copies
  // differing only there compare equal.
  return MerkleNode(node.name + Number(node.field_id) + (node.transient ? "1" : "0"), {},
                    ordered);
}

MerkleNode ToMerkleNode(const RawTypeName& node) {
  qsl::string name = node.name;
  // A map type is spelled "map<string, int32>", so parameter order counts.
  if (!node.parameters.empty()) {
    name += '<';
    for (std::size_t i = 0; i < node.parameters.size(); ++i) {
      if (i > 0) name += ", ";
      name += node.parameters[i].name;
    }
    name += '>';
  }
  return MerkleNode(name, {}, {});
}

MerkleNode ToMerkleNode(const RawComponentDefinition& node) {
  Nodes ordered;
  Nodes unordered;
  // These lists form a single sequence, so the order within events or commands counts, while
  // fields may be rearranged freely.
  AddAll(ordered, node.ids);
  AddAll(ordered, node.data);
  AddAll(ordered, node.events);
  AddAll(ordered, node.commands);
  AddAll(ordered, node.annotations);
  AddAll(unordered, node.fields);
  return MerkleNode(node.name, unordered, ordered);
}

MerkleNode ToMerkleNode(const RawIdDefinition& node) {
  return MerkleNode(Number(node.id), {}, {});
}

MerkleNode ToMerkleNode(const RawComponentDefinition::RawDataDefinition& node) {
  const MerkleNode type = ToMerkleNode(node.type);
  return MerkleNode("", {}, {&type, 1});
}

MerkleNode ToMerkleNode(const RawComponentDefinition::RawEventDefinition& node) {
  Nodes ordered;
  AddAll(ordered, node.annotations);
  ordered.push_back(ToMerkleNode(node.type));
  return MerkleNode(node.name + Number(node.event_index), {}, ordered);
}

MerkleNode ToMerkleNode(const RawComponentDefinition::RawCommandDefinition& node) {
  Nodes ordered;
  // The request goes before the response, so exchanging two different types changes the sequence
  // that is mixed.
  ordered.push_back(ToMerkleNode(node.request_type));
  ordered.push_back(ToMerkleNode(node.response_type));
  AddAll(ordered, node.annotations);
  return MerkleNode(node.name + Number(node.command_index), {}, ordered);
}

MerkleNode ToMerkleNode(const RawLayerDefinition& node) {
  Nodes ordered;
  AddAll(ordered, node.ids);
  AddAll(ordered, node.component_sets);
  AddAll(ordered, node.annotations);
  return MerkleNode(node.name, {}, ordered);
}

MerkleNode ToMerkleNode(const RawLayerDefinition::RawComponentSetDefinition& node) {
  Nodes ordered;
  Nodes unordered;
  AddAll(ordered, node.annotations);
  // Names within a set may change places; the sets themselves are ordered by the layer.
  AddAll(unordered, node.components);
  return MerkleNode("", unordered, ordered);
}

MerkleNode ToMerkleNode(const RawLayerDefinition::RawComponentIdentifier& node) {
  return MerkleNode(node.name, {}, {});
}

MerkleNode ToMerkleNode(const RawAnnotation& node) {
  const MerkleNode literal = ToMerkleNode(node.type_literal);
  return MerkleNode("", {}, {&literal, 1});
}

MerkleNode ToMerkleNode(const RawTypeLiteral& node) {
  Nodes ordered;
  AddAll(ordered, node.fields);
  ordered.push_back(ToMerkleNode(node.type_name));
  return MerkleNode("", {}, ordered);
}

MerkleNode ToMerkleNode(const RawTypeLiteral::RawFieldLiteral& node) {
  const MerkleNode value = ToMerkleNode(node.value);
  return MerkleNode(node.name ? std::string_view(*node.name) : std::string_view(), {},
                    {&value, 1});
}

MerkleNode ToMerkleNode(const RawValueLiteral& node) {
  Nodes ordered;
  if (node.type_literal != nullptr) {
    ordered.push_back(ToMerkleNode(*node.type_literal));
  } else if (node.list_value) {
    AddAll(ordered, *node.list_value);
  } else if (node.map_value) {
    AddAll(ordered, *node.map_value);
  }
  // Type literals, lists and maps have an empty text and count through their children. Scalars
  // have no children, and the prefix in their text keeps the integer 1 ("int:1") apart from the
  // string 1 ("string:1").
  return MerkleNode(node.ValueStr(), {}, ordered);
}

MerkleNode ToMerkleNode(const RawValueLiteral::MapKeyValuePair& node) {
  Nodes ordered;
  // Either side may be null and is then left out.
  if (node.key != nullptr) ordered.push_back(ToMerkleNode(*node.key));
  if (node.value != nullptr) ordered.push_back(ToMerkleNode(*node.value));
  return MerkleNode("", {}, ordered);
}

}  // namespace quendalith::schema
