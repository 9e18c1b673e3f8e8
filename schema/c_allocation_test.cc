// Every exported schema object and bundle call is run while the N-th
// allocation fails, for N = 1, 2, ... until a run makes no failed
// allocation: no exception may reach the C caller, the calls report their
// documented failure, and nothing leaks.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "foundations/testing/counting_allocator.h"
#include "quendalith/c_schema.h"
#include "schema/testing/bundle.h"

namespace quendalith::schema {
namespace {

using namespace worker::c;
using testing_support::CountingAllocator;

constexpr std::uint32_t kComponent = 1054;
constexpr std::int64_t kMaxRuns = 20000;

std::vector<std::uint8_t> BundleBytes() {
  using namespace bundle_testing;
  BundleBuilder b;
  Pbio_Object* file = b.File("test.schema", "test");
  Enum(file, "test.Color", "Color", {{"RED", 0}, {"BLUE", 1}});
  TypeField(Type(file, "test.Inner", "Inner"), "field1", 1, Ty::P("int32"));
  Pbio_Object* data = Type(file, "test.PositionData", "PositionData");
  TypeField(data, "field1", 1, Ty::P("int32"));
  TypeField(data, "field2", 2, Ty::P("int32"), FieldKind::kList);
  TypeField(data, "field3", 3, Ty::P("string"));
  TypeField(data, "field4", 4, Ty::E("test.Color"));
  TypeField(data, "field5", 5, Ty::T("test.Inner"));
  TypeField(data, "field7", 7, Ty::P("string"), FieldKind::kMap, Ty::P("string"));
  Component(file, "test.Position", "Position", kComponent, "test.PositionData");
  return b.Bytes();
}

void Ignore(void*, const char*) {}

// One representative pass over the value-type calls. Returns normally
// whatever fails; the checks are on documented failure values only.
void ValueTypeCalls(const Schema_Bundle* bundle) {
  Schema_ComponentData* data = Schema_CreateComponentData();
  if (data == nullptr) return;
  Schema_Object* fields = Schema_GetComponentDataFields(data);
  Schema_AddInt32(fields, 1, 7);
  static const std::int32_t kList[] = {1, 2, 3};
  Schema_AddInt32List(fields, 2, kList, 3);
  static const char text[] = "hello";
  Schema_AddBytes(fields, 3, reinterpret_cast<const std::uint8_t*>(text), 5);
  Schema_Object* inner = Schema_AddObject(fields, 5);
  Schema_AddInt32(inner, 1, 9);
  std::uint8_t* owned = Schema_AllocateBuffer(fields, 4);
  if (owned != nullptr) Schema_AddBytes(fields, 3, owned, 4);
  // Serialise and merge back into a fresh object.
  const std::uint32_t length = Schema_GetWriteBufferLength(fields);
  std::vector<std::uint8_t> bytes(length);
  const bool serialized = Schema_SerializeToBuffer(fields, bytes.data(), length) != 0;
  if (!serialized) {
    EXPECT_NE(Schema_GetError(fields), nullptr);
  }
  Schema_GenericData* generic = Schema_CreateGenericData();
  if (generic != nullptr && serialized) {
    Schema_Object* object = Schema_GetGenericDataObject(generic);
    if (Schema_MergeFromBuffer(object, bytes.data(), length) == 0) {
      EXPECT_NE(Schema_GetError(object), nullptr);
    }
  }
  if (generic != nullptr) Schema_DestroyGenericData(Schema_CopyGenericData(generic));
  Schema_DestroyGenericData(generic);
  Schema_CommandRequest* request = Schema_CreateCommandRequest();
  if (request != nullptr) Schema_DestroyCommandRequest(Schema_CopyCommandRequest(request));
  Schema_DestroyCommandRequest(request);
  Schema_CommandResponse* response = Schema_CreateCommandResponse();
  if (response != nullptr) {
    Schema_AddInt64(Schema_GetCommandResponseObject(response), 1, 5);
    Schema_DestroyCommandResponse(Schema_CopyCommandResponse(response));
  }
  Schema_DestroyCommandResponse(response);
  // A copy is either a handle (maybe empty with an error) or null.
  Schema_ComponentData* copy = Schema_CopyComponentData(data);
  Schema_DestroyComponentData(copy);

  Schema_ComponentUpdate* update = Schema_CreateComponentUpdate();
  if (update != nullptr) {
    Schema_AddComponentUpdateClearedField(update, 7);
    Schema_AddInt32(Schema_GetComponentUpdateFields(update), 1, 8);
    Schema_AddObject(Schema_GetComponentUpdateEvents(update), 1);
    (void)Schema_ApplyComponentUpdateToData(update, data);
    Schema_ComponentUpdate* copied = Schema_CopyComponentUpdate(update);
    if (copied != nullptr) (void)Schema_MergeComponentUpdateIntoUpdate(copied, update);
    Schema_DestroyComponentUpdate(copied);
  }
  Schema_DestroyComponentUpdate(update);
  Schema_ComponentUpdate* converted =
      Schema_ConvertComponentDataIntoUpdate(bundle, kComponent, data, nullptr, &Ignore);
  Schema_DestroyComponentUpdate(converted);
  Schema_DestroyComponentData(data);
}

TEST(SchemaAllocation, NoValueTypeCallThrowsWhenTheNthAllocationFails) {
  const std::vector<std::uint8_t> bytes = BundleBytes();
  Schema_Bundle* bundle = Schema_Bundle_Load(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  ASSERT_NE(bundle, nullptr);
  ASSERT_EQ(Schema_Bundle_GetError(bundle), nullptr);
  bool completed = false;
  std::int64_t n = 1;
  for (; n < kMaxRuns && !completed; ++n) {
    CountingAllocator counting;
    counting.FailAllocationNumber(n);
    ValueTypeCalls(bundle);
    completed = counting.allocations() < n;
    EXPECT_EQ(counting.outstanding_bytes(), 0) << n;
  }
  EXPECT_TRUE(completed);
  EXPECT_GT(n, 20);  // the sequence really allocates
  Schema_Bundle_Destroy(bundle);
}

TEST(SchemaAllocation, NoBundleCallThrowsWhenTheNthAllocationFails) {
  const std::vector<std::uint8_t> bytes = BundleBytes();
  bool completed = false;
  std::int64_t n = 1;
  for (; n < kMaxRuns && !completed; ++n) {
    CountingAllocator counting;
    counting.FailAllocationNumber(n);
    Schema_Bundle* bundle =
        Schema_Bundle_Load(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    completed = counting.allocations() < n;
    if (completed) {
      ASSERT_NE(bundle, nullptr);
      EXPECT_EQ(Schema_Bundle_GetError(bundle), nullptr);
    }
    // Null only when the handle itself could not be allocated. A failed
    // load says why; a load that survived the failure (a lost source
    // position is only missing from messages) gives a usable bundle.
    if (bundle != nullptr && Schema_Bundle_GetError(bundle) == nullptr) {
      counting.FailAllocationNumber(-(1 << 30));
      Schema_ComponentData* data = Schema_CreateComponentData();
      Schema_ComponentUpdate* update =
          Schema_ConvertComponentDataIntoUpdate(bundle, kComponent, data, nullptr, &Ignore);
      EXPECT_NE(update, nullptr) << n;
      Schema_DestroyComponentUpdate(update);
      Schema_DestroyComponentData(data);
    }
    Schema_Bundle_Destroy(bundle);
    EXPECT_EQ(counting.outstanding_bytes(), 0) << n;
  }
  EXPECT_TRUE(completed);
  EXPECT_GT(n, 20);  // the sequence really allocates
}

}  // namespace
}  // namespace quendalith::schema
