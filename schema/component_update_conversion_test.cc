#include "schema/component_update_conversion.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quendalith/c_schema.h"
#include "schema_object/value_test_support.h"

namespace quendalith::schema {
namespace {

using testing_support::ClearedList;
using testing_support::SerializedHex;
using worker::c::Schema_Bundle;
using worker::c::Schema_ComponentData;
using worker::c::Schema_ComponentUpdate;

FieldDefinition Field(std::uint32_t id, TypeReference type, bool option = false,
                      bool list = false, bool map = false) {
  FieldDefinition f;
  f.name = "field" + qsl::string(std::to_string(id).c_str());
  f.field_id = id;
  f.is_option = option;
  f.is_list = list;
  f.is_map = map;
  f.value_type = type;
  return f;
}

TypeReference Primitive(PrimitiveType p) {
  TypeReference t;
  t.primitive_type = p;
  return t;
}

// Collects what the callback hears.
struct Messages {
  static void Record(void* user, const char* message) {
    static_cast<Messages*>(user)->heard.emplace_back(message);
  }
  std::vector<std::string> heard;
};

TEST(DefaultFor, EnumThenTypeThenPrimitive) {
  EnumDefinition an_enum;
  TypeDefinition a_type;
  struct Case {
    TypeReference type;
    FieldDefault want;
  };
  std::vector<Case> cases = {
      {{&an_enum, &a_type, PrimitiveType::kDouble}, FieldDefault::kEnum},
      {{nullptr, &a_type, PrimitiveType::kDouble}, FieldDefault::kObject},
  };
  const FieldDefault primitives[] = {
      FieldDefault::kDouble,   FieldDefault::kFloat,    FieldDefault::kInt32,
      FieldDefault::kInt64,    FieldDefault::kUint32,   FieldDefault::kUint64,
      FieldDefault::kSint32,   FieldDefault::kSint64,   FieldDefault::kFixed32,
      FieldDefault::kFixed64,  FieldDefault::kSfixed32, FieldDefault::kSfixed64,
      FieldDefault::kBool,     FieldDefault::kBytes,    FieldDefault::kBytes,
      FieldDefault::kEntityId, FieldDefault::kObject};
  for (std::uint32_t p = 0; p < std::size(primitives); ++p) {
    cases.push_back({Primitive(static_cast<PrimitiveType>(p)), primitives[p]});
  }
  cases.push_back({Primitive(static_cast<PrimitiveType>(17)), FieldDefault::kNone});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(DefaultFor(cases[i].type), cases[i].want) << i;
  }
}

class ConvertWithBundle : public ::testing::Test {
 protected:
  void SetUp() override {
    Bundle& b = handle_.bundle;
    color_ = b.AddEnum(EnumDefinition{"test.Color", {{"RED", 0}, {"BLUE", 1}}}).value();
    TypeDefinition inner;
    inner.qualified_name = "test.Inner";
    inner.fields.push_back(Field(1, Primitive(PrimitiveType::kInt32)));
    inner_ = b.AddType(std::move(inner)).value();

    // A component through a data type whose fields are stored out of order.
    TypeDefinition data;
    data.qualified_name = "test.PositionData";
    data.fields.push_back(Field(3, Primitive(PrimitiveType::kString)));
    data.fields.push_back(Field(1, Primitive(PrimitiveType::kInt32)));
    data.fields.push_back(Field(2, Primitive(PrimitiveType::kInt32), false, true));
    data.fields.push_back(Field(4, TypeReference{color_, nullptr, PrimitiveType::kDouble}));
    data.fields.push_back(Field(5, TypeReference{nullptr, inner_, PrimitiveType::kDouble}));
    data.fields.push_back(Field(6, Primitive(PrimitiveType::kInt64), true));
    data.fields.push_back(Field(7, Primitive(PrimitiveType::kString), false, false, true));
    const TypeDefinition* data_type = b.AddType(std::move(data)).value();
    ComponentDefinition position;
    position.qualified_name = "test.Position";
    position.component_id = 54;
    position.data_type = data_type;
    position.fields.push_back(Field(100, Primitive(PrimitiveType::kInt32)));  // not read
    ASSERT_TRUE(b.AddComponent(std::move(position)).ok());

    // A component listing its own fields.
    ComponentDefinition own;
    own.qualified_name = "test.Own";
    own.component_id = 1000;
    own.fields.push_back(Field(1, Primitive(PrimitiveType::kBool)));
    own.fields.push_back(Field(2, Primitive(PrimitiveType::kDouble), false, true));
    ASSERT_TRUE(b.AddComponent(std::move(own)).ok());
  }

  Schema_ComponentUpdate* Convert(Schema_ComponentData* data, std::uint32_t id,
                                  const Schema_Bundle* bundle) {
    return worker::c::Schema_ConvertComponentDataIntoUpdate(bundle, id, data, &messages_,
                                                            &Messages::Record);
  }

