// What a loaded bundle holds compared with the bundle's own size.
#include <string>

#include <gtest/gtest.h>

#include "foundations/testing/counting_allocator.h"
#include "schema/bundle.h"
#include "schema/testing/bundle.h"
#include "schema/field_array_budget.h"

namespace quendalith::schema {
namespace {

using namespace bundle_testing;

// `types` types, each with one int32 field array of `size` elements, each
// type annotated with the previous one (so literals hold the arrays too).
std::vector<std::uint8_t> ArrayBundle(int types, std::uint32_t size) {
  BundleBuilder builder;
  Pbio_Object* file = builder.File("arrays.schema", "arr");
  for (int i = 0; i < types; ++i) {
    const std::string name = "T" + std::to_string(i);
    Pbio_Object* type = Type(file, "arr." + name, name);
    FieldArray(TypeField(type, "values", 1, Ty::P("int32")), "values", size);
  }
  return builder.Bytes();
}

// Regression: every field array element became two symbols in each of two
// tables, and every literal of the type held its own expanded copy of the
// fields: about 1.3 KB per element after loading (a 4 KB bundle of 100 such
// types held 1.3 GB). What stays after loading is now a small multiple of
// the bundle, whatever the array sizes.
TEST(BundleMemory, FieldArraysStayCompactAfterLoading) {
  const std::vector<std::uint8_t> bytes = ArrayBundle(10, kMaxFieldArraySize);
  testing_support::CountingAllocator counting;
  Result<Bundle> bundle = Bundle::LoadFromBuffer(bytes);
  ASSERT_TRUE(bundle.ok()) << bundle.message().c_str();
  const std::int64_t held = counting.outstanding_bytes();
  EXPECT_LT(held, 1 << 20) << "bundle of " << bytes.size() << " bytes";
}

// `literals` annotations, each giving every element of a type's field array
// of `size` elements by name.
std::vector<std::uint8_t> LiteralBundle(int literals, std::uint32_t size) {
  BundleBuilder builder;
  Pbio_Object* file = builder.File("literals.schema", "lit");
  Pbio_Object* big = Type(file, "lit.Big", "Big");
  FieldArray(TypeField(big, "values", 1, Ty::P("int32")), "values", size);
  for (int i = 0; i < literals; ++i) {
    const std::string name = "U" + std::to_string(i);
    Pbio_Object* value = Annotate(Type(file, "lit." + name, name), "lit.Big");
    for (std::uint32_t e = 0; e < size; ++e) {
      Pbio_AddInt64(FieldValue(value, "values_" + std::to_string(e)), 6, e);
    }
  }
  return builder.Bytes();
}

// Literals of a type with field arrays share the type's one expansion: a
// literal costs what its values cost, as for a type without arrays, and
// only once (regression: the raw tree kept a second copy of every literal).
TEST(BundleMemory, LiteralsOfFieldArraysStayCompactAfterLoading) {
  const std::vector<std::uint8_t> bytes = LiteralBundle(10, 2000);
  testing_support::CountingAllocator counting;
  Result<Bundle> bundle = Bundle::LoadFromBuffer(bytes);
  ASSERT_TRUE(bundle.ok()) << bundle.message().c_str();
  const std::int64_t held = counting.outstanding_bytes();
  // About 5.6 times the bundle: each literal field is a model node (its
  // position and value); the raw tree the model was checked from is not
  // kept (it held every literal a second time, over 20 times the bundle).
  EXPECT_LT(held, static_cast<std::int64_t>(bytes.size()) * 7);
}

// Every expansion of a field array (its symbols, each literal of its type)
// counts against one bound per bundle: past it the load fails with a
// diagnostic instead of running on.
TEST(BundleMemory, ExpandedFieldArrayElementsAreBoundedPerBundle) {
  BundleBuilder builder;
  Pbio_Object* file = builder.File("budget.schema", "lit");
  FieldArray(TypeField(Type(file, "lit.Big", "Big"), "values", 1, Ty::P("int32")), "values",
             kMaxFieldArraySize);
  // The array's own symbols count once, each literal once more.
  const std::uint64_t literals = kMaxExpandedFieldArrayElements / kMaxFieldArraySize - 1;
  for (std::uint64_t i = 0; i < literals; ++i) {
    const std::string name = "U" + std::to_string(i);
    Annotate(Type(file, "lit." + name, name), "lit.Big");
  }
  const std::string text = LoadText(builder);
  EXPECT_EQ(text.find(kFieldArrayBudgetMessage), std::string::npos);  // at the bound: allowed
  Annotate(Type(file, "lit.Last", "Last"), "lit.Big");
  EXPECT_NE(LoadText(builder).find(std::string("error: ") + std::string(kFieldArrayBudgetMessage)),
            std::string::npos);
}

}  // namespace
}  // namespace quendalith::schema
