/*
 * Tests the naming rules as tables of names and expected answers, then the symbol table: adding,
 * category texts, scoped look-up and import. TypeSymbol makes the user-type symbols that most
 * table tests store, and the tests tell symbols apart by the address of the definition they point
 * to.
 */
#include "schema/symbol_table.h"

#include <gtest/gtest.h>

#include "schema/testing/printing.h"

namespace quendalith::schema {
namespace {

using Category = Symbol::SymbolCategory;

TEST(NamingRules, Predicates) {
  struct Case {
    const char* name;
    bool type, package, field, enum_value;
  };
  // Each row gives the answers of all four rules for one name. The type rule wants a capital first
  // and no separators; package and field differ only in whether a dot is allowed; enum values
  // refuse nothing but a dot. The last row holds non-ASCII bytes, which just the enum value rule
  // lets through.
  const Case cases[] = {
      {"", true, true, true, true},
      {"A1b2", true, false, false, true},
      {"a", false, true, true, true},
      {"A_b", false, false, false, true},
      {"Ab-c", false, false, false, true},
      {"a.b_c", false, true, false, false},
      {"abc123", false, true, true, true},
      {"9lives", false, true, true, true},
      {"a..b", false, false, false, false},
      {"a._b", false, false, false, false},
      {"_a", false, false, false, true},
      {"a.", false, false, false, false},
      {"a_", false, false, false, true},
      {"a__b", false, false, false, true},
      {"a_1", false, true, true, true},
      {"\xc3\xa9", false, false, false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsTypeName(c.name), c.type) << c.name;
    EXPECT_EQ(IsPackageName(c.name), c.package) << c.name;
    EXPECT_EQ(IsFieldName(c.name), c.field) << c.name;
    EXPECT_EQ(IsEnumValueName(c.name), c.enum_value) << c.name;
  }
}

TEST(NamingRules, CanonicalUnderscores) {
  // An underscore appears only where a lower-case letter meets a digit, in either order: "a1b"
  // gets two, while "Vec3D" gets one because D is a capital. Names already split come back
  // unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},          {"speed2", "speed_2"}, {"a1b", "a_1_b"}, {"Vec3D", "Vec_3D"},
      {"speed_2", "speed_2"}, {"x9", "x_9"},   {"9x", "9_x"},     {"foo_bar", "foo_bar"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(ToCanonicalUnderscores(in), want) << in;
}

// The path is a parameter because Import selects by it; the line, column and description are
// fixed, as no test here depends on them for type symbols.
Symbol TypeSymbol(const char* path, const TypeDefinition* type) {
  Symbol s(Category::kUserDefinedType, SourceRef{path, 1, 1}, "'type T'");
  s.type.type_definition = type;
  return s;
}

TEST(SymbolTables, AddKeepsTheFirstAndAbsentNamesShareTheUndefinedSymbol) {
  TypeDefinition first, second;
  SymbolTable table;
  table.Add("pkg.T", TypeSymbol("a", &first));
  // The second Add under the same key must have no effect, so the look-up below still leads to
  // `first`.
  table.Add("pkg.T", TypeSymbol("b", &second));
  EXPECT_EQ(table.GetSymbol("pkg.T")->type.type_definition, &first);
  const Symbol* absent = table.GetSymbol("pkg.U");
  // Two different missing names return the very same pointer, which shows that the undefined
  // symbol is shared and not created per call.
  EXPECT_EQ(absent, table.GetSymbol("other"));
  EXPECT_EQ(absent->category, Category::kUndefinedIdentifier);
  EXPECT_EQ(absent->SymbolCategoryStr(), "undefined identifier");
}

TEST(SymbolTables, CategoryTexts) {
  EnumDefinition e;
  TypeDefinition t;
  Symbol type_symbol(Category::kUserDefinedType, {}, "");
  type_symbol.type.type_definition = &t;
  Symbol enum_symbol(Category::kUserDefinedType, {}, "");
  enum_symbol.type.enum_definition = &e;
  // A user-defined symbol with neither pointer set, and a reserved one, both print as an undefined
  // identifier.
  const std::pair<Symbol, const char*> cases[] = {
      {Symbol(Category::kBuiltInType, {}, ""), "built-in type"},
      {type_symbol, "user-defined type"},
      {enum_symbol, "user-defined enum type"},
      {Symbol(Category::kUserDefinedType, {}, ""), "undefined identifier"},
      {Symbol(Category::kComponent, {}, ""), "component"},
      {Symbol(Category::kLayer, {}, ""), "layer"},
      {Symbol(SourceRef{}, ""), "undefined identifier"},
      {Symbol(Category::kEnumValue, {}, ""), "enum value"},
  };
  for (const auto& [symbol, want] : cases) EXPECT_EQ(symbol.SymbolCategoryStr(), want);
}

TEST(SymbolTables, ResolveIdentifierInScope) {
  TypeDefinition inner_color, pkg_color, outer_thing, entity;
  SymbolTable table;
  // The keys overlap on purpose: Color exists at two depths, and Thing is a reserved name inside
  // pkg.Outer but a type in pkg.
  table.Add("pkg.Outer.Inner.Color", TypeSymbol("f", &inner_color));
  table.Add("pkg.Color", TypeSymbol("f", &pkg_color));
  table.Add("pkg.Outer.Thing", Symbol(SourceRef{"f", 1, 1}, "reserved"));  // skipped
  table.Add("pkg.Thing", TypeSymbol("f", &outer_thing));
  table.Add("pkg.Entity", TypeSymbol("f", &entity));
  table.Add("Bare", Symbol(SourceRef{"f", 1, 1}, "reserved bare"));
  table.Add("", Symbol(SourceRef{"f", 2, 2}, "empty key"));
  struct Case {
    const char* scope;
    const char* identifier;
    const TypeDefinition* type;
    const char* description;  // checked when type is null
  };
  // Scopes are searched from the inside out. Color in pkg.Outer finds nothing at pkg.Outer.Color
  // and settles on pkg.Color, and Thing passes over the reserved pkg.Outer.Thing to reach
  // pkg.Thing. A dotted identifier is joined whole, so Inner.Color resolves from pkg.Outer but not
  // from pkg. With a leading dot there is no walk: .pkg.Color is found and .Color is not. Bare
  // shows that the final look-up does return a reserved symbol.
  const Case cases[] = {
      {"pkg.Outer.Inner", "Color", &inner_color, nullptr},
      {"pkg.Outer", "Color", &pkg_color, nullptr},
      {"pkg.Outer", "Thing", &outer_thing, nullptr},
      {"pkg", "Inner.Color", nullptr, ""},
      {"pkg.Outer", "Inner.Color", &inner_color, nullptr},
      {"pkg.Outer.Inner", ".pkg.Color", &pkg_color, nullptr},
      {"pkg", ".Color", nullptr, ""},
      {"", "Color", nullptr, ""},
      {"", "Bare", nullptr, "reserved bare"},
      {"pkg", ".", nullptr, "empty key"},
  };
  for (const Case& c : cases) {
    const Symbol* found = table.ResolveIdentifierInScope(c.scope, c.identifier);
    ASSERT_NE(found, nullptr);
    if (c.type != nullptr) {
      EXPECT_EQ(found->type.type_definition, c.type) << c.scope << " " << c.identifier;
    } else {
      // With no type expected, the description tells a reserved symbol from the undefined one,
      // whose description is empty.
      EXPECT_EQ(found->type.type_definition, nullptr) << c.scope << " " << c.identifier;
      EXPECT_EQ(found->description, c.description) << c.scope << " " << c.identifier;
    }
  }
  // Keywords are built-ins from any scope, even where a user type has the name.
  for (const char* keyword : {"int32", "Entity", "EntityId", "string"}) {
    // pkg.Entity was stored above as a user type, yet Entity still gives the built-in, because
    // keywords are checked before any scope.
    const Symbol* found = table.ResolveIdentifierInScope("pkg", keyword);
    EXPECT_EQ(found->category, Category::kBuiltInType) << keyword;
    EXPECT_EQ(found->type.primitive, ConstantToPrimitiveType(keyword));
  }
  // Packability is filled in per primitive: numbers such as int32 have it, strings don't.
  EXPECT_TRUE(table.ResolveIdentifierInScope("pkg", "int32")->type.packable);
  EXPECT_FALSE(table.ResolveIdentifierInScope("pkg", "string")->type.packable);
  // Keywords are case-sensitive, so Int32 is an ordinary name that no scope defines.
  EXPECT_EQ(table.ResolveIdentifierInScope("pkg", "Int32")->category,
            Category::kUndefinedIdentifier);
}

TEST(SymbolTables, ImportTakesOnlyTheFilesOwnSymbols) {
  TypeDefinition mine, theirs;
  SymbolTable other;
  other.Add("a.Mine", TypeSymbol("a.schema", &mine));
  other.Add("b.Theirs", TypeSymbol("b.schema", &theirs));
  SymbolTable table;
  // A path that matches no symbol imports nothing and isn't an error.
  table.Import("c.schema", other);
  EXPECT_EQ(table.size(), 0u);
  // `other` also holds a symbol from b.schema, standing for something it took from another file.
  // It must not come along, so the size is 1 and not 2.
  table.Import("a.schema", other);
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(table.GetSymbol("a.Mine")->type.type_definition, &mine);
}

}  // namespace
}  // namespace quendalith::schema