  Schema_Bundle handle_;
  Messages messages_;
  const EnumDefinition* color_ = nullptr;
  const TypeDefinition* inner_ = nullptr;
};

TEST_F(ConvertWithBundle, FieldsOfTheDataType) {
  Schema_ComponentData* data = worker::c::Schema_CreateComponentData();
  Pbio_Object* fields = worker::c::Schema_GetComponentDataFields(data);
  Pbio_AddInt32(fields, 1, 7);
  Pbio_AddInt32(fields, 2, 1);
  Pbio_AddInt32(fields, 2, 2);
  Pbio_AddInt64(fields, 6, 3);
  Pbio_AddInt32(fields, 100, 3);  // only the component's own list has it

  Schema_ComponentUpdate* update = Convert(data, 54, &handle_);
  ASSERT_NE(update, nullptr);
  EXPECT_TRUE(messages_.heard.empty());
  // 1 = 7, 2 = [1, 2], 3 = "", 4 = enum 0, 5 = {}, 6 = 3; map 7 cleared.
  EXPECT_EQ(SerializedHex(worker::c::Schema_GetComponentUpdateFields(update)),
            "08 07 12 02 01 02 1a 00 20 00 2a 00 30 03");
  EXPECT_EQ(ClearedList(update), (std::vector<std::uint32_t>{7}));
  EXPECT_EQ(Pbio_GetUniqueFieldIdCount(fields), 0u);
  worker::c::Schema_DestroyComponentUpdate(update);
  worker::c::Schema_DestroyComponentData(data);
}

TEST_F(ConvertWithBundle, OwnFieldsWhenThereIsNoDataType) {
  Schema_ComponentData* data = worker::c::Schema_CreateComponentData();
  Schema_ComponentUpdate* update = Convert(data, 1000, &handle_);
  ASSERT_NE(update, nullptr);
  EXPECT_EQ(SerializedHex(worker::c::Schema_GetComponentUpdateFields(update)), "08 00");
  EXPECT_EQ(ClearedList(update), (std::vector<std::uint32_t>{2}));
  worker::c::Schema_DestroyComponentUpdate(update);
  worker::c::Schema_DestroyComponentData(data);
}

TEST_F(ConvertWithBundle, FailuresReachTheCallbackAndKeepTheData) {
  Schema_Bundle failed;
  failed.load_failed = true;
  failed.error = "bundle file is truncated";
  struct Case {
    const char* name;
    const Schema_Bundle* bundle;
    std::uint32_t component_id;
    const char* message;
  };
  const Case cases[] = {
      {"null bundle", nullptr, 54, "Schema bundle is invalid."},
      {"failed bundle", &failed, 54, "Schema bundle is invalid."},
      {"unknown component", &handle_, 1234, "Component ID 1234 not found in schema bundle."},
      {"largest id", &handle_, 4294967295u,
       "Component ID 4294967295 not found in schema bundle."},
  };
  for (const Case& c : cases) {
    Messages heard;
    Schema_ComponentData* data = worker::c::Schema_CreateComponentData();
    Pbio_AddInt32(worker::c::Schema_GetComponentDataFields(data), 1, 7);
    EXPECT_EQ(worker::c::Schema_ConvertComponentDataIntoUpdate(c.bundle, c.component_id, data,
                                                               &heard, &Messages::Record),
              nullptr)
        << c.name;
    EXPECT_EQ(heard.heard, std::vector<std::string>{c.message}) << c.name;
    // Without a callback the failure is silent.
    EXPECT_EQ(worker::c::Schema_ConvertComponentDataIntoUpdate(c.bundle, c.component_id, data,
                                                               nullptr, nullptr),
              nullptr)
        << c.name;
    EXPECT_EQ(SerializedHex(worker::c::Schema_GetComponentDataFields(data)), "08 07") << c.name;
    worker::c::Schema_DestroyComponentData(data);
  }
}

TEST_F(ConvertWithBundle, ExtractionFailureMessage) {
  Schema_ComponentData* data = worker::c::Schema_CreateComponentData();
  static const std::uint8_t kByte = 0;
  Pbio_AddBytes(worker::c::Schema_GetComponentDataFields(data), 3, &kByte,
                             0x7ffffffau);
  EXPECT_EQ(Convert(data, 54, &handle_), nullptr);
  EXPECT_EQ(messages_.heard,
            std::vector<std::string>{
                "Failed to extract fields from data: failed to extract fields out of component "
                "data: serialized length of a field exceeds the 2GiB maximum"});
  worker::c::Schema_DestroyComponentData(data);
}

TEST(SchemaBundle, GetErrorAndLookUps) {
  Schema_Bundle loaded;
  EXPECT_EQ(worker::c::Schema_Bundle_GetError(&loaded), nullptr);
  Schema_Bundle failed;
  failed.load_failed = true;
  failed.error = "no such file";
  EXPECT_STREQ(worker::c::Schema_Bundle_GetError(&failed), "no such file");

  Bundle& b = loaded.bundle;
  ComponentDefinition c;
  c.qualified_name = "a.B";
  c.component_id = 7;
  ASSERT_TRUE(b.AddComponent(c).ok());
  EXPECT_FALSE(b.AddComponent(c).ok());
  ASSERT_TRUE(b.FindComponentById(7).has_value());
  EXPECT_EQ(b.FindComponentById(7)->get().qualified_name, "a.B");
  EXPECT_FALSE(b.FindComponentById(8).has_value());
  TypeDefinition t;
  t.qualified_name = "a.T";
  const TypeDefinition* added = b.AddType(t).value();
  EXPECT_FALSE(b.AddType(t).ok());
  EXPECT_EQ(b.FindTypeByName("a.T"), added);
  EXPECT_EQ(b.FindTypeByName("a.U"), nullptr);
  EXPECT_EQ(b.FindEnumByName("a.T"), nullptr);
}

}  // namespace
}  // namespace quendalith::schema
