/*
 * Runs the loader on bundles built in memory and compares the resulting trees, or the exact error
 * texts, with what is expected. A test fills a BundleBuilder, Parsed turns it into bytes and
 * parses them into a root of its own, and Load calls LoadFile on the result. The numbers given to
 * the Pbio calls are field numbers of the bundle's messages, used to build entries by hand. All
 * problems come back in one text, so comparing the whole message also shows that no further error
 * was raised.
 */
#include "schema/ast_loader.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "schema/testing/bundle.h"

namespace quendalith::schema {
namespace {

using namespace bundle_testing;
namespace format = pbio_temporary::quendalith::schema_bundle;

// The builder's bytes parsed again, as a load parses them.
class Parsed {
 public:
  // Keeps its own copy of the bytes, so the builder is not needed once this returns. The loader
  // comes last because it reads through the parsed root.
  explicit Parsed(const BundleBuilder& builder)
      : bytes_(builder.Bytes()), root_(pbio_lib::detail::CreateRoot()) {
    pbio_lib::PbioProtoBase base(Pbio_GetRootObject(root_.get()));
    // The ASSERT macros cannot be used in a constructor, so a failed parse is recorded as a test
    // failure and construction goes on.
    EXPECT_TRUE(base.MergeFrom(pbio_lib::ByteSpan(bytes_.data(), bytes_.size())).ok());
    loader_.emplace(format::SchemaBundle(base.GetPbioObject()));
  }
  Result<LoadedFile, AstLoaderErrorCode> Load(const char* path) const {
    return loader_->LoadFile(path);
  }

