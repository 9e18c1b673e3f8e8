/*
 * Pins down how the schema model prints and copies itself. Primitive keywords go to enum values
 * and back, definitions and fields are compared with exact quoted text, and errors are joined into
 * one message. The later tests deep-copy a field that has annotations and expand array fields into
 * numbered elements. Prim and MakeAnnotation build the inputs, and each test makes its own
 * objects, so the tests share no state and can run in any order.
 */
#include "schema/schema_model.h"

#include <gtest/gtest.h>

#include "schema/testing/printing.h"

#include <string>

namespace quendalith::schema {
namespace {

TEST(PrimitiveTypeNames, BothWays) {
  // The position in this list is the enum value: entry i is cast straight to PrimitiveType. A
  // keyword added or moved in the enum must therefore be added or moved here at the same index.
  const char* keywords[] = {"double",   "float",    "int32",  "int64",  "uint32",  "uint64",
                            "sint32",   "sint64",   "fixed32", "fixed64", "sfixed32", "sfixed64",
                            "bool",     "string",   "bytes",  "EntityId", "Entity"};
  for (std::uint32_t i = 0; i < std::size(keywords); ++i) {
    EXPECT_EQ(PrimitiveTypeToConstant(static_cast<PrimitiveType>(i)), keywords[i]);
    EXPECT_EQ(ConstantToPrimitiveType(keywords[i]), static_cast<PrimitiveType>(i));
  }
  // Both the "no primitive" value and a number outside the enum, such as 1000, print as "_"
  // instead of failing.
  EXPECT_EQ(PrimitiveTypeToConstant(kNoPrimitive), "_");
  EXPECT_EQ(PrimitiveTypeToConstant(static_cast<PrimitiveType>(1000)), "_");
  // The reverse look-up is exact: a different case, a trailing space or empty text gives
  // kNoPrimitive.
  for (const char* text : {"Int32", "", "int32 ", "entity"}) {
    EXPECT_EQ(ConstantToPrimitiveType(text), kNoPrimitive) << text;
  }
}

TypeReference Prim(PrimitiveType type) {
  TypeReference r;
  r.primitive = type;
  return r;
}

TEST(ModelTexts, DefinitionsFieldsAndTypes) {
  EnumDefinition color;
  color.name = "Color";
  color.qualified_name = "pkg.Color";
  TypeDefinition position;
  position.name = "Position";
  position.qualified_name = "pkg.Position";
  ComponentDefinition health;
  health.name = "Health";
  ComponentDefinition::EventDefinition event;
  event.name = "hit";
  ComponentDefinition::CommandDefinition command;
  command.name = "heal";
  LayerDefinition layer;
  layer.name = "Physics";
  EXPECT_EQ(color.Str(), "'enum Color'");
  EXPECT_EQ(position.Str(), "'type Position'");
  EXPECT_EQ(health.Str(), "'component Health'");
  EXPECT_EQ(event.Str(), "'event hit'");
  EXPECT_EQ(command.Str(), "'command heal'");
  EXPECT_EQ(layer.Str(), "'layer Physics'");

  // Each reference sets just one of its pointers. Inside a field the referenced definition prints
  // by qualified name (pkg.Color), while the definition's own Str() uses the short name.
  TypeReference to_color;
  to_color.enum_definition = &color;
  TypeReference to_position;
  to_position.type_definition = &position;
  struct Case {
    bool option, list, map;
    TypeReference key, value;
    const char* want;
  };
  // An unset reference prints as "_", both as a plain value and as a map key. The last case sets
  // option and list together and shows that option wins.
  const Case cases[] = {
      {false, false, false, {}, Prim(PrimitiveType::kInt32), "'int32 f = 7'"},
      {false, false, false, {}, {}, "'_ f = 7'"},
      {true, false, false, {}, to_position, "'option<pkg.Position> f = 7'"},
      {false, true, false, {}, to_color, "'list<pkg.Color> f = 7'"},
      {false, false, true, Prim(PrimitiveType::kString), Prim(PrimitiveType::kInt32),
       "'map<string, int32> f = 7'"},
      {false, false, true, {}, Prim(PrimitiveType::kInt32), "'map<_, int32> f = 7'"},
      {true, true, false, {}, Prim(PrimitiveType::kBool), "'option<bool> f = 7'"},
  };
  for (const Case& c : cases) {
    FieldDefinition field;
    field.name = "f";
    field.field_id = 7;
    field.is_option = c.option;
    field.is_list = c.list;
    field.is_map = c.map;
    field.key_type = c.key;
    field.value_type = c.value;
    EXPECT_EQ(field.Str(), c.want);
  }
}

TEST(SchemaErrors, PrintAndJoin) {
  SourceRef where{"a/b.schema", 12, 3};
  EXPECT_EQ(where.SourceStr(), "a/b.schema:12:3");
  // A default SourceRef still prints both separators, with zero for line and column.
  EXPECT_EQ(SourceRef{}.SourceStr(), ":0:0");
  struct Case {
    std::int32_t severity;
    const char* want;
  };
  // Severity 1 alone prints as an error here; 0 and 2 both print as warnings.
  for (const Case& c : {Case{1, "a/b.schema:12:3: error: M"}, Case{0, "a/b.schema:12:3: warning: M"},
                        Case{2, "a/b.schema:12:3: warning: M"}}) {
    SchemaError error(where, "M");
    error.severity = c.severity;
    EXPECT_EQ(error.String(), c.want);
  }
  // No errors at all means success.
  EXPECT_TRUE(SchemaErrorsToResult({}).ok());
  // A list holding nothing but a warning still becomes a result with a message.
  SchemaErrors warnings{SchemaError(SourceRef{"x", 1, 2}, "w")};
  warnings[0].severity = 2;
  EXPECT_EQ(SchemaErrorsToResult(warnings).message(), "x:1:2: warning: w");
  // Neither entry has its severity set, so the default prints as "error". Entries keep their order
  // and are separated by a newline, with none after the last.
  SchemaErrors two{SchemaError(SourceRef{}, "first"), SchemaError(SourceRef{"f", 0, 0}, "second")};
  EXPECT_EQ(SchemaErrorsToResult(two).message(), ":0:0: error: first\nf:0:0: error: second");
}

// Builds an annotation whose literal points into itself: fields[0].field is the address of
// expanded_fields[0] in the same value. A copy that merely duplicated the pointer would still
// refer to the source annotation.
Annotation MakeAnnotation(const TypeDefinition* type) {
  Annotation annotation;
  annotation.line = 4;
  annotation.value.type = type;
  FieldDefinition expanded;
  expanded.name = "a";
  annotation.value.expanded_fields.push_back(std::move(expanded));
  TypeLiteral::FieldLiteral literal;
  // The address is taken after the push_back, since growing the vector can move its elements.
  literal.field = &annotation.value.expanded_fields[0];
  // Two blank values give the copy test a nested vector whose size it can check.
  literal.value.value = qsl::vector<ValueLiteral>(2);
  annotation.value.fields.push_back(std::move(literal));
  return annotation;
}

TEST(FieldCopies, CopyKeepsAnnotationsWithTheirOwnFields) {
  TypeDefinition owner;
  FieldDefinition field;
  field.path = "p";
  field.line = 3;
  field.owner_type = &owner;
  field.name = "pos";
  field.field_id = 10;
  field.array_size = 3;
  field.transient = true;
  field.is_list = true;
  field.value_type = Prim(PrimitiveType::kFloat);
  field.annotations.push_back(MakeAnnotation(&owner));

  // The copy must print the same and keep the array size, while the pointers inside its
  // annotations must lead to the copy's own fields. The owner type is outside the field, so that
  // pointer stays the same.
  const FieldDefinition copy = CopyFieldDefinition(field);
  EXPECT_EQ(copy.Str(), field.Str());
  EXPECT_EQ(copy.array_size, 3u);
  ASSERT_EQ(copy.annotations.size(), 1u);
  const TypeLiteral& literal = copy.annotations[0].value;
  EXPECT_EQ(literal.type, &owner);
  EXPECT_EQ(literal.fields[0].field, &literal.expanded_fields[0]);  // not the original's
  EXPECT_EQ(std::get<qsl::vector<ValueLiteral>>(literal.fields[0].value.value).size(), 2u);

  // Size 3 with id 10 gives pos_0, pos_1 and pos_2 with ids 10, 11 and 12. Each element loses the
  // array size and the annotations but keeps the owner, flags, line and value type.
  const qsl::vector<FieldDefinition> elements = ExpandFieldArray(field);
  ASSERT_EQ(elements.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(elements[i].name, "pos_" + qsl::string(std::to_string(i).c_str()));
    EXPECT_EQ(elements[i].field_id, 10 + i);
    EXPECT_FALSE(elements[i].array_size);
    EXPECT_TRUE(elements[i].annotations.empty());
    EXPECT_EQ(elements[i].owner_type, &owner);
    EXPECT_TRUE(elements[i].transient && elements[i].is_list);
    EXPECT_EQ(elements[i].line, 3u);
    EXPECT_EQ(elements[i].value_type.primitive, PrimitiveType::kFloat);
  }
}

TEST(FieldCopies, ExpansionSizes) {
  struct Case {
    std::optional<std::uint32_t> size;
    std::size_t want;
  };
  // A field without a size yields one element, itself, whereas size 0 yields none. 10000 is the
  // largest size that expands; 10001 and the largest 32-bit value give an empty result.
  for (const Case& c : {Case{std::nullopt, 1}, Case{0u, 0}, Case{1u, 1}, Case{10000u, 10000},
                        Case{10001u, 0}, Case{4294967295u, 0}}) {
    FieldDefinition field;
    field.name = "a";
    field.array_size = c.size;
    EXPECT_EQ(ExpandFieldArray(field).size(), c.want);
  }
  // Plain and array fields mixed: x stays as it is, and arr with id 5 and size 2 becomes arr_0 (5)
  // and arr_1 (6), so two fields become three.
  qsl::vector<FieldDefinition> fields(2);
  fields[0].name = "x";
  fields[1].name = "arr";
  fields[1].field_id = 5;
  fields[1].array_size = 2;
  const qsl::vector<FieldDefinition> all = ExpandFieldArrays(fields);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].name, "x");
  EXPECT_EQ(all[2].name, "arr_1");
  EXPECT_EQ(all[2].field_id, 6u);
}

}  // namespace
}  // namespace quendalith::schema
