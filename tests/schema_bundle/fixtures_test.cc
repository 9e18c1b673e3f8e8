// protoc-encoded bundles through the loader's C++ interfaces: the raw tree
// of a valid fixture, and the checked model after a full load.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "schema/ast_loader.h"
#include "schema/bundle.h"
#include "schema/bundle_format.h"
#include "schema_object/pbio_proto_base.h"

namespace quendalith::schema {
namespace {

// Checks one protoc-encoded bundle at two depths. The first test merges the bytes into a generic
// object, wraps that object for the AST loader and looks at the raw definitions of one schema
// file; the second gives the same bytes to the bundle loader and follows its look-ups and resolved
// references. Both take their bytes from Fixture, which reads a whole binary file and records a
// test failure, without stopping the test, when the file cannot be opened.
std::vector<std::uint8_t> Fixture(const char* name) {
  std::ifstream in(std::string(QW_BUNDLE_FIXTURES_BINARY) + "/" + name + ".bin", std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

TEST(BundleFixtures, ProtocBytesBecomeRawTrees) {
  const std::vector<std::uint8_t> bytes = Fixture("valid_game");
  // root owns the object tree that base and the loader work on, and is declared before them so
  // that it is destroyed after them.
  std::unique_ptr<Pbio_Root, pbio::lib::detail::RootDeleter> root(pbio::lib::detail::CreateRoot());
  pbio::lib::PbioProtoBase base(Pbio_GetRootObject(root.get()));
  ASSERT_TRUE(base.MergeFrom(pbio::lib::ByteSpan(bytes.data(), bytes.size())).ok());
  const SchemaBundleAstLoader loader(
      pbio_temporary::quendalith::schema_bundle::SchemaBundle(base.GetPbioObject()));
  auto loaded = loader.LoadFile("game.schema");
  ASSERT_TRUE(loaded.ok()) << std::string(loaded.message());
  const RawSchemaFile& raw = loaded->first;
  ASSERT_EQ(raw.imports.size(), 1u);
  EXPECT_EQ(raw.imports[0].path, "common.schema");
  // Stats is created when Inner, listed first, resolves its outer type.
  ASSERT_EQ(raw.types.size(), 2u);
  const RawTypeDefinition& stats = *raw.types[0];
  EXPECT_EQ(stats.name, "Stats");
  EXPECT_EQ(stats.SourceStr(), "game.schema:8:1");
  ASSERT_EQ(stats.types.size(), 1u);
  EXPECT_EQ(stats.types[0]->name, "Inner");
  ASSERT_EQ(stats.enums.size(), 1u);
  // The three array elements become one field.
  ASSERT_EQ(stats.fields.size(), 11u);
  // Fields are found by position, not by id: the field at position 8 has id 10, and its array
  // length sits in array_size while the type stays that of one element.
  const RawFieldDefinition& slot = stats.fields[8];
  EXPECT_EQ(slot.name, "slot");
  EXPECT_EQ(slot.array_size, 3u);
  EXPECT_EQ(slot.field_id, 10u);
  EXPECT_EQ(slot.type.name, "sint32");
  EXPECT_EQ(stats.fields[4].type.name, "map");
  ASSERT_EQ(stats.fields[4].type.parameters.size(), 2u);
  EXPECT_EQ(stats.fields[4].type.parameters[1].name, "game.common.Color");
  ASSERT_EQ(stats.annotations.size(), 1u);
  const RawTypeLiteral& label = stats.annotations[0].type_literal;
  // The raw tree has the name as common.Label; after the full load the other test meets the
  // annotation's type as game.common.Label.
  EXPECT_EQ(label.type_name.name, "common.Label");
  EXPECT_EQ(std::get<qsl::string>(label.fields[0].value.string_value), "stats");
  EXPECT_EQ(label.fields[1].value.int_value, 3u);
  ASSERT_EQ(raw.components.size(), 2u);
  EXPECT_EQ(raw.components[1].fields.size(), 3u);
}

TEST(BundleFixtures, ValidGameLoadsWithLookUps) {
  const std::vector<std::uint8_t> bytes = Fixture("valid_game");
  auto loaded = Bundle::LoadFromBuffer(bytes);
  ASSERT_TRUE(loaded.ok()) << std::string(loaded.message());
  const Bundle& bundle = loaded.value();
  const ComponentDefinition& position = bundle.FindComponentById(1000)->get();
  EXPECT_EQ(position.qualified_name, "game.Position");
  // Addresses are compared, so the command must point at the very definition the look-up returns,
  // not at an equal copy.
  EXPECT_EQ(position.commands[1].request_type.type_definition,
            &bundle.FindTypeByQualifiedName("game.Empty")->get());
  const TypeDefinition& stats = bundle.FindTypeByQualifiedName("game.Stats")->get();
  ASSERT_EQ(stats.annotations.size(), 1u);
  EXPECT_EQ(stats.annotations[0].value.type,
            &bundle.FindTypeByQualifiedName("game.common.Label")->get());
  EXPECT_EQ(stats.fields[10].Str(), "'list<sfixed64> many = 21'");
  EXPECT_TRUE(bundle.FindComponentByQualifiedName("game.Health"));
}

}  // namespace
}  // namespace quendalith::schema
