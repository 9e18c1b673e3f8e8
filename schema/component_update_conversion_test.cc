/*
 * Checks the default chosen for each value type, then the whole conversion through the C entry
 * point. The fixture loads a bundle with two components, one taking its fields from a data type
 * and one listing its own. The conversion tests fill a data object, convert it and compare the
 * serialized update, the cleared ids and the messages the callback received. They destroy the data
 * and updates they create, while the fixture destroys its bundle handle.
 */
#include "schema/component_update_conversion.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quendalith/c_schema.h"
#include "schema/testing/bundle.h"
#include "schema_object/testing/value.h"

namespace quendalith::schema {
namespace {

using testing_support::ClearedList;
using testing_support::SerializedHex;
using worker::c::Schema_Bundle;
using worker::c::Schema_ComponentData;
using worker::c::Schema_ComponentUpdate;

TypeReference Primitive(PrimitiveType p) {
  TypeReference t;
  t.primitive = p;
  return t;
}

// Collects what the callback hears.
struct Messages {
  // `user` must point to the Messages passed along with this callback. The text is copied into a
  // string, so it need not outlive the call.
  static void Record(void* user, const char* message) {
    static_cast<Messages*>(user)->heard.emplace_back(message);
  }
  std::vector<std::string> heard;
};

TypeReference Ref(const EnumDefinition* e, const TypeDefinition* t) {
  TypeReference r;
  r.enum_definition = e;
  r.type_definition = t;
  return r;
}

TEST(DefaultFor, EnumThenTypeThenPrimitive) {
  EnumDefinition an_enum;
  TypeDefinition a_type;
  struct Case {
    TypeReference type;
    FieldDefault want;
  };
  // The first case sets both pointers, so it passes only if the enum is tested before the type.
  std::vector<Case> cases = {
      {Ref(&an_enum, &a_type), FieldDefault::kEnum},
      {Ref(nullptr, &a_type), FieldDefault::kObject},
  };
  // Indexed by the numeric value of PrimitiveType, so the order here must follow that enum.
  // Entries 13 and 14 are both kBytes because strings and bytes share one default.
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
  // The table covers 0 to 16, which makes 17 the first value without a case in the switch.
  cases.push_back({Primitive(static_cast<PrimitiveType>(17)), FieldDefault::kNone});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The printed index identifies the failing case: primitive p sits at p + 2, after the two
    // references, and the unknown value is 19.
    EXPECT_EQ(DefaultFor(cases[i].type), cases[i].want) << i;
  }
}

class ConvertWithBundle : public ::testing::Test {
 protected:
  void SetUp() override {
    using namespace bundle_testing;
    BundleBuilder b;
    Pbio_Object* file = b.File("test.schema", "test");
    Enum(file, "test.Color", "Color", {{"RED", 0}, {"BLUE", 1}});
    TypeField(Type(file, "test.Inner", "Inner"), "field1", 1, Ty::P("int32"));
    // A component through a data type whose fields are stored out of order.
    Pbio_Object* data = Type(file, "test.PositionData", "PositionData");
    // Number 3 is stored ahead of 1 and 2, so the expected bytes in ascending id order show that
    // storage order does not leak into the serialized update.
    TypeField(data, "field3", 3, Ty::P("string"));
    TypeField(data, "field1", 1, Ty::P("int32"));
    TypeField(data, "field2", 2, Ty::P("int32"), FieldKind::kList);
    TypeField(data, "field4", 4, Ty::E("test.Color"));
    TypeField(data, "field5", 5, Ty::T("test.Inner"));
    TypeField(data, "field6", 6, Ty::P("int64"), FieldKind::kOption);
    TypeField(data, "field7", 7, Ty::P("string"), FieldKind::kMap, Ty::P("string"));
    Component(file, "test.Position", "Position", 1054, "test.PositionData");
    // A component listing its own fields, one of them a field array.
    Pbio_Object* own = Component(file, "test.Own", "Own", 1000);
    ComponentField(own, "field1", 1, Ty::P("bool"));
    ComponentField(own, "field2", 2, Ty::P("double"), FieldKind::kList);
    FieldArray(ComponentField(own, "slot", 3, Ty::P("uint32")), "slot", 2);
    const std::vector<std::uint8_t> bytes = b.Bytes();
    handle_ = quendalith::schema::NewBundleHandle(bytes);
    // A fatal failure here keeps the test body from running, but TearDown still runs and destroys
    // the handle.
    ASSERT_EQ(handle_->error(), nullptr) << handle_->error();
  }
  void TearDown() override { DestroyBundleHandle(handle_); }

  Schema_ComponentUpdate* Convert(Schema_ComponentData* data, std::uint32_t id,
                                  const Schema_Bundle* bundle) {
    return worker::c::Schema_ConvertComponentDataIntoUpdate(bundle, id, data, &messages_,
                                                            &Messages::Record);
  }

