/*
 * Pins exact hash values of small nodes, then compares hashes of whole trees, and checks the
 * scalar texts that go into literal hashes. The File helper builds the common tree, and its
 * parameters choose where a copy departs from the base. The fixed values guard the formula itself,
 * since comparisons between trees could still pass after it changed.
 */
#include "schema/merkle.h"

#include <gtest/gtest.h>

#include "schema/testing/printing.h"

namespace quendalith::schema {
namespace {

TEST(Merkle, KnownValues) {
  EXPECT_EQ(MerkleNode("a", {}, {}).hash, 0x9E377A1Au);
  // Second step from h = 0x9E377A1A: h << 6, h >> 2, the constant and 0x62 add up to 0x2853A3DF21,
  // and the xor with h gives 0x28CD94A53B.
  EXPECT_EQ(MerkleNode("ab", {}, {}).hash, 0x28CD94A53Bu);
  EXPECT_EQ(MerkleNode("", {}, {}).hash, 0u);
  const MerkleNode c("a", {}, {});
  const std::uint64_t mixed = 0 ^ ((0u << 6) + (0u >> 2) + 0x9e3779b9u + c.hash);
  EXPECT_EQ(MerkleNode("", {}, {&c, 1}).hash, mixed);
  EXPECT_EQ(MerkleNode("", {&c, 1}, {}).hash, 7 * c.hash);
  // Bytes enter sign-extended: 0xC3 as -61.
  const std::uint64_t h = 0x9e3779b9u + static_cast<std::uint64_t>(-61);
  EXPECT_EQ(MerkleNode("\xc3", {}, {}).hash, h);
  const MerkleNode children[] = {MerkleNode("x", {}, {}), MerkleNode("y", {}, {})};
  const MerkleNode swapped[] = {children[1], children[0]};
  // Unordered hashes are summed while ordered ones are mixed one after another, so only the second
  // pair notices the swap.
  EXPECT_EQ(MerkleNode("n", children, {}).hash, MerkleNode("n", swapped, {}).hash);
  EXPECT_NE(MerkleNode("n", {}, children).hash, MerkleNode("n", {}, swapped).hash);
}

RawSchemaFile File(bool shuffled, std::uint64_t line, std::uint64_t array_size,
                   bool swap_events) {
  RawSchemaFile file;
  file.path = "f.schema";
  auto& package = file.packages.emplace_back();
  package.name = "pkg";
  package.line = line;
  auto type = NewNode<RawTypeDefinition>();
  type->name = "T";
  type->line = line;
  auto& field = type->fields.emplace_back();
  field.name = "arr";
  field.field_id = 4;
  field.array_size = array_size;
  field.type.name = "int32";
  // Growing the vector can move its elements, so the field reference above must be fully used by
  // now and not touched afterwards.
  auto& other = type->fields.emplace_back();
  other.name = "m";
  other.field_id = 9;
  other.type.name = "map";
  other.type.parameters.resize(2);
  other.type.parameters[0].name = "string";
  other.type.parameters[1].name = "int32";
  RawComponentDefinition component;
  component.name = "C";
  component.ids.emplace_back().id = 100;
  component.events.resize(2);
  // Both events keep index 0, so their names alone tell them apart and the swap is a pure change
  // of order.
  component.events[0].name = swap_events ? "b" : "a";
  component.events[1].name = swap_events ? "a" : "b";
  if (shuffled) {
    file.components.push_back(std::move(component));
    file.types.push_back(std::move(type));
  } else {
    file.types.push_back(std::move(type));
    file.components.push_back(std::move(component));
  }
  return file;
}

TEST(Merkle, FilesHashByContentNotPositionOrTopLevelOrder) {
  const std::uint64_t base = ToMerkleNode(File(false, 1, 3, false)).hash;
  EXPECT_EQ(ToMerkleNode(File(false, 7, 3, false)).hash, base);  // positions
  EXPECT_EQ(ToMerkleNode(File(true, 1, 3, false)).hash, base);   // top-level order
  EXPECT_EQ(ToMerkleNode(File(false, 1, 4, false)).hash, base);  // array size
  EXPECT_NE(ToMerkleNode(File(false, 1, 3, true)).hash, base);   // event order
  RawSchemaFile renamed = File(false, 1, 3, false);
  // The path is hashed as the root's name text.
  renamed.path = "g.schema";
  EXPECT_NE(ToMerkleNode(renamed).hash, base);
}

TEST(Merkle, ValueTexts) {
  struct Case {
    bool negative;
    std::optional<double> d;
    std::optional<std::uint64_t> i;
    const char* want;
  };
  // The negative flag shows only in the integer text; the last case is 2^64 - 1, the largest
  // magnitude that fits.
  for (const Case& c : {Case{true, 1.5, {}, "double:1.500000"}, Case{false, 1.5, {}, "double:1.500000"},
                        Case{true, {}, 3u, "int:-3"}, Case{false, {}, 3u, "int:3"},
                        Case{false, {}, 18446744073709551615u, "int:18446744073709551615"}}) {
    RawValueLiteral literal;
    literal.negative = c.negative;
    literal.double_value = c.d;
    literal.int_value = c.i;
    EXPECT_EQ(literal.ValueStr(), c.want);
  }
  RawValueLiteral text;
  text.string_value = qsl::string("hi");
  EXPECT_EQ(text.ValueStr(), "string:hi");
  RawValueLiteral bad_a;
  // A failed decode keeps its error in place of the bytes, and the error's text then stands for
  // the value, so these two failures hash differently.
  bad_a.bytes_value = SchemaError(SourceRef{"f", 1, 2}, "bad escape");
  RawValueLiteral bad_b;
  bad_b.bytes_value = SchemaError(SourceRef{"f", 1, 2}, "bad length");
  EXPECT_EQ(bad_a.ValueStr(), "bytes:f:1:2: error: bad escape");
  EXPECT_NE(ToMerkleNode(bad_a).hash, ToMerkleNode(bad_b).hash);
  RawValueLiteral id;
  id.identifier = qsl::string("Color.RED");
  EXPECT_EQ(id.ValueStr(), "identifier:Color.RED");
  EXPECT_EQ(RawValueLiteral().ValueStr(), "");
}

}  // namespace
}  // namespace quendalith::schema
