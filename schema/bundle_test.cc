/*
 * Builds schema bundles in memory, serialises them and loads them through Bundle::LoadFromBuffer
 * or the exported handle functions, then checks the resolved definitions or the error text.
 * BuildGame supplies the valid two-file bundle that the full load, the look-up and the handle
 * cases share, while the damage cases break a single byte or add one malformed record to a small
 * bundle. The order in which a case adds objects matters, because the expected indexes, command
 * field ids and byte offsets follow from it. Most error cases compare the whole text, so a change
 * of wording, order or position fails here.
 */
#include "schema/bundle.h"

#include <gtest/gtest.h>

#include <string>

#include "schema/bundle_handle.h"
#include "schema/testing/bundle.h"

namespace quendalith::schema {
namespace {

using namespace bundle_testing;

// The byte vector is gone once this returns, so the cases that use the result also rely on the
// Bundle keeping no view into its input.
Result<Bundle> Load(const BundleBuilder& builder) {
  const std::vector<std::uint8_t> bytes = builder.Bytes();
  return Bundle::LoadFromBuffer(bytes);
}

// LoadText gives "loaded" for a bundle without errors, so a load that wrongly succeeds shows up as
// a text mismatch.
std::string ErrorOf(const BundleBuilder& builder) { return LoadText(builder); }

// Two files: the second imports the first and uses its types.
void BuildGame(const BundleBuilder& b) {
  Pbio_Object* common = b.File("common.schema", "game.common");
  Enum(common, "game.common.Color", "Color", {{"RED", 0}, {"BLUE", 2}});
  Pbio_Object* vec = Type(common, "game.common.Vec3", "Vec3");
  TypeField(vec, "x", 1, Ty::P("double"));
  TypeField(vec, "y", 2, Ty::P("double"));
  TypeField(vec, "z", 3, Ty::P("float"));

  Pbio_Object* main = b.File("game.schema", "game");
  Import(main, "common.schema");
  Pbio_Object* outer = Type(main, "game.Stats", "Stats");
  // A nested type is added to the file and not to `outer`; the last argument names its parent.
  Pbio_Object* inner = Type(main, "game.Stats.Inner", "Inner", "game.Stats");
  TypeField(inner, "level", 1, Ty::P("uint32"));
  Enum(main, "game.Stats.Mode", "Mode", {{"IDLE", 0}}, "game.Stats");
  TypeField(outer, "inner", 1, Ty::T("game.Stats.Inner"));
  TypeField(outer, "mode", 2, Ty::E("game.Stats.Mode"));
  TypeField(outer, "note", 3, Ty::P("string"), FieldKind::kOption);
  TypeField(outer, "scores", 4, Ty::P("int64"), FieldKind::kList);
  // The value type comes before the kind and the key type after it, so this reads as map<string,
  // game.common.Color>.
  TypeField(outer, "by_name", 5, Ty::E("game.common.Color"), FieldKind::kMap, Ty::P("string"));
  TypeField(outer, "blob", 6, Ty::P("bytes"));
  TypeField(outer, "owner", 7, Ty::P("EntityId"));
  TypeField(outer, "child", 8, Ty::P("Entity"), FieldKind::kOption);
  // One field marked with a size of 3 loads as a single entry of Stats.fields whose array_size is
  // 3.
  FieldArray(TypeField(outer, "slot", 10, Ty::P("sint32")), "slot", 3);
  TypeField(outer, "flag", 20, Ty::P("bool"));
  Pbio_Object* empty = Type(main, "game.Empty", "Empty");
  (void)empty;

  // Position takes its data from Vec3, while Health below declares its own fields; the load test
  // checks both forms.
  Pbio_Object* position = Component(main, "game.Position", "Position", 1000, "game.common.Vec3");
  Event(position, "moved", "game.Empty", 1);
  // Index 5 is declared before index 2, which lets the load test tell declaration order from index
  // order.
  Command(position, "teleport", "game.common.Vec3", "game.Empty", 5);
  Command(position, "reset", "game.Empty", "game.Empty", 2);
  Pbio_Object* health = Component(main, "game.Health", "Health", 1001);
  ComponentField(health, "current", 1, Ty::P("int32"));
  ComponentField(health, "stats", 2, Ty::T("game.Stats"));
  FieldArray(ComponentField(health, "regen", 3, Ty::P("fixed32"), FieldKind::kList), "regen", 2);
}

// Walks the Stats fields against a table in declaration order, then compares addresses and not
// names, which proves that references lead to the bundle's own definitions.
TEST(BundleLoad, EveryFieldKindAcrossImportedFiles) {
  BundleBuilder b;
  BuildGame(b);
  auto loaded = Load(b);
  ASSERT_TRUE(loaded.ok()) << loaded.message();
  const Bundle& bundle = loaded.value();
  EXPECT_EQ(bundle.Files().size(), 2u);

  const TypeDefinition& stats = bundle.FindTypeByQualifiedName("game.Stats")->get();
  struct Expect {
    const char* str;
    bool packable;
  };
  // The packable flag describes the value type, whatever the field kind: list<int64> is true
  // because of int64, and the map with string keys is true because its values are enums. Strings,
  // bytes, Entity and schema-defined types give false.
  const Expect expected[] = {
      {"'game.Stats.Inner inner = 1'", false},
      {"'game.Stats.Mode mode = 2'", true},
      {"'option<string> note = 3'", false},
      {"'list<int64> scores = 4'", true},
      {"'map<string, game.common.Color> by_name = 5'", true},
      {"'bytes blob = 6'", false},
      {"'EntityId owner = 7'", true},
      {"'option<Entity> child = 8'", false},
      {"'sint32 slot = 10'", true},
      {"'bool flag = 20'", true},
  };
  // Must stop the test on a mismatch, since the loop reads expected[i] for each loaded field and
  // would run past the table.
  ASSERT_EQ(stats.fields.size(), std::size(expected));
  for (std::size_t i = 0; i < stats.fields.size(); ++i) {
    EXPECT_EQ(stats.fields[i].Str(), expected[i].str);
    EXPECT_EQ(stats.fields[i].value_type.packable, expected[i].packable) << expected[i].str;
    // An address check: a type moved after its fields were linked would leave owner_type pointing
    // elsewhere.
    EXPECT_EQ(stats.fields[i].owner_type, &stats);
  }
  EXPECT_EQ(stats.fields[8].array_size, 3u);
  EXPECT_EQ(stats.fields[0].value_type.type_definition,
            &bundle.FindTypeByQualifiedName("game.Stats.Inner")->get());
  // The nested enum lives in its parent's own enums, so the field points back into the type that
  // holds it.
  EXPECT_EQ(stats.fields[1].value_type.enum_definition, &stats.enums[0]);
  EXPECT_EQ(stats.fields[4].key_type.primitive, PrimitiveType::kString);

  const ComponentDefinition& position = bundle.FindComponentById(1000)->get();
  EXPECT_EQ(&position, &bundle.FindComponentByQualifiedName("game.Position")->get());
  EXPECT_EQ(position.data_type.type_definition,
            &bundle.FindTypeByQualifiedName("game.common.Vec3")->get());
  // These are x, y and z of Vec3, reached through the component's data type.
  EXPECT_EQ(position.data_fields().size(), 3u);
  ASSERT_EQ(position.events.size(), 1u);
  EXPECT_EQ(position.events[0].type.Str(), "game.Empty");
  ASSERT_EQ(position.commands.size(), 2u);
  EXPECT_EQ(position.commands[0].command_index, 5u);
  // Commands take two field ids each in declaration order, request first. The first command gets 1
  // and 2 and the second 3 and 4, although their indexes are 5 and 2.
  EXPECT_EQ(position.commands[0].request_field_id, 1u);
  EXPECT_EQ(position.commands[0].response_field_id, 2u);
  EXPECT_EQ(position.commands[1].request_field_id, 3u);
  EXPECT_EQ(position.commands[1].response_field_id, 4u);

  const ComponentDefinition& health = bundle.FindComponentById(1001)->get();
  // A component that declares its own fields has no data type definition, and its fields point
  // back through owner_component.
  EXPECT_EQ(health.data_type.type_definition, nullptr);
  ASSERT_EQ(health.fields.size(), 3u);
  EXPECT_EQ(health.fields[2].Str(), "'list<fixed32> regen = 3'");
  EXPECT_EQ(health.fields[2].array_size, 2u);
  EXPECT_EQ(health.fields[2].owner_component, &health);
}

TEST(BundleLoad, LookUpsFindOnlyExactNames) {
  BundleBuilder b;
  BuildGame(b);
  auto loaded = Load(b);
  ASSERT_TRUE(loaded.ok()) << loaded.message();
  const Bundle& bundle = loaded.value();
  EXPECT_TRUE(bundle.FindTypeByQualifiedName("game.Stats.Inner"));
  // A nested type is found only with its enclosing type in the name.
  EXPECT_FALSE(bundle.FindTypeByQualifiedName("game.Inner"));
  EXPECT_FALSE(bundle.FindTypeByQualifiedName("game.common.Color"));  // an enum
  // Differs from game.Position in the case of one letter.
  EXPECT_FALSE(bundle.FindComponentByQualifiedName("game.position"));
  EXPECT_FALSE(bundle.FindComponentById(1002));
  EXPECT_EQ(bundle.component_count(), 2u);
}

TEST(BundleLoad, EmptyBundleMessageLoadsWithNothingInIt) {
  // The buffer is not empty, so it gets past the refusal of empty input, yet it holds no file.
  const std::uint8_t unknown_field[] = {0x10, 0x01};  // field 2: ignored
  auto loaded = Bundle::LoadFromBuffer(unknown_field);
  ASSERT_TRUE(loaded.ok()) << loaded.message();
  EXPECT_FALSE(loaded->FindComponentById(0));
  EXPECT_TRUE(loaded->Files().empty());
}

TEST(BundleLoad, BufferAndPathFailures) {
  EXPECT_EQ(Bundle::LoadFromBuffer({}).message(),
            "could not load schema bundle as the byte buffer provided was empty");
  // The second byte announces 5 bytes of content, but only one follows.
  const std::uint8_t truncated[] = {0x0a, 0x05, 0x0a};
  EXPECT_FALSE(Bundle::LoadFromBuffer(truncated).ok());

  BundleBuilder b;
  Pbio_Object* good = b.File("a.schema", "a");
  // Id 100 is the lowest a user component may have, so this file adds no error of its own.
  Component(good, "a.C", "C", 100);
  // Field 1 of the bundle holds its files. Each of the two bare ones must give its own line,
  // although the texts are equal.
  Pbio_AddNewObject(b.bundle(), 1);  // no canonical path
  Pbio_AddNewObject(b.bundle(), 1);
  EXPECT_EQ(ErrorOf(b),
            ":0:0: error: schema bundle contains a file with no canonical path.\n"
            ":0:0: error: schema bundle contains a file with no canonical path.");
}

TEST(BundleLoad, NulBytesInNamesDoNotCutTheErrorShort) {
  BundleBuilder b;
  // The explicit length of 3 keeps the NUL inside the view; built from the bare literal, the path
  // would end after "a".
  Type(b.File(std::string_view("a\0b", 3), "pkg"), "pkg.Wrong", "T");
  // The NUL is expected as two characters, a backslash and a 0, so the rest of the text survives
  // as a C string.
  EXPECT_EQ(ErrorOf(b),
            "a\\0b:3:1: error: qualified name 'pkg.Wrong' in definition does not match expected "
            "'pkg.T'.");
}

TEST(BundleLoad, SecondCopyOfAFailedPathReportsTheAbort) {
  BundleBuilder b;
  Pbio_Object* first = b.File("a.schema", "a");
  Component(first, "a.C", "C", 7);
  b.File("a.schema", "a");  // ignored: the first copy counts
  // The first copy gives the id error, since 7 is below 100. The second copy does not repeat it
  // and adds only the abort line at position 0:0.
  EXPECT_EQ(ErrorOf(b),
            "a.schema:5:1: error: Invalid component ID for 'component C'. User-defined component "
            "IDs must be between 100 and 18999, or 20000 and 536870911, inclusive.\n"
            "a.schema:0:0: error: Analysis aborted due to preceding errors.");
}

TEST(SchemaBundleHandle, LoadGetErrorDestroy) {
  BundleBuilder b;
  BuildGame(b);
  const std::vector<std::uint8_t> bytes = b.Bytes();
  worker::c::Schema_Bundle* loaded =
      worker::c::Schema_Bundle_Load(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(worker::c::Schema_Bundle_GetError(loaded), nullptr);
  EXPECT_TRUE(loaded->bundle()->FindComponentById(1001));
  worker::c::Schema_Bundle_Destroy(loaded);

  // A failed load still gives a handle, which carries the error text and has to be destroyed like
  // any other.
  worker::c::Schema_Bundle* empty = worker::c::Schema_Bundle_Load(nullptr, 0);
  EXPECT_STREQ(worker::c::Schema_Bundle_GetError(empty),
               "could not load schema bundle as the byte buffer provided was empty");
  worker::c::Schema_Bundle_Destroy(empty);
  worker::c::Schema_Bundle_Destroy(nullptr);
}

// The type of the damaged-bundle cases: t.T {int32 a = 1; int32 b = 2;}.
void BuildTwoFieldType(const BundleBuilder& b) {
  // The next test counts on this bundle being 77 bytes long with a certain tag at byte 58, so a
  // changed name, id or type here moves both numbers.
  Pbio_Object* type = Type(b.File("t.schema", "t"), "t.T", "T");
  TypeField(type, "a", 1, Ty::P("int32"));
  TypeField(type, "b", 2, Ty::P("int32"));
}

// One wrong bit in the tag of the type's second field record (wire type 6
// for 2) ended the type's parse there: it loaded with field a alone.
TEST(BundleLoad, RefusesATypeWhoseRecordIsCutShortByABadTag) {
  BundleBuilder b;
  BuildTwoFieldType(b);
  std::vector<std::uint8_t> bytes = b.Bytes();
  ASSERT_EQ(bytes.size(), 77u);
  // Guards the fixed offset: 0x32 is 6 * 8 + 2, field 6 with wire type 2. Writing 0x36 keeps the
  // field number and turns the wire type into 6.
  ASSERT_EQ(bytes[58], 0x32);
  bytes[58] = 0x36;
  auto loaded = Bundle::LoadFromBuffer(bytes);
  ASSERT_FALSE(loaded.ok());
  const std::string want =
      "schema bundle holds a malformed record at schema_files[0] 't.schema' > types[0] 't.T': "
      "encountered invalid wire type while reading object";
  EXPECT_EQ(std::string(loaded.message()), want);

  // The exported functions must pass on the same text unchanged.
  worker::c::Schema_Bundle* handle =
      worker::c::Schema_Bundle_Load(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  ASSERT_NE(handle, nullptr);
  EXPECT_STREQ(worker::c::Schema_Bundle_GetError(handle), want.c_str());
  worker::c::Schema_Bundle_Destroy(handle);
}

// A malformed record anywhere in the format refuses the bundle, also where
// the loader reads nothing (a field array's later elements) and deep in a
// value literal; the text names the record's path.
TEST(BundleLoad, RefusesAMalformedRecordAnywhereAndNamesItsPath) {
  static const std::uint8_t kBadTag[] = {0x0e, 0x00};  // field 1, wire type 6
  struct Case {
    const char* name;
    // Builds the bundle and returns the object and field that get the
    // malformed record.
    std::pair<Pbio_Object*, std::uint32_t> (*build)(const BundleBuilder&);
    // Holds the path alone; the loop adds the common start and the reason.
    const char* path;
  };
  const Case cases[] = {
      {"source reference of a type",
       [](const BundleBuilder& b) {
         BuildTwoFieldType(b);
         Pbio_Object* type = Pbio_IndexObject(Pbio_IndexObject(b.bundle(), 1, 0), 5, 0);
         // With the field cleared first, the malformed record is the sole source reference, hence
         // index 0 in the path.
         Pbio_ClearField(type, 1);
         return std::pair(type, 1u);
       },
       "schema_files[0] 't.schema' > types[0] 't.T' > source_reference[0]"},
      {"annotation of a field array's second element",
       [](const BundleBuilder& b) {
         Pbio_Object* type = Type(b.File("t.schema", "t"), "t.T", "T");
         FieldArray(TypeField(type, "slot", 1, Ty::P("int32")), "slot", 2);
         // The second element is a field record of its own under the same name, so the path counts
         // it as fields[1].
         Pbio_Object* second = TypeField(type, "slot", 2, Ty::P("int32"));
         FieldArray(second, "slot", 2);
         return std::pair(second, 2u);
       },
       "schema_files[0] 't.schema' > types[0] 't.T' > fields[1] 'slot' > annotations[0]"},
      {"list element in an annotation's value",
       [](const BundleBuilder& b) {
         Pbio_Object* type = Type(b.File("t.schema", "t"), "t.T", "T");
         Pbio_Object* annotation = Pbio_AddNewObject(type, 2);
         Pbio_Object* literal = Pbio_AddNewObject(annotation, 2);
         Text(literal, 1, "t.T");
         Pbio_Object* field = Pbio_AddNewObject(literal, 2);
         Text(field, 2, "items");
         // Field 3 of the literal's field is its value and 15 the value's list; the malformed
         // record then becomes the first entry of the list's field 1.
         Pbio_Object* list = Pbio_AddNewObject(Pbio_AddNewObject(field, 3), 15);
         return std::pair(list, 1u);
       },
       "schema_files[0] 't.schema' > types[0] 't.T' > annotations[0] > type_value[0] 't.T' > "
       "fields[0] 'items' > value[0] > list_value[0] > values[0]"},
  };
  for (const Case& c : cases) {
    BundleBuilder b;
    auto [object, field] = c.build(b);
    // Added as a bytes field, the bad tag sits behind a correct length, so the enclosing records
    // still parse and only the innermost one fails.
    Pbio_AddBytes(object, field, kBadTag, sizeof(kBadTag));
    EXPECT_EQ(ErrorOf(b), std::string("schema bundle holds a malformed record at ") + c.path +
                              ": encountered invalid wire type while reading object")
        << c.name;
  }
}

}  // namespace
}  // namespace quendalith::schema
