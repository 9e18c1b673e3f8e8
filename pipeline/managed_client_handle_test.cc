#include "pipeline/managed_client_handle.h"

#include <gtest/gtest.h>

#include "foundations/testing/counting_allocator.h"
#include "pipeline/op_list.h"
#include "pipeline/testing/pipeline.h"
#include "schema_object/value_types.h"

namespace quendalith {
namespace {

using namespace worker::c;         // NOLINT: the C API under test
using namespace pipeline_testing;  // NOLINT: shared test helpers

TEST(ManagedClientHandle, DeserializeFailuresFreeTheUserObjectAndSayWhy) {
  CallbackCounts counts;
  Worker_ComponentVtable v = CountingVtable(54, &counts);
  counts.deserialize_result = false;
  auto refused = ComponentDataHandle::Deserialize(v, {54, 0}, DataWithValue(1));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "vtable deserialize returned false");
  EXPECT_EQ(counts.frees, 1);

  counts.deserialize_result = true;
  Schema_ComponentData* broken = DataWithValue(1);
  // A read of the wrong type records an error in the root.
  Schema_Object* fields = Schema_GetComponentDataFields(broken);
  Schema_AddBytes(fields, 2, reinterpret_cast<const std::uint8_t*>("\xff"), 1);
  (void)Schema_GetObject(fields, 2);
  ASSERT_NE(Schema_ComponentDataGetError(broken), nullptr);
  auto errored = ComponentDataHandle::Deserialize(v, {54, 0}, broken);
  ASSERT_FALSE(errored.ok());
  EXPECT_EQ(errored.message().rfind("schema object contains error: ", 0), 0u);
  EXPECT_EQ(counts.frees, 2);
  EXPECT_EQ(counts.live, 0);
}

TEST(ManagedClientHandle, WithoutDeserializeCallbackOnlyTheSchemaObjectIsKept) {
  CallbackCounts counts;
  Worker_ComponentVtable v = CountingVtable(54, &counts);
  v.component_update_deserialize = nullptr;
  auto handle = ComponentUpdateHandle::Deserialize(v, {54, 0}, UpdateWithValue(3));
  ASSERT_TRUE(handle.ok());
  EXPECT_EQ(handle->user_handle(), nullptr);
  EXPECT_TRUE(handle->owns_schema());
}

TEST(ManagedClientHandle, ResetFreesBothFormsOnceAndLeavesItEmpty) {
  CallbackCounts counts;
  const Worker_ComponentVtable v = CountingVtable(54, &counts);
  testing_support::CountingAllocator heap;
  {
    auto handle = ComponentUpdateHandle::Deserialize(v, {54, 0}, UpdateWithValue(3));
    ASSERT_TRUE(handle.ok());
    ASSERT_EQ(counts.live, 1);
    handle->Reset();
    EXPECT_EQ(counts.frees, 1);
    EXPECT_EQ(counts.live, 0);
    EXPECT_EQ(handle->schema(), nullptr);
    EXPECT_EQ(handle->user_handle(), nullptr);
    EXPECT_FALSE(handle->owns_schema());
    handle->Reset();  // nothing left to free
  }
  // The destructor of the emptied handle frees nothing more.
  EXPECT_EQ(counts.frees, 1);
  EXPECT_EQ(heap.outstanding_bytes(), 0);
}

TEST(ManagedClientHandle, BorrowedUserObjectStaysTheCallersAfterARebind) {
  CallbackCounts counts;
  const Worker_ComponentVtable v = CountingVtable(54, &counts);
  const Worker_ComponentVtable copy = v;
  auto owned = ComponentDataHandle::Deserialize(v, {54, 0}, DataWithValue(5));
  ASSERT_TRUE(owned.ok());
  {
    auto borrowed =
        ComponentDataHandle::Borrow({54, 0}, &v, owned->schema(), owned->user_handle());
    borrowed.RebindVtable(&copy);
    EXPECT_EQ(borrowed.ToPublic().reserved, &copy);
    EXPECT_EQ(borrowed.ToPublic().user_handle, owned->user_handle());
  }
  EXPECT_EQ(counts.frees, 0);
  owned->Reset();
  EXPECT_EQ(counts.frees, 1);
  EXPECT_EQ(counts.live, 0);
}

TEST(ManagedClientHandle, EnsureSerializedCallsTheSerializerOnce) {
  CallbackCounts counts;
  const Worker_ComponentVtable v = CountingVtable(54, &counts);
  ComponentDataHandle handle({54, 0}, &v, nullptr, false, new UserObject{8});
  ++counts.live;
  Schema_ComponentData* first = handle.EnsureSerialized();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(handle.EnsureSerialized(), first);
  EXPECT_EQ(counts.serializes, 1);
  EXPECT_EQ(Schema_GetInt32(Schema_GetComponentDataFields(first), 1), 8);
}

// Acquire and release of the four record kinds, through the exported
// functions, on records held by an op list.
template <typename Record, typename Handle>
void CheckAcquireAndRelease(Handle handle, Record* (*acquire)(const Record*),
                            void (*release)(Record*), CallbackCounts& counts) {
  Record* copy = nullptr;
  {
    auto list = message_pipeline::OpList::Create();
    const Record shown = list->Adopt(std::move(handle));
    copy = acquire(&shown);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy->schema_type, shown.schema_type);
    EXPECT_NE(copy->user_handle, shown.user_handle);
    EXPECT_EQ(counts.copies, 1);
  }
  // The list and its vtable copy are gone; the acquired record stands alone.
  EXPECT_EQ(counts.frees, 1);
  EXPECT_EQ(static_cast<UserObject*>(copy->user_handle)->value, 6);
  release(copy);
  EXPECT_EQ(counts.frees, 2);
  EXPECT_EQ(counts.live, 0);
}