 private:
  // The order of these members matters. They are destroyed in reverse, so the loader goes first,
  // then the root and then the bytes, both of which must outlive the loader.
  std::vector<std::uint8_t> bytes_;
  std::unique_ptr<Pbio_Root, pbio_lib::detail::RootDeleter> root_;
  // Optional because it can be built only after the parse in the constructor's body.
  std::optional<SchemaBundleAstLoader> loader_;
};

// One file with a nested type, a nested and a top-level enum and a component, checked member by
// member.
TEST(AstLoader, RebuildsNestingFromFlatLists) {
  BundleBuilder b;
  Pbio_Object* file = b.File("f.schema", "pkg");
  Import(file, "other.schema", 2);
  // B is listed ahead of the type around it, so the loader has to create A's node before A's own
  // entry is read.
  TypeField(Type(file, "pkg.A.B", "B", "pkg.A", 7), "x", 1, Ty::P("int32"));
  Type(file, "pkg.A", "A", "", 3);
  // 4000000000 is above 2147483647, the largest int32, so a signed step on the way would change
  // it.
  Enum(file, "pkg.A.E", "E", {{"ZERO", 0}, {"BIG", 4000000000u}}, "pkg.A");
  Enum(file, "pkg.Top", "Top", {{"ONE", 1}});
  // 4294967295 is the largest uint32, which checks the full range of a component id.
  Pbio_Object* c = Component(file, "pkg.C", "C", 4294967295u, "pkg.A");
  Event(c, "ev", "pkg.A", 3);
  Command(c, "cmd", "pkg.A", "pkg.A.B", 9);
  Parsed parsed(b);
  auto loaded = parsed.Load("f.schema");
  ASSERT_TRUE(loaded.ok()) << loaded.message();
  const RawSchemaFile& raw = loaded->first;
  EXPECT_EQ(loaded->second, "f.schema");
  // The file as a whole has no line of its own, so its position prints as 0:0.
  EXPECT_EQ(raw.SourceStr(), "f.schema:0:0");
  ASSERT_EQ(raw.packages.size(), 1u);
  EXPECT_EQ(raw.packages[0].name, "pkg");
  EXPECT_EQ(raw.imports[0].path, "other.schema");
  EXPECT_EQ(raw.imports[0].SourceStr(), "f.schema:2:1");
  ASSERT_EQ(raw.types.size(), 1u);  // A, created when B resolved it
  const RawTypeDefinition& a = *raw.types[0];
  EXPECT_EQ(a.name, "A");
  EXPECT_EQ(a.line, 3u);
  ASSERT_EQ(a.types.size(), 1u);
  EXPECT_EQ(a.types[0]->name, "B");
  EXPECT_EQ(a.types[0]->fields[0].type.name, "int32");
  ASSERT_EQ(a.enums.size(), 1u);
  EXPECT_EQ(a.enums[0]->values[1].value, 4000000000u);
  // Holds Top alone, since E went to the enums of its outer type A.
  ASSERT_EQ(raw.enums.size(), 1u);
  ASSERT_EQ(raw.components.size(), 1u);
  const RawComponentDefinition& component = raw.components[0];
  EXPECT_EQ(component.ids[0].id, 4294967295u);
  ASSERT_EQ(component.data.size(), 1u);
  EXPECT_EQ(component.data[0].type.name, "pkg.A");
  EXPECT_EQ(component.events[0].event_index, 3u);
  EXPECT_EQ(component.events[0].type.name, "pkg.A");
  EXPECT_EQ(component.commands[0].response_type.name, "pkg.A.B");
  EXPECT_EQ(component.commands[0].command_index, 9u);
}

// Three elements of one array must come out as a single field, by the same rule in a type and in a
// component.
TEST(AstLoader, FieldArrayElementsBecomeOneFieldInTypesAndComponents) {
  BundleBuilder b;
  Pbio_Object* file = b.File("f.schema", "pkg");
  Pbio_Object* t = Type(file, "pkg.T", "T");
  Pbio_Object* c = Component(file, "pkg.C", "C", 100);
  for (std::uint32_t i = 0; i < 3; ++i) {
    // The type and the component use the same array name, which also shows that names seen in one
    // do not hide fields of the other.
    FieldArray(TypeField(t, "arr_" + std::to_string(i), 20 + i, Ty::P("int32")), "arr", 3);
    FieldArray(ComponentField(c, "arr_" + std::to_string(i), 20 + i, Ty::P("int32")), "arr", 3);
  }
  Parsed parsed(b);
  auto loaded = parsed.Load("f.schema");
  ASSERT_TRUE(loaded.ok()) << loaded.message();
  for (const qsl::vector<RawFieldDefinition>* fields :
       {&loaded->first.types[0]->fields, &loaded->first.components[0].fields}) {
    ASSERT_EQ(fields->size(), 1u);
    EXPECT_EQ((*fields)[0].name, "arr");
    EXPECT_EQ((*fields)[0].array_size, 3u);
    // The ids run from 20 to 22, and the field keeps that of the first element.
    EXPECT_EQ((*fields)[0].field_id, 20u);
  }
}

// One annotation holds eight fields, each with another kind of value or edge case, so that a
// single load covers the conversions.
TEST(AstLoader, ValueLiteralConversions) {
  BundleBuilder b;
  Pbio_Object* file = b.File("f.schema", "pkg");
  Pbio_Object* literal = Annotate(Type(file, "pkg.T", "T"), "pkg.T");
  Pbio_AddInt32(FieldValue(literal, "a"), 5, -5);
  // The magnitude of the smallest int64 is 9223372036854775808, one more than the largest int64.
  Pbio_AddInt64(FieldValue(literal, "b"), 6, INT64_MIN);
  Pbio_Object* option = Pbio_AddNewObject(FieldValue(literal, "c"), 14);
  Pbio_Object* inner = Pbio_AddNewObject(option, 1);
  // Gives the inner value a position of its own, which the loaded value must take over from the
  // option.
  Pos(inner, 12, 4);
  Pbio_AddBool(inner, 2, 1);
  // An option with nothing inside, expected as the identifier '_'.
  Pbio_AddNewObject(FieldValue(literal, "d"), 14);
  Pbio_AddDouble(FieldValue(literal, "f"), 8, -2.5);
  Pbio_Object* e = Pbio_AddNewObject(FieldValue(literal, "g"), 12);
  Text(e, 1, "Color");
  Text(e, 2, "RED");
  // An entity id of -1 must come back as the largest uint64 without a sign, unlike the int64 in
  // field b.
  Pbio_AddInt64(FieldValue(literal, "h"), 11, -1);
  Pbio_Object* list = Pbio_AddNewObject(FieldValue(literal, "i"), 15);
  // The list mixes a number and a string, which the loader accepts because it does not compare the
  // kinds of elements.
  Pbio_AddUint32(Pbio_AddNewObject(list, 1), 3, 4);
  Text(Pbio_AddNewObject(list, 1), 9, "s");
  Parsed parsed(b);
  auto loaded = parsed.Load("f.schema");
  ASSERT_TRUE(loaded.ok()) << loaded.message();
  const RawTypeLiteral& raw = loaded->first.types[0]->annotations.at(0).type_literal;
  EXPECT_EQ(raw.type_name.name, "pkg.T");
  ASSERT_EQ(raw.fields.size(), 8u);
  // Indexes follow the order in which the fields were added: a, b, c, d, f, g, h and i are 0 to 7.
  auto value = [&](std::size_t i) -> const RawValueLiteral& { return raw.fields[i].value; };
  EXPECT_TRUE(value(0).negative);
  EXPECT_EQ(value(0).int_value, 5u);
  EXPECT_EQ(value(1).int_value, 9223372036854775808u);
  EXPECT_EQ(value(2).identifier, "true");
  EXPECT_EQ(value(2).SourceStr(), "f.schema:12:4");
  EXPECT_EQ(value(3).identifier, "_");
  EXPECT_TRUE(value(4).negative);
  EXPECT_EQ(value(4).double_value, 2.5);
  EXPECT_EQ(value(5).identifier, "Color.RED");
  EXPECT_FALSE(value(6).negative);
  EXPECT_EQ(value(6).int_value, 18446744073709551615u);
  ASSERT_TRUE(value(7).list_value);
  EXPECT_EQ((*value(7).list_value)[0].int_value, 4u);
  EXPECT_EQ(std::get<qsl::string>((*value(7).list_value)[1].string_value), "s");
}

// The two files differ in their package, which tells which of them was loaded.
TEST(AstLoader, DuplicatePathsAndMissingFiles) {
  BundleBuilder b;
  Type(b.File("f.schema", "first"), "first.T", "T");
  b.File("f.schema", "second");
  Parsed parsed(b);
  auto loaded = parsed.Load("f.schema");
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->first.packages[0].name, "first");
  auto missing = parsed.Load("nope.schema");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, AstLoaderErrorCode::kFileNotFound);
  // There is no entry to take a position from, so the text gives the requested path with 0:0.
  EXPECT_EQ(missing.message(), "nope.schema:0:0: error: file not contained within schema bundle.");
}

