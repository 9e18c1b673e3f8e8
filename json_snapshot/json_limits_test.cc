// The bounds of the JSON conversions: how deep and how large a value may be.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundations/testing/counting_allocator.h"
#include "json_snapshot/testing/json.h"
#include "schema_object/pbio_errors.h"

namespace quendalith::schema::json_testing {
namespace {

using ::testing::HasSubstr;

constexpr std::uint32_t kChainComponent = 200;

// package qw: type T0 { T1 a = 1; T1 b = 2; } ... type T<levels> { int32 x = 1; }
// component Chain { id = 200; data T0; }. A legal bundle: no type holds itself.
BundlePtr ChainBundle(int levels) {
  using namespace bundle_testing;
  BundleBuilder builder;
  Pbio_Object* file = builder.File("qw/chain.schema", "qw");
  for (int i = 0; i < levels; ++i) {
    const std::string name = "T" + std::to_string(i);
    const std::string next = "qw.T" + std::to_string(i + 1);
    Pbio_Object* type = Type(file, "qw." + name, name);
    TypeField(type, "a", 1, Ty::T(next));
    TypeField(type, "b", 2, Ty::T(next));
  }
  const std::string last = "T" + std::to_string(levels);
  TypeField(Type(file, "qw." + last, last), "x", 1, Ty::P("int32"));
  Component(file, "qw.Chain", "Chain", kChainComponent, "qw.T0");
  std::vector<std::uint8_t> bytes = builder.Bytes();
  return BundlePtr(Schema_Bundle_Load(bytes.data(), static_cast<std::uint32_t>(bytes.size())));
}

std::size_t Count(const std::string& text, const std::string& word) {
  std::size_t n = 0;
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

// Regression: absent singular fields were written in full default form
// without bound, so empty data of a 40-type chain meant 2^40 objects and the
// host process died. The write now stops with an error.
TEST(JsonLimits, AbsentFieldDefaultsOfTypeChainAreBounded) {
  BundlePtr bundle = ChainBundle(40);
  ASSERT_EQ(Schema_Bundle_GetError(bundle.get()), nullptr) << Schema_Bundle_GetError(bundle.get());
  DataPtr data(Schema_CreateComponentData());
  JsonPtr json(Schema_Json_DumpComponentData(bundle.get(), kChainComponent, data.get()));
  EXPECT_EQ(json, nullptr);
  EXPECT_THAT(Text(Schema_Json_GetLastError()),
              HasSubstr(": Default value of an absent field is too large to write: more than "
                        "250000 values."));
  // Present data is written in full, only the defaults below it are capped.
  Schema_Object* fields = Schema_GetComponentDataFields(data.get());
  Schema_Object* level = fields;
  for (int i = 0; i < 40; ++i) level = Schema_AddObject(level, 1);
  Schema_AddInt32(level, 1, 7);
  json.reset(Schema_Json_DumpComponentData(bundle.get(), kChainComponent, data.get()));
  EXPECT_EQ(json, nullptr);
  EXPECT_EQ(Count(Text(Schema_Json_GetLastError()), "too large"), 1u);
}

// Below the cap the default form is complete, and writing it adds nothing
// to the caller's value.
TEST(JsonLimits, AbsentFieldDefaultsBelowTheCapAreWrittenInFull) {
  BundlePtr bundle = ChainBundle(8);
  DataPtr data(Schema_CreateComponentData());
  Schema_Object* fields = Schema_GetComponentDataFields(data.get());
  Schema_AddInt32(Schema_AddObject(fields, 2), 5, 1);  // an unknown field below b
  const std::string before = Serialized(fields);
  JsonPtr json(Schema_Json_DumpComponentData(bundle.get(), kChainComponent, data.get()));
  ASSERT_NE(json, nullptr) << Text(Schema_Json_GetLastError());
  const std::string text = Schema_Json_GetJsonString(json.get());
  EXPECT_EQ(Count(text, "{\"x\":0}"), 256u);
  EXPECT_EQ(Serialized(fields), before);
  DataPtr loaded(Schema_Json_LoadComponentData(bundle.get(), kChainComponent, text.c_str()));
  EXPECT_NE(loaded, nullptr) << Text(Schema_Json_GetLastError());
}

// Regression: JSON stopped at 64 levels while the object model stores 256,
// so data the library built and stored could not be dumped. The deepest
// storable value dumps and loads back to the same bytes; one level more
// than the object model stores is refused by it, not by JSON.
TEST(JsonLimits, DeepestStorableValueDumpsAndLoadsBack) {
  BundlePtr bundle = LoadTestBundle();
  DataPtr data(Schema_CreateComponentData());
  Schema_Object* fields = Schema_GetComponentDataFields(data.get());
  Schema_Object* level = fields;
  for (int i = 0; i < ::pbio::kMaxDepth; ++i) level = Schema_AddObject(level, 1);
  ASSERT_EQ(Schema_GetError(fields), nullptr);
  ASSERT_GT(Schema_GetWriteBufferLength(fields), 0u);
  JsonPtr json(Schema_Json_DumpComponentData(bundle.get(), kNodeComponent, data.get()));
  ASSERT_NE(json, nullptr) << Text(Schema_Json_GetLastError());
  const std::string text = Schema_Json_GetJsonString(json.get());
  EXPECT_EQ(Count(text, "kids"), static_cast<std::size_t>(::pbio::kMaxDepth) + 1);
  DataPtr loaded(Schema_Json_LoadComponentData(bundle.get(), kNodeComponent, text.c_str()));
  ASSERT_NE(loaded, nullptr) << Text(Schema_Json_GetLastError());
  EXPECT_EQ(Serialized(Schema_GetComponentDataFields(loaded.get())), Serialized(fields));

  // A level past that in JSON text is refused cleanly.
  std::string deeper;
  for (int i = 0; i <= ::pbio::kMaxDepth + 2; ++i) deeper += R"({"kids":[)";
  deeper += "{\"kids\":[]}";
  for (int i = 0; i <= ::pbio::kMaxDepth + 2; ++i) deeper += "]}";
  loaded.reset(Schema_Json_LoadComponentData(bundle.get(), kNodeComponent, deeper.c_str()));
  EXPECT_EQ(loaded, nullptr);
}

constexpr std::uint32_t kHolderComponent = 103;

// package qw: type E { Entity e = 1; } component Holder { id = 103; data E; }
BundlePtr HolderBundle() {
  using namespace bundle_testing;
  BundleBuilder builder;
  Pbio_Object* file = builder.File("qw/holder.schema", "qw");
  TypeField(Type(file, "qw.E", "E"), "e", 1, Ty::P("Entity"));
  Component(file, "qw.Holder", "Holder", kHolderComponent, "qw.E");
  std::vector<std::uint8_t> bytes = builder.Bytes();
  return BundlePtr(Schema_Bundle_Load(bytes.data(), static_cast<std::uint32_t>(bytes.size())));
}

// Tree data whose deepest node lies `levels` below the component's fields.
std::string NodeJson(int levels) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += R"({"kids":[)";
  text += R"({"kids":[]})";
  for (int i = 0; i < levels; ++i) text += "]}";
  return text;
}

// Holder data of `components` Holder components, each in the entity of the
// one above: the innermost (empty) entity lies 2 * components + 1 below the
// component's fields.
std::string HolderJson(int components) {
  std::string text;
  for (int i = 0; i < components; ++i) text += R"({"e":{"qw.Holder":)";
  text += R"({"e":{}})";
  for (int i = 0; i < components; ++i) text += "}}";
  return text;
}

// Regression: a load admitted one level more than the object model writes
// (the JSON bound counts the entity around a component), so tree data 257
// deep, or 128 entities nested in one another, loaded and then failed to
// serialise. A load now refuses what could not be written, naming the depth.
TEST(JsonLimits, LoadRefusesDataNestedDeeperThanCanBeWritten) {
  BundlePtr tree = LoadTestBundle();
  BundlePtr holder = HolderBundle();
  ASSERT_EQ(Schema_Bundle_GetError(holder.get()), nullptr) << Schema_Bundle_GetError(holder.get());
  struct Case {
    const char* name;
    Schema_Bundle* bundle;
    std::uint32_t component;
    std::string json;
    bool loads;
  };
  const Case cases[] = {
      {"tree 255 deep", tree.get(), kNodeComponent, NodeJson(255), true},
      {"tree 256 deep", tree.get(), kNodeComponent, NodeJson(256), true},
      {"tree 257 deep", tree.get(), kNodeComponent, NodeJson(257), false},
      {"entities to 255 deep", holder.get(), kHolderComponent, HolderJson(127), true},
      {"entities to 257 deep", holder.get(), kHolderComponent, HolderJson(128), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataPtr loaded(Schema_Json_LoadComponentData(c.bundle, c.component, c.json.c_str()));
    if (!c.loads) {
      EXPECT_EQ(loaded, nullptr);
      EXPECT_THAT(Text(Schema_Json_GetLastError()),
                  HasSubstr(": Value is nested more than 256 levels deep."));
      continue;
    }
    ASSERT_NE(loaded, nullptr) << Text(Schema_Json_GetLastError());
    Schema_Object* fields = Schema_GetComponentDataFields(loaded.get());
    EXPECT_LT(Schema_GetWriteBufferLength(fields), 0x80000000u);
    EXPECT_EQ(Schema_GetError(fields), nullptr);
    // What loaded dumps back to the same text.
    JsonPtr json(Schema_Json_DumpComponentData(c.bundle, c.component, loaded.get()));
    ASSERT_NE(json, nullptr) << Text(Schema_Json_GetLastError());
    EXPECT_EQ(Schema_Json_GetJsonString(json.get()), c.json);
  }
}

// Each allocation of a dump and of a load fails in turn: the call fails
// with a text (or succeeds), it never ends the process.
TEST(JsonLimits, FailedAllocationsFailTheCallNotTheHost) {
  BundlePtr bundle = LoadTestBundle();
  DataPtr data(Schema_CreateComponentData());
  Schema_Object* level = Schema_GetComponentDataFields(data.get());
  for (int i = 0; i < 8; ++i) level = Schema_AddObject(level, 1);
  const std::string text = [&] {
    JsonPtr json(Schema_Json_DumpComponentData(bundle.get(), kNodeComponent, data.get()));
    return std::string(Schema_Json_GetJsonString(json.get()));
  }();
  bool dump_done = false;
  bool load_done = false;
  for (std::int64_t n = 1; n < 5000 && !(dump_done && load_done); ++n) {
    testing_support::CountingAllocator counting;
    counting.FailAllocationNumber(n);
    JsonPtr json(Schema_Json_DumpComponentData(bundle.get(), kNodeComponent, data.get()));
    if (json == nullptr) {
      EXPECT_NE(Schema_Json_GetLastError(), nullptr);
    } else {
      dump_done = dump_done || counting.allocations() < n;
      EXPECT_EQ(Schema_Json_GetJsonString(json.get()), text);
    }
    const std::int64_t before = counting.allocations();
    counting.FailAllocationNumber(n);
    DataPtr loaded(Schema_Json_LoadComponentData(bundle.get(), kNodeComponent, text.c_str()));
    if (loaded == nullptr) {
      EXPECT_NE(Schema_Json_GetLastError(), nullptr);
    } else {
      load_done = load_done || counting.allocations() - before < n;
    }
  }
  EXPECT_TRUE(dump_done);
  EXPECT_TRUE(load_done);
}

}  // namespace
}  // namespace quendalith::schema::json_testing
