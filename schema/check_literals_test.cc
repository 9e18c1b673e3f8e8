// Annotation values through whole bundle loads: a type pkg.T with one field
// a = 1 of the case's type carries an annotation of its own type setting a.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "schema/bundle.h"
#include "schema/testing/bundle.h"
#include "schema/check_annotations.h"

namespace quendalith::schema {
namespace {

using namespace bundle_testing;
using Setter = std::function<void(Pbio_Object* value)>;

// Schema fills this in through a reference, so the literal pointer stays paired with the builder
// whose file it was created under. Until Schema runs the pointer is null, and setters must not be
// applied to it.
struct Built {
  BundleBuilder builder;
  Pbio_Object* literal = nullptr;  // the annotation's type value
};

// pkg.E {ZERO = 0; ONE = 1}, pkg.U {} and pkg.T {a = 1 of the given type}.
void Schema(Built& built, const Ty& type, FieldKind kind, const Ty& key = {}) {
  Pbio_Object* f = built.builder.File("f.schema", "pkg");
  // The two values give the enum cases their numbers: 1 resolves to ONE, while 5 matches nothing
  // and is reported as unknown.
  Enum(f, "pkg.E", "E", {{"ZERO", 0}, {"ONE", 1}});
  // With no fields, a literal that just names pkg.U is already complete, which is why the "type
  // literal" case can load without setting any value.
  Type(f, "pkg.U", "U");
  Pbio_Object* t = Type(f, "pkg.T", "T");
  TypeField(t, "a", 1, type, kind, key);
  // The type annotates itself, so one definition supplies both the field under test and the
  // literal that sets it. The name "a" given above must match the one passed to FieldValue later.
  built.literal = Annotate(t, "pkg.T");
}


void Int(Pbio_Object* v, std::int64_t x) { Pbio_AddInt64(v, 6, x); }
// Captures its argument by value, as the setters below do, because the case table stores the
// setter and runs it once the value object exists.
Setter I(std::int64_t x) { return [x](Pbio_Object* v) { Int(v, x); }; }
// Needed for magnitudes an int64 argument cannot hold, such as 9223372036854775808, one past the
// int64 maximum.
Setter U64(std::uint64_t x) { return [x](Pbio_Object* v) { Pbio_AddUint64(v, 4, x); }; }
// Writes a double even when the target field is a float, so range and denormal checks happen when
// the loader narrows it: 1e39 is above the float maximum of about 3.4e38, and 1e-40 is below the
// smallest normal float of about 1.2e-38.
Setter D(double x) { return [x](Pbio_Object* v) { Pbio_AddDouble(v, 8, x); }; }
Setter S(std::string x) { return [x](Pbio_Object* v) { Text(v, 9, x); }; }
// The value is fixed at true because the case using it depends on the kind of literal, not on its
// content.
Setter B() { return [](Pbio_Object* v) { Pbio_AddBool(v, 2, 1); }; }
// Carries a dotted identifier as two texts, the part before the last name and the name itself. The
// same form can name a type: ("pkg", "U") is accepted for a field of type pkg.U.
Setter EnumValue(std::string e, std::string value) {
  return [e, value](Pbio_Object* v) {
    Pbio_Object* ev = Pbio_AddNewObject(v, 12);
    Text(ev, 1, e);
    Text(ev, 2, value);
  };
}
// The presence of the object alone says "empty option". An option that holds something is written
// as the plain value, as in I(5) for an option<int32>.
Setter EmptyOption() { return [](Pbio_Object* v) { Pbio_AddNewObject(v, 14); }; }
// Elements are setters themselves, so literals nest: List({List({I(1)})}) builds a list within a
// list.
Setter List(std::vector<Setter> elements) {
  return [elements](Pbio_Object* v) {
    // Created before the loop so that an empty vector would still produce a list literal and not a
    // value with nothing set.
    Pbio_Object* list = Pbio_AddNewObject(v, 15);
    for (const Setter& element : elements) element(Pbio_AddNewObject(list, 1));
  };
}
// Each pair becomes its own object with the key under 1 and the value under 2. Map({}) still adds
// the outer object, which the "map for list" case relies on.
Setter Map(std::vector<std::pair<Setter, Setter>> pairs) {
  return [pairs](Pbio_Object* v) {
    Pbio_Object* map = Pbio_AddNewObject(v, 16);
    for (const auto& [key, value] : pairs) {
      Pbio_Object* pair = Pbio_AddNewObject(map, 1);
      key(Pbio_AddNewObject(pair, 1));
      value(Pbio_AddNewObject(pair, 2));
    }
  };
}
// Names a type and gives no field values, so it passes the literal's own check for pkg.U but fails
// for pkg.T with "Expected 1 fields, given only 0".
Setter TypeValue(std::string type) {
  return [type](Pbio_Object* v) { Text(Pbio_AddNewObject(v, 13), 1, type); };
}

struct LiteralCase {
  const char* name;
  Ty type;
  FieldKind kind;
  Setter value;
  // Compared with the whole load result, so a case that yields two errors spells out the location
  // of the second one inside this text.
  const char* want;  // the message at `where`, or "loaded"
  Ty key = {};
  // The location of the field's value. List elements and map entries override it with 0:0, since
  // the setters create those objects without writing any position.
  const char* where = "f.schema:9:9";
};

// The table also pins how errors accumulate. A list stops at its first bad element, so {1, "x",
// "y"} gives one message, while a map entry reports its key and its value separately. A literal of
// the wrong type first reports its own faults, then the mismatch with the field.
TEST(CheckLiterals, ValuesAgainstFieldTypes) {
  // Integer cases sit on the limits: -2147483648 fits int32 and 2147483648 does not, and
  // 4294967296 is one past the largest 32-bit unsigned value. 1e-50 loads for a float because it
  // rounds to zero, whereas 1e-40 would leave a denormal.
  const LiteralCase cases[] = {
      {"int32 smallest", Ty::P("int32"), FieldKind::kSingular, I(-2147483648LL), "loaded"},
      {"int32 too big", Ty::P("int32"), FieldKind::kSingular, I(2147483648LL),
       "Given value not representable for int32 for field a in pkg.T."},
      {"int64 smallest", Ty::P("sint64"), FieldKind::kSingular, I(INT64_MIN), "loaded"},
      {"int64 too big", Ty::P("int64"), FieldKind::kSingular, U64(9223372036854775808u),
       "Given value not representable for int64 for field a in pkg.T."},
      {"uint32 negative", Ty::P("uint32"), FieldKind::kSingular, I(-1),
       "Negative integer literal value given for uint32 for field a in pkg.T."},
      {"uint32 too big", Ty::P("fixed32"), FieldKind::kSingular, U64(4294967296u),
       "Given value not representable for fixed32 for field a in pkg.T."},
      {"uint64 negative", Ty::P("uint64"), FieldKind::kSingular, I(-5),
       "Negative integer literal value given for uint64 for field a in pkg.T."},
      {"entity id", Ty::P("EntityId"), FieldKind::kSingular, I(-7), "loaded"},
      {"float denormal", Ty::P("float"), FieldKind::kSingular, D(1e-40),
       "Denormal values are not accepted for float for field a in pkg.T."},
      {"float too big", Ty::P("float"), FieldKind::kSingular, D(1e39),
       "Given value not representable for float for field a in pkg.T."},
      {"float underflow to zero", Ty::P("float"), FieldKind::kSingular, D(1e-50), "loaded"},
      {"double denormal", Ty::P("double"), FieldKind::kSingular, D(1e-310),
       "Denormal values are not accepted for double for field a in pkg.T."},
      {"double for int", Ty::P("int32"), FieldKind::kSingular, D(1.5),
       "Expected a value of type int32 for field a in pkg.T, got a floating point literal."},
      {"string for int", Ty::P("int32"), FieldKind::kSingular, S("x"),
       "Expected a value of type int32 for field a in pkg.T, got a string literal."},
      {"int for string", Ty::P("string"), FieldKind::kSingular, I(3),
       "Expected a value of type string for field a in pkg.T, got an integer literal."},
      {"bool for int", Ty::P("int32"), FieldKind::kSingular, B(),
       "Expected a value of type int32 for field a in pkg.T, got a bool literal."},
      {"empty option for int", Ty::P("int32"), FieldKind::kSingular, EmptyOption(),
       "Expected a value of type int32 for field a in pkg.T, got an empty option."},
      {"enum value for int", Ty::P("int32"), FieldKind::kSingular, EnumValue("E", "ONE"),
       "Expected a value of type int32 for field a in pkg.T, got an enum value."},
      {"list for int", Ty::P("int32"), FieldKind::kSingular, List({I(1)}),
       "Expected a value of type int32 for field a in pkg.T, got a list literal."},
      {"map for list", Ty::P("int32"), FieldKind::kList, Map({}),
       "Expected a value of type list<int32> for field a in pkg.T, got a map literal."},
      {"option holding a value", Ty::P("int32"), FieldKind::kOption, I(5), "loaded"},
      {"empty option", Ty::P("int32"), FieldKind::kOption, EmptyOption(), "loaded"},
      {"option of wrong kind", Ty::P("int32"), FieldKind::kOption, S("x"),
       "Expected a value of type option<int32> for field a in pkg.T, got a string literal."},
      {"list element", Ty::P("int32"), FieldKind::kList, List({I(1), S("x"), S("y")}),
       "Expected a list value of type int32 for field a in pkg.T, got a string literal.", {},
       "f.schema:0:0"},
      {"lists in lists", Ty::P("int32"), FieldKind::kList, List({List({I(1)})}),
       "Expected a list value of type int32 for field a in pkg.T, got a list literal.", {},
       "f.schema:0:0"},
      {"map key and value", Ty::P("int32"), FieldKind::kMap, Map({{I(1), S("v")}}),
       "Expected a map key of type string for field a in pkg.T, got an integer literal.\n"
       "f.schema:0:0: error: Expected a map value of type int32 for field a in pkg.T, got a "
       "string literal.",
       Ty::P("string"), "f.schema:0:0"},
      {"enum by name", Ty::E("pkg.E"), FieldKind::kSingular, EnumValue("E", "ONE"), "loaded"},
      {"enum by wrong scope", Ty::E("pkg.E"), FieldKind::kSingular, EnumValue("Other", "ONE"),
       "Expected a value of type pkg.E for field a in pkg.T. Scoping rules apply, for example "
       "Enum.ValueName."},
      {"enum by number", Ty::E("pkg.E"), FieldKind::kSingular, I(1), "loaded"},
      {"enum negative", Ty::E("pkg.E"), FieldKind::kSingular, I(-1),
       "Negative integer literal value given for pkg.E for field a in pkg.T."},
      {"enum too big", Ty::E("pkg.E"), FieldKind::kSingular, U64(4294967296u),
       "Enum value 4294967296 exceeds 32 bit limit."},
      {"enum number unknown", Ty::E("pkg.E"), FieldKind::kSingular, I(5),
       "Expected a value of type pkg.E for field a in pkg.T, 5 is not a valid enum value in "
       "pkg.E."},
      {"type by identifier", Ty::T("pkg.U"), FieldKind::kSingular, EnumValue("pkg", "U"),
       "loaded"},
      {"type literal", Ty::T("pkg.U"), FieldKind::kSingular, TypeValue("U"), "loaded"},
      {"type literal of another type", Ty::T("pkg.U"), FieldKind::kSingular, TypeValue("pkg.T"),
       "Expected 1 fields, given only 0 in pkg.T.\n"
       "f.schema:9:9: error: Expected a value of type pkg.U for field a in pkg.T."},
  };
  for (const LiteralCase& c : cases) {
    // A fresh builder per case keeps one case's schema and errors out of the next.
    Built built;
    Schema(built, c.type, c.kind, c.key);
    // Must follow Schema, which creates the literal that FieldValue adds to.
    c.value(FieldValue(built.literal, "a"));
    // Just the first error gets its location and "error" prefix here; "loaded" stands alone
    // because a successful load has no location.
    const std::string want = std::string(c.want) == "loaded"
                                 ? std::string("loaded")
                                 : std::string(c.where) + ": error: " + c.want;
    EXPECT_EQ(LoadText(built.builder), want) << c.name;
  }
}

// Loads one annotation that passes every check and inspects the converted literals: how options,
// enum numbers, narrowed floats and array elements are stored, and in what order.
TEST(CheckLiterals, StoredValues) {
  Built built;
  Pbio_Object* f = built.builder.File("f.schema", "pkg");
  Enum(f, "pkg.E", "E", {{"ZERO", 0}, {"ONE", 1}});
  Pbio_Object* t = Type(f, "pkg.T", "T");
  TypeField(t, "o", 1, Ty::P("int32"), FieldKind::kOption);
  TypeField(t, "e", 2, Ty::E("pkg.E"));
  TypeField(t, "l", 3, Ty::P("float"), FieldKind::kList);
  // An array of size 2 is set through the generated names arr_0 and arr_1, each taking one bytes
  // value.
  FieldArray(TypeField(t, "arr", 4, Ty::P("bytes")), "arr", 2);
  Pbio_Object* literal = Annotate(t, "T");
  Int(FieldValue(literal, "o"), 5);
  Int(FieldValue(literal, "e"), 1);
  List({D(-2.5), D(1e-50)})(FieldValue(literal, "l"));
  // arr_1 is deliberately given before arr_0, so that the order of the stored values differs from
  // the order of the fields.
  Text(FieldValue(literal, "arr_1"), 10, "b1");
  Text(FieldValue(literal, "arr_0"), 10, "b0");
  std::optional<Bundle> bundle;
  // Asserted, not just expected, because the lines below dereference the bundle. The references
  // taken from it stay valid while it lives.
  ASSERT_EQ(LoadText(built.builder, &bundle), "loaded");
  const TypeDefinition& type = bundle->FindTypeByQualifiedName("pkg.T")->get();
  ASSERT_EQ(type.annotations.size(), 1u);
  const TypeLiteral& value = type.annotations[0].value;
  // Compares addresses: the literal points at the very definition held by the bundle, not at an
  // equal copy.
  EXPECT_EQ(value.type, &type);
  // Four declared fields become five, since the array counts once per element: o, e, l, arr_0,
  // arr_1.
  ASSERT_EQ(type.literal_fields.size(), 5u);
  ASSERT_EQ(value.fields.size(), 5u);
  const auto& option =
      std::get<std::optional<qsl::unique_ptr<ValueLiteral>>>(value.fields[0].value.value);
  ASSERT_TRUE(option.has_value());
  EXPECT_EQ(std::get<std::int32_t>((*option)->value), 5);
  // The first value numbered 1.
  const auto& chosen = std::get<ValueLiteral::EnumValueLiteral>(value.fields[1].value.value);
  // The annotation gave the number 1, yet the model holds a pointer to the enum value definition,
  // so the name is available without another lookup.
  EXPECT_EQ(chosen.value->name, "ONE");
  const auto& list = std::get<qsl::vector<ValueLiteral>>(value.fields[2].value.value);
  // Exact comparison works because -2.5 has an exact float representation.
  EXPECT_EQ(std::get<float>(list[0].value), -2.5f);
  // 1e-50 is below even the smallest denormal float, about 1.4e-45, so it is stored as zero.
  EXPECT_EQ(std::get<float>(list[1].value), 0.0f);
  // Stored values keep the order in which they were given, and each points at its field. The
  // fourth value is arr_1, which is index 4 among the fields, after o, e, l and arr_0.
  EXPECT_EQ(value.fields[3].field, &type.literal_fields[4]);
  EXPECT_EQ(std::get<ValueLiteral::BytesLiteral>(value.fields[3].value.value).bytes, "b1");
}

// Covers which names a literal may and must give. Missing fields are reported at the literal
// itself, 9:1, in field order, while repeated or unknown names are reported at the field entry,
// 9:5.
TEST(CheckLiterals, TypeLiteralShapes) {
  struct Case {
    const char* name;
    std::function<void(Pbio_Object* literal)> values;
    const char* want;
  };
  const Case cases[] = {
      {"missing values in field order",
       [](Pbio_Object* l) { Int(FieldValue(l, "b"), 1); },
       "f.schema:9:1: error: Value missing for field 'a' of type 'int32' in 'pkg.T'.\n"
       "f.schema:9:1: error: Value missing for field 'c_0' of type 'int32' in 'pkg.T'.\n"
       "f.schema:9:1: error: Value missing for field 'c_1' of type 'int32' in 'pkg.T'."},
      {"twice",
       [](Pbio_Object* l) {
         // Gives all four fields so that the second "a" is the sole error.
         for (const char* n : {"a", "b", "a", "c_0", "c_1"}) Int(FieldValue(l, n), 1);
       },
       "f.schema:9:5: error: Multiple values given for field 'a' in 'pkg.T'."},
      {"array by its own name",
       [](Pbio_Object* l) {
         // An array has no field under its own name, so "c" is rejected and does not count towards
         // c_0 or c_1, which are then reported missing as well.
         for (const char* n : {"a", "b", "c"}) Int(FieldValue(l, n), 1);
       },
       "f.schema:9:5: error: 'pkg.T' has no field named 'c'.\n"
       "f.schema:9:1: error: Value missing for field 'c_0' of type 'int32' in 'pkg.T'.\n"
       "f.schema:9:1: error: Value missing for field 'c_1' of type 'int32' in 'pkg.T'."},
  };
  for (const Case& c : cases) {
    Built built;
    Pbio_Object* f = built.builder.File("f.schema", "pkg");
    Pbio_Object* t = Type(f, "pkg.T", "T");
    TypeField(t, "a", 1, Ty::P("int32"));
    TypeField(t, "b", 2, Ty::P("int32"));
    FieldArray(TypeField(t, "c", 3, Ty::P("int32")), "c", 2);
    c.values(Annotate(t, "pkg.T"));
    EXPECT_EQ(LoadText(built.builder), c.want) << c.name;
  }
  Built built;
  Pbio_Object* f = built.builder.File("f.schema", "pkg");
  // A primitive cannot serve as an annotation's type, because there are no fields to check the
  // values against.
  Annotate(Type(f, "pkg.T", "T"), "int32");
  EXPECT_EQ(LoadText(built.builder), "f.schema:9:1: error: 'int32' is not a schema-defined type.");
}

// Forms no bundle can carry: positional values, a mix, a literal without
// any value.
TEST(CheckLiterals, PositionalMixedAndEmptyLiterals) {
  // Fields and literals keep pointers to this object, so it has to stay in place until the loop
  // over the cases ends.
  TypeDefinition type;
  type.qualified_name = "pkg.T";
  for (const char* name : {"a", "b"}) {
    FieldDefinition& field = type.fields.emplace_back();
    field.name = name;
    field.value_type.primitive = PrimitiveType::kInt32;
    // The owner supplies the "in pkg.T" part of the messages.
    field.owner_type = &type;
  }
  auto literal_of = [](std::vector<std::pair<const char*, std::optional<std::uint64_t>>> values) {
    RawTypeLiteral raw;
    raw.type_name.name = "T";
    raw.line = 1;
    for (const auto& [name, number] : values) {
      RawTypeLiteral::RawFieldLiteral& field = raw.fields.emplace_back();
      field.line = 2;
      if (name != nullptr) field.name = qsl::string(name);
      field.value.line = 3;
      field.value.int_value = number;
    }
    return raw;
  };
  struct Case {
    const char* name;
    RawTypeLiteral raw;
    const char* want;
  };
  Case cases[] = {
      {"positional", literal_of({{nullptr, 1}, {nullptr, 2}}), ""},
      {"too few", literal_of({{nullptr, 1}}), ":1:0: error: Expected 2 fields, given only 1 in pkg.T."},
      {"too many", literal_of({{nullptr, 1}, {nullptr, 2}, {nullptr, 3}}),
       ":2:0: error: Too many fields given for 'pkg.T'."},
      {"mixed", literal_of({{"a", 1}, {nullptr, 2}}),
       ":1:0: error: Invalid mix of named and unnamed field parameters."},
      {"no value", literal_of({{nullptr, std::nullopt}, {nullptr, 2}}),
       ":3:0: error: Expected a value of type int32 for field a in pkg.T, got a literal without "
       "a value."},
  };
  for (Case& c : cases) {
    SymbolTable table;
    TypeLiteral out;
    // The type is set in advance because the symbol table is empty and could not resolve "T".
    out.type = &type;
    SchemaErrors errors;
    CheckTypeLiteral(table, "pkg", c.raw, out, errors);
    // An empty string stands for success. Expected messages start with a colon because these raw
    // literals carry no file name.
    EXPECT_EQ(std::string(SchemaErrorsToResult(errors).ok()
                              ? ""
                              : SchemaErrorsToResult(errors).message()),
              c.want)
        << c.name;
  }
  std::int64_t out = 1;
  // 9223372036854775808 is 2^63. Negated it is exactly INT64_MIN and fits, but as a positive value
  // it is one above the maximum, so the same magnitude fails below and resets the output to 0.
  EXPECT_TRUE(CastInt(9223372036854775808u, out, true));
  EXPECT_EQ(out, INT64_MIN);
  EXPECT_FALSE(CastInt(9223372036854775808u, out, false));
  EXPECT_EQ(out, 0);
  // One more than 2^63 falls below INT64_MIN, so even the negative form is refused.
  EXPECT_FALSE(CastInt(9223372036854775809u, out, true));
}

}  // namespace
}  // namespace quendalith::schema