// Each consistency problem of a bundle file, alone in an otherwise good file.
TEST(AstLoader, EveryConsistencyErrorText) {
  // build adds the faulty entry to an empty file of package pkg; want is the whole message, with a
  // line for each error.
  struct Case {
    const char* name;
    std::function<void(Pbio_Object* file)> build;
    const char* want;
  };
  // Where a case sets no position, the expected text shows the builder's defaults: 3:1 for a type,
  // 4:1 for an enum, 5:1 for a component, 6:3 for a field and 9:9 for a value.
  const Case cases[] = {
      {"qualified name", [](Pbio_Object* f) { Type(f, "pkg.Wrong", "T"); },
       "f.schema:3:1: error: qualified name 'pkg.Wrong' in definition does not match expected "
       "'pkg.T'."},
      {"component qualified name", [](Pbio_Object* f) { Component(f, "other.C", "C", 100); },
       "f.schema:5:1: error: qualified name 'other.C' in definition does not match expected "
       "'pkg.C'."},
      {"cycle",
       [](Pbio_Object* f) {
         Type(f, "pkg.B.A", "A", "pkg.B.A.B", 3);
         Type(f, "pkg.B.A.B", "B", "pkg.B.A", 4);
         Type(f, "pkg.B.A.B.C", "C", "pkg.B.A.B", 5);
         Type(f, "pkg.B.A.B.C.D", "D", "pkg.B.A.B.C", 6);
       },
       "f.schema:3:1: error: Cycle detected when resolving outer type 'pkg.B.A'.\n"
       "f.schema:4:1: error: Cycle detected when resolving outer type 'pkg.B.A.B'.\n"
       "f.schema:5:1: error: Cycle detected when resolving outer type 'pkg.B.A.B'.\n"
       "f.schema:6:1: error: Cycle detected when resolving outer type 'pkg.B.A.B'."},
      {"unknown outer of enum",
       [](Pbio_Object* f) { Enum(f, "pkg.Nope.E", "E", {{"A", 0}}, "pkg.Nope"); },
       "f.schema:4:1: error: Unknown type 'pkg.Nope'."},
      {"no type",
       [](Pbio_Object* f) {
         // Added by hand because a field from TypeField comes with a type.
         Pbio_Object* field = Pbio_AddNewObject(Type(f, "pkg.T", "T"), 6);
         Pos(field, 6, 3);
         Text(field, 3, "x");
       },
       "f.schema:6:3: error: field definition 'x' has no type."},
      {"two types",
       [](Pbio_Object* f) {
         Pbio_Object* field = TypeField(Type(f, "pkg.T", "T"), "x", 1, Ty::P("int32"));
         // Adds a complete list type beside the singular one, so the count of kinds is the only
         // thing wrong.
         Reference(Pbio_AddNewObject(Pbio_AddNewObject(field, 8), 1), Ty::P("int32"));
       },
       "f.schema:6:3: error: field definition 'x' has more than one type."},
      {"singular without type",
       [](Pbio_Object* f) {
         Pbio_Object* field = TypeField(Type(f, "pkg.T", "T"), "x", 1, Ty::P("int32"));
         // Swaps the singular type for an empty one: the kind is still present, so the error is
         // about its missing type and not about a field without a type.
         Pbio_ClearField(field, 6);
         Pbio_AddNewObject(field, 6);
       },
       "f.schema:6:3: error: singular type in field definition 'x' missing type."},
      {"option without inner",
       [](Pbio_Object* f) {
         Pbio_Object* field = TypeField(Type(f, "pkg.T", "T"), "x", 1, Ty::P("int32"),
                                        FieldKind::kOption);
         Pbio_ClearField(field, 7);
         Pbio_AddNewObject(field, 7);
       },
       "f.schema:6:3: error: option type in field definition 'x' missing inner type."},
      {"list without inner",
       [](Pbio_Object* f) {
         Pbio_Object* field = TypeField(Type(f, "pkg.T", "T"), "x", 1, Ty::P("int32"),
                                        FieldKind::kList);
         Pbio_ClearField(field, 8);
         Pbio_AddNewObject(field, 8);
       },
       "f.schema:6:3: error: list type in field definition 'x' missing inner type."},
      {"map without key and value",
       [](Pbio_Object* f) {
         Pbio_Object* field = Pbio_AddNewObject(Type(f, "pkg.T", "T"), 6);
         Pos(field, 6, 3);
         Text(field, 3, "m");
         // An empty map type lacks both parts, and each is reported.
         Pbio_AddNewObject(field, 9);
       },
       "f.schema:6:3: error: map type in field definition 'm' missing key type.\n"
       "f.schema:6:3: error: map type in field definition 'm' missing value type."},
      {"empty reference",
       [](Pbio_Object* f) { TypeField(Type(f, "pkg.T", "T"), "x", 1, Ty{}); },
       "f.schema:6:3: error: type reference doesn't refer to any type."},
      {"two references",
       [](Pbio_Object* f) {
         Pbio_Object* field = TypeField(Type(f, "pkg.T", "T"), "x", 1, Ty::P("int32"));
         // Adds a type name to the reference that already holds a primitive, so two entries are
         // set at once.
         Text(Pbio_GetObject(Pbio_GetObject(field, 6), 1), 3, "pkg.T");
       },
       "f.schema:6:3: error: type reference has more than one entry."},
      {"annotation without value",
       [](Pbio_Object* f) {
         Pbio_Object* annotation = Pbio_AddNewObject(Type(f, "pkg.T", "T"), 2);
         Pos(annotation, 8, 2);
       },
       "f.schema:8:2: error: annotation does not have a type value."},
      {"field value without value",
       [](Pbio_Object* f) {
         Pbio_Object* literal = Annotate(Type(f, "pkg.T", "T"), "pkg.T");
         Pbio_Object* field = Pbio_AddNewObject(literal, 2);
         Pos(field, 9, 5);
         // The error text quotes this name, and its position is that of the field because there is
         // no value to point at.
         Text(field, 2, "x");
       },
       "f.schema:9:5: error: field 'x' has no value in annotation."},
      {"value without member",
       [](Pbio_Object* f) { FieldValue(Annotate(Type(f, "pkg.T", "T"), "pkg.T"), "x"); },
       "f.schema:9:9: error: annotation has no value set in value object."},
      {"map entry without key or value",
       [](Pbio_Object* f) {
         Pbio_Object* map =
             Pbio_AddNewObject(FieldValue(Annotate(Type(f, "pkg.T", "T"), "pkg.T"), "m"), 16);
         // A pair with neither key nor value. Both errors carry the position of the value around
         // the map.
         Pbio_AddNewObject(map, 1);
       },
       "f.schema:9:9: error: map value missing key in annotation.\n"
       "f.schema:9:9: error: map value missing value in annotation."},
  };
  for (const Case& c : cases) {
    // A fresh bundle for each case keeps the error of one out of the message of the next.
    BundleBuilder b;
    c.build(b.File("f.schema", "pkg"));
    Parsed parsed(b);
    auto loaded = parsed.Load("f.schema");
    // A failed ASSERT ends the whole test, so the name of the case is printed to show where it
    // stopped.
    ASSERT_FALSE(loaded.ok()) << c.name;
    EXPECT_EQ(loaded.message(), c.want) << c.name;
  }
}