  Schema_Bundle* handle_ = nullptr;
  Messages messages_;
};

TEST_F(ConvertWithBundle, FieldsOfTheDataType) {
  Schema_ComponentData* data = worker::c::Schema_CreateComponentData();
  Pbio_Object* fields = worker::c::Schema_GetComponentDataFields(data);
  // Fields 3, 4, 5 and 7 are left out on purpose: the first three are singular and must receive
  // defaults, while the absent map must be cleared. The two adds to field 2 form one list.
  Pbio_AddInt32(fields, 1, 7);
  Pbio_AddInt32(fields, 2, 1);
  Pbio_AddInt32(fields, 2, 2);
  Pbio_AddInt64(fields, 6, 3);

  Schema_ComponentUpdate* update = Convert(data, 1054, handle_);
  ASSERT_NE(update, nullptr);
  EXPECT_TRUE(messages_.heard.empty());
  // 1 = 7, 2 = [1, 2], 3 = "", 4 = enum 0, 5 = {}, 6 = 3; map 7 cleared.
  EXPECT_EQ(SerializedHex(worker::c::Schema_GetComponentUpdateFields(update)),
            "08 07 12 02 01 02 1a 00 20 00 2a 00 30 03");
  // List 2 and option 6 are not singular either, but they hold values, so only the map is listed.
  EXPECT_EQ(ClearedList(update), (std::vector<std::uint32_t>{7}));
  // A successful conversion empties the source, though the data object still exists and has to be
  // destroyed separately.
  EXPECT_EQ(Pbio_GetUniqueFieldIdCount(fields), 0u);
  worker::c::Schema_DestroyComponentUpdate(update);
  worker::c::Schema_DestroyComponentData(data);
}

TEST_F(ConvertWithBundle, OwnFieldsWhenThereIsNoDataType) {
  Schema_ComponentData* data = worker::c::Schema_CreateComponentData();
  // The data is still empty, so every singular field in the update comes from a default.
  Schema_ComponentUpdate* update = Convert(data, 1000, handle_);
  ASSERT_NE(update, nullptr);
  // The array's elements slot_0 and slot_1 take ids 3 and 4.
  EXPECT_EQ(SerializedHex(worker::c::Schema_GetComponentUpdateFields(update)),
            "08 00 18 00 20 00");
  EXPECT_EQ(ClearedList(update), (std::vector<std::uint32_t>{2}));
  worker::c::Schema_DestroyComponentUpdate(update);
  worker::c::Schema_DestroyComponentData(data);
}

TEST_F(ConvertWithBundle, FailuresReachTheCallbackAndKeepTheData) {
  const std::uint8_t truncated[] = {0x0a, 0x05};
  // The input ends before the content it announces, so loading fails. A handle is returned all the
  // same; it carries the error and must be destroyed.
  Schema_Bundle* failed = NewBundleHandle(truncated);
  ASSERT_NE(failed->error(), nullptr);
  struct Case {
    const char* name;
    const Schema_Bundle* bundle;
    std::uint32_t component_id;
    const char* message;
  };
  // The first two cases use an id that exists in the good bundle, so only the bundle can cause
  // their failure. The largest id shows that the number is printed as unsigned; a signed format
  // would give -1.
  const Case cases[] = {
      {"null bundle", nullptr, 1054, "Schema bundle is invalid."},
      {"failed bundle", failed, 1054, "Schema bundle is invalid."},
      {"unknown component", handle_, 1234, "Component ID 1234 not found in schema bundle."},
      {"largest id", handle_, 4294967295u,
       "Component ID 4294967295 not found in schema bundle."},
  };
  for (const Case& c : cases) {
    // A fresh collector for each case lets the check below demand exactly one message.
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
    // Two failed attempts have run by now, and the one field added above must still be there.
    EXPECT_EQ(SerializedHex(worker::c::Schema_GetComponentDataFields(data)), "08 07") << c.name;
    worker::c::Schema_DestroyComponentData(data);
  }
  DestroyBundleHandle(failed);
}

TEST_F(ConvertWithBundle, ExtractionFailureMessage) {
  Schema_ComponentData* data = worker::c::Schema_CreateComponentData();
  static const std::uint8_t kByte = 0;
  // The claimed length is 2147483642. With one byte for the key and five for the length prefix the
  // field comes to 2147483648 bytes, just over the largest signed 32-bit value. Only one byte
  // really exists behind the pointer, so the failure has to come from the length before the
  // payload is read.
  Pbio_AddBytes(worker::c::Schema_GetComponentDataFields(data), 3, &kByte,
                             0x7ffffffau);
  EXPECT_EQ(Convert(data, 1054, handle_), nullptr);
  // Bundle and id are valid here, so the message comes from the conversion itself and is reported
  // because its code is kExtractFields.
  EXPECT_EQ(messages_.heard,
            std::vector<std::string>{
                "Failed to extract fields from data: failed to extract fields out of component "
                "data: serialized length of a field exceeds the 2GiB maximum"});
  worker::c::Schema_DestroyComponentData(data);
}

}  // namespace
}  // namespace quendalith::schema