TEST(ComponentHandles, AcquiredRecordsOutliveTheirOpListAndReleaseOnce) {
  testing_support::CountingAllocator allocator;
  {
    CallbackCounts counts;
    const Worker_ComponentVtable v = CountingVtable(54, &counts);
    CheckAcquireAndRelease<Worker_ComponentData>(
        std::move(ComponentDataHandle::Deserialize(v, {54, 0}, DataWithValue(6))).value(),
        &Worker_AcquireComponentData, &Worker_ReleaseComponentData, counts);
  }
  {
    CallbackCounts counts;
    const Worker_ComponentVtable v = CountingVtable(54, &counts);
    CheckAcquireAndRelease<Worker_ComponentUpdate>(
        std::move(ComponentUpdateHandle::Deserialize(v, {54, 0}, UpdateWithValue(6))).value(),
        &Worker_AcquireComponentUpdate, &Worker_ReleaseComponentUpdate, counts);
  }
  {
    CallbackCounts counts;
    const Worker_ComponentVtable v = CountingVtable(54, &counts);
    CheckAcquireAndRelease<Worker_CommandRequest>(
        std::move(CommandRequestHandle::Deserialize(v, {54, 3}, RequestWithValue(6))).value(),
        &Worker_AcquireCommandRequest, &Worker_ReleaseCommandRequest, counts);
    EXPECT_EQ(counts.last_command_index, 3u);
  }
  {
    CallbackCounts counts;
    const Worker_ComponentVtable v = CountingVtable(54, &counts);
    CheckAcquireAndRelease<Worker_CommandResponse>(
        std::move(CommandResponseHandle::Deserialize(v, {54, 4}, ResponseWithValue(6))).value(),
        &Worker_AcquireCommandResponse, &Worker_ReleaseCommandResponse, counts);
    EXPECT_EQ(counts.last_command_index, 4u);
  }
  EXPECT_EQ(allocator.outstanding_bytes(), 0);
}

TEST(ComponentHandles, NullRecordsAndMissingCallbacksAreRefusedSafely) {
  EXPECT_EQ(Worker_AcquireComponentData(nullptr), nullptr);
  EXPECT_EQ(Worker_AcquireCommandResponse(nullptr), nullptr);
  Worker_ReleaseComponentUpdate(nullptr);
  Worker_ReleaseCommandRequest(nullptr);
  const Worker_ComponentData empty{};
  EXPECT_EQ(Worker_AcquireComponentData(&empty), nullptr);

  CallbackCounts counts;
  const Worker_ComponentVtable v = VtableWithoutCopyAndFree(54, &counts);
  UserObject object{1};
  Worker_CommandRequest with_user{&v, 54, 1, nullptr, &object};
  EXPECT_EQ(Worker_AcquireCommandRequest(&with_user), nullptr);

  // Schema object only: copied without any callback.
  Worker_ComponentData schema_only{&v, 54, DataWithValue(2), nullptr};
  Worker_ComponentData* copy = Worker_AcquireComponentData(&schema_only);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(Schema_GetInt32(Schema_GetComponentDataFields(copy->schema_type), 1), 2);
  Worker_ReleaseComponentData(copy);
  Schema_DestroyComponentData(schema_only.schema_type);
  EXPECT_EQ(counts.copies + counts.frees, 0);
}

}  // namespace
}  // namespace quendalith