TEST(AstLoader, PrimitiveZeroNamesNothingWithoutError) {
  BundleBuilder b;
  Pbio_Object* field = TypeField(Type(b.File("f.schema", "pkg"), "pkg.T", "T"), "x", 1, Ty{});
  // Sets the primitive explicitly to 0. The member is then present, so the reference counts as
  // naming one thing, unlike the empty reference among the error cases, and the field gets an
  // empty type name.
  Pbio_AddInt32(Pbio_GetObject(Pbio_GetObject(field, 6), 1), 1, 0);
  Parsed parsed(b);
  auto loaded = parsed.Load("f.schema");
  ASSERT_TRUE(loaded.ok()) << loaded.message();
  EXPECT_EQ(loaded->first.types[0]->fields[0].type.name, "");
}

// Checks both uses of the limit in one file: types nested in types, and lists nested in an
// annotation value.
TEST(AstLoader, NestingDepthIsBounded) {
  BundleBuilder b;
  Pbio_Object* file = b.File("f.schema", "pkg");
  std::string outer;
  std::string name = "pkg";
  // Builds a chain of 102 types. Those at depth 1 to 100 load without an error, and the two beyond
  // the limit are reported. The depth also serves as the line number, so the expected text shows
  // which types failed.
  for (std::uint32_t depth = 1; depth <= kMaxNestingDepth + 2; ++depth) {
    outer = name;
    name += ".T" + std::to_string(depth);
    Type(file, name, "T" + std::to_string(depth), depth == 1 ? "" : outer, depth);
  }
  // Lists in lists, deeper than the object model writes: encoded by hand,
  // each level a Value whose field 15 holds a ListValue of one Value.
  std::string inner = "\x10\x01";  // bool_value: true
  // Writes one length-delimited field: a tag byte, the length as a varint and then the content.
  // The length goes out seven bits at a time, lowest first, with the high bit set while more
  // follow; 300 becomes the bytes ac 02.
  auto wrap = [](std::uint8_t tag, const std::string& content) {
    std::string out(1, static_cast<char>(tag));
    std::size_t n = content.size();
    // Runs at least once, so that empty content still gets its length byte.
    do {
      out += static_cast<char>((n & 0x7f) | (n > 0x7f ? 0x80 : 0));
      n >>= 7;
    } while (n != 0);
    return out + content;
  };
  for (std::uint32_t depth = 0; depth <= kMaxNestingDepth + 5; ++depth) {
    // A tag is the field number times 8 plus 2 for a length-delimited field, so 0x7a is field 15
    // and 0x0a is field 1. The loop adds 106 levels, more than enough to pass the limit of 100.
    inner = wrap(0x7a, wrap(0x0a, inner));
  }
  const std::string list = wrap(0x0a, inner);
  Pbio_Object* value = FieldValue(Annotate(Type(file, "pkg.V", "V"), "pkg.V"), "x");
  // Strings and messages have the same length-delimited form, so the encoded list can be stored as
  // text and is read as a ListValue when Parsed parses the bytes.
  Text(value, 15, list);
  Parsed parsed(b);
  auto loaded = parsed.Load("f.schema");
  ASSERT_FALSE(loaded.ok());
  // The type errors come first because pkg.V is the last type listed. The deep value gives a
  // single error, as loading stops at depth 101, and its position is 0:0 because the values
  // encoded by hand carry no source reference.
  EXPECT_EQ(loaded.message(),
            "f.schema:101:1: error: Type 'pkg.T1.T2.T3.T4.T5.T6.T7.T8.T9.T10.T11.T12.T13.T14.T15."
            "T16.T17.T18.T19.T20.T21.T22.T23.T24.T25.T26.T27.T28.T29.T30.T31.T32.T33.T34.T35.T36."
            "T37.T38.T39.T40.T41.T42.T43.T44.T45.T46.T47.T48.T49.T50.T51.T52.T53.T54.T55.T56.T57."
            "T58.T59.T60.T61.T62.T63.T64.T65.T66.T67.T68.T69.T70.T71.T72.T73.T74.T75.T76.T77.T78."
            "T79.T80.T81.T82.T83.T84.T85.T86.T87.T88.T89.T90.T91.T92.T93.T94.T95.T96.T97.T98.T99."
            "T100.T101' is nested deeper than the maximum of 100 levels.\n"
            "f.schema:102:1: error: Type 'pkg.T1.T2.T3.T4.T5.T6.T7.T8.T9.T10.T11.T12.T13.T14.T15."
            "T16.T17.T18.T19.T20.T21.T22.T23.T24.T25.T26.T27.T28.T29.T30.T31.T32.T33.T34.T35.T36."
            "T37.T38.T39.T40.T41.T42.T43.T44.T45.T46.T47.T48.T49.T50.T51.T52.T53.T54.T55.T56.T57."
            "T58.T59.T60.T61.T62.T63.T64.T65.T66.T67.T68.T69.T70.T71.T72.T73.T74.T75.T76.T77.T78."
            "T79.T80.T81.T82.T83.T84.T85.T86.T87.T88.T89.T90.T91.T92.T93.T94.T95.T96.T97.T98.T99."
            "T100.T101.T102' is nested deeper than the maximum of 100 levels.\n"
            "f.schema:0:0: error: annotation value is nested deeper than the maximum of 100 "
            "levels.");
}

}  // namespace
}  // namespace quendalith::schema
