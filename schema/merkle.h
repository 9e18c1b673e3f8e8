// The structural hash of a raw syntax tree: one 64-bit value that depends
// on names, numbers, literal values and the order of the children whose
// order matters, never on source positions or array sizes. The file set
// compares it to tell two copies of one file apart.
//
// A node's hash starts at 0, mixes in each byte of its name (sign-extended)
// and each ordered child's hash with
//   mix(h, x) = h ^ ((h << 6) + (h >> 2) + 0x9e3779b9 + x),
// then adds 7 * hash of each unordered child (so their order does not
// count). The name "a" alone hashes to 0x9E377A1A.
#ifndef QUENDALITH_SCHEMA_MERKLE_H_
#define QUENDALITH_SCHEMA_MERKLE_H_

#include <cstdint>
#include <span>
#include <string_view>

#include "schema/raw_ast.h"

namespace quendalith::schema {

struct MerkleNode {
  MerkleNode(std::string_view name, std::span<const MerkleNode> unordered,
             std::span<const MerkleNode> ordered);
  explicit MerkleNode(std::uint64_t value) : hash(value) {}
  std::uint64_t hash = 0;
};

MerkleNode ToMerkleNode(const RawSchemaFile& node);
MerkleNode ToMerkleNode(const RawSchemaFile::RawPackageDefinition& node);
MerkleNode ToMerkleNode(const RawSchemaFile::RawImportDefinition& node);
MerkleNode ToMerkleNode(const RawEnumDefinition& node);
MerkleNode ToMerkleNode(const RawEnumDefinition::RawValueDefinition& node);
MerkleNode ToMerkleNode(const RawTypeDefinition& node);
MerkleNode ToMerkleNode(const RawFieldDefinition& node);
MerkleNode ToMerkleNode(const RawTypeName& node);
MerkleNode ToMerkleNode(const RawComponentDefinition& node);
MerkleNode ToMerkleNode(const RawIdDefinition& node);
MerkleNode ToMerkleNode(const RawComponentDefinition::RawDataDefinition& node);
MerkleNode ToMerkleNode(const RawComponentDefinition::RawEventDefinition& node);
MerkleNode ToMerkleNode(const RawComponentDefinition::RawCommandDefinition& node);
MerkleNode ToMerkleNode(const RawLayerDefinition& node);
MerkleNode ToMerkleNode(const RawLayerDefinition::RawComponentSetDefinition& node);
MerkleNode ToMerkleNode(const RawLayerDefinition::RawComponentIdentifier& node);
MerkleNode ToMerkleNode(const RawAnnotation& node);
MerkleNode ToMerkleNode(const RawTypeLiteral& node);
MerkleNode ToMerkleNode(const RawTypeLiteral::RawFieldLiteral& node);
MerkleNode ToMerkleNode(const RawValueLiteral& node);
MerkleNode ToMerkleNode(const RawValueLiteral::MapKeyValuePair& node);

}  // namespace quendalith::schema

#endif  // QUENDALITH_SCHEMA_MERKLE_H_
