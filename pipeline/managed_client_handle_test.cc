/*
 * Checks who frees what in a handle that can hold a schema object, a user object or both. Most
 * tests build a vtable whose callbacks tally into a CallbackCounts, run one path, and compare the
 * frees and live objects with what that path should leave; some also watch a CountingAllocator for
 * bytes still outstanding. One table-driven test steers its serialize callback through two
 * file-level pointers, which must be set before the handle serialises. The last two tests go
 * through the exported acquire and release functions, first with records an op list has adopted,
 * then with records built by hand.
 */
#include "pipeline/managed_client_handle.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <string>

#include "foundations/testing/counting_allocator.h"
#include "pipeline/op_list.h"
#include "pipeline/testing/pipeline.h"
#include "schema_object/value_types.h"

namespace quendalith {
namespace {

using namespace worker::c;         // NOLINT: the C API under test
using namespace pipeline_testing;  // NOLINT: shared test helpers

// In both halves the callback has already made a user object when the failure shows, so each must
// end in one more free. The schema object is Deserialize's from the call on, which is why the test
// never destroys it.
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
  // Checks the setup: without a recorded error the next call would succeed and the test would
  // prove nothing about the message.
  ASSERT_NE(Schema_ComponentDataGetError(broken), nullptr);
  auto errored = ComponentDataHandle::Deserialize(v, {54, 0}, broken);
  ASSERT_FALSE(errored.ok());
  // A search from position 0 that must match at 0 is a prefix test; the text after the prefix is
  // the schema library's own and is not pinned down.
  EXPECT_EQ(errored.message().rfind("schema object contains error: ", 0), 0u);
  // The count runs on from the first half: one free for the refused object and one for this one.
  EXPECT_EQ(counts.frees, 2);
  EXPECT_EQ(counts.live, 0);
}

TEST(ManagedClientHandle, WithoutDeserializeCallbackOnlyTheSchemaObjectIsKept) {
  CallbackCounts counts;
  Worker_ComponentVtable v = CountingVtable(54, &counts);
  // Clears the callback of the update kind, the one an update handle uses; a missing callback
  // gives a good handle without a user object, not an error.
  v.component_update_deserialize = nullptr;
  auto handle = ComponentUpdateHandle::Deserialize(v, {54, 0}, UpdateWithValue(3));
  ASSERT_TRUE(handle.ok());
  EXPECT_EQ(handle->user_handle(), nullptr);
  EXPECT_TRUE(handle->owns_schema());
}

TEST(ManagedClientHandle, ResetFreesBothFormsOnceAndLeavesItEmpty) {
  CallbackCounts counts;
  const Worker_ComponentVtable v = CountingVtable(54, &counts);
  // Declared outside the inner scope, so that the handle is gone before the outstanding bytes are
  // compared with 0.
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
  // A second table at another address with the same callbacks, as an op list would hold.
  const Worker_ComponentVtable copy = v;
  auto owned = ComponentDataHandle::Deserialize(v, {54, 0}, DataWithValue(5));
  ASSERT_TRUE(owned.ok());
  {
    auto borrowed =
        ComponentDataHandle::Borrow({54, 0}, &v, owned->schema(), owned->user_handle());
    // Rebinding must change the vtable address without making the handle an owner of what it
    // borrowed.
    borrowed.RebindVtable(&copy);
    EXPECT_EQ(borrowed.ToPublic().reserved, &copy);
    EXPECT_EQ(borrowed.ToPublic().user_handle, owned->user_handle());
  }
  // The borrowed handle has been destroyed by now; a count of 1 here would mean the object gets
  // freed again by the Reset below.
  EXPECT_EQ(counts.frees, 0);
  owned->Reset();
  EXPECT_EQ(counts.frees, 1);
  EXPECT_EQ(counts.live, 0);
}

TEST(ManagedClientHandle, EnsureSerializedCallsTheSerializerOnce) {
  CallbackCounts counts;
  const Worker_ComponentVtable v = CountingVtable(54, &counts);
  // Starts with a user object and no schema object, the one state in which EnsureSerialized has to
  // call the vtable. The handle owns the object, and counts and v are declared first so that they
  // outlive its destructor.
  ComponentDataHandle handle({54, 0}, &v, nullptr, false, new UserObject{8});
  // The object was made here and not by the deserialize callback, so it is counted by hand to
  // balance the later free.
  ++counts.live;
  Schema_ComponentData* first = handle.EnsureSerialized();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(handle.EnsureSerialized(), first);
  EXPECT_EQ(counts.serializes, 1);
  EXPECT_EQ(Schema_GetInt32(Schema_GetComponentDataFields(first), 1), 8);
}

// What a serialize callback does inside EnsureSerialized, and which of its
// allocations the host's allocator refuses.
enum class Made { kNothing, kWhole, kLarge };
// kCreate and kFirstCreateOnly refuse the same call; they differ in whether the callback then
// tries again.
enum class Refused { kNone, kCreate, kBuffer, kFirstCreateOnly };

struct SerializeCase {
  const char* name;
  Made made;
  Refused refused;
  const char* outcome;  // "object", "null" or "bad_alloc"
};

// How the callback finds its case and allocator. The test points both at objects of the current
// loop pass, so they must not be used after it.
testing_support::CountingAllocator* serialize_allocator = nullptr;
const SerializeCase* serialize_case = nullptr;

// Each refusal is switched off again before the callback returns, so that only the chosen
// allocation fails and the handle's own work is unaffected.
void SerializeAsTheCaseSays(std::uint32_t, void*, void*, Schema_ComponentData** out) {
  const SerializeCase& c = *serialize_case;
  if (c.refused == Refused::kCreate || c.refused == Refused::kFirstCreateOnly) {
    // The count is far above what one call needs, so the creation fails however many allocations
    // it tries.
    serialize_allocator->FailNextAllocations(1 << 30);
  }
  Schema_ComponentData* data = Schema_CreateComponentData();
  serialize_allocator->FailNextAllocations(0);
  // A callback that tries again once memory is back.
  if (data == nullptr && c.refused == Refused::kFirstCreateOnly) {
    data = Schema_CreateComponentData();
  }
  if (data != nullptr && c.made == Made::kLarge) {
    if (c.refused == Refused::kBuffer) serialize_allocator->FailNextAllocations(1 << 30);
    // Larger than any slab the root holds: it needs memory.
    (void)Schema_AllocateBuffer(Schema_GetComponentDataFields(data), 1 << 20);
    serialize_allocator->FailNextAllocations(0);
  }
  // Gives a null result although no allocation was refused, the counterpart of kCreate, where the
  // null does come from a refusal.
  if (c.made == Made::kNothing && data != nullptr) {
    Schema_DestroyComponentData(data);
    data = nullptr;
  }
  *out = data;
}

// Regression: a callback whose Schema_Create* got no memory made a null
// that passed for the callback's fault ("vtable serialize did not create a
// valid schema object"); memory running out is thrown, as everywhere else.
TEST(ManagedClientHandle, EnsureSerializedThrowsWhenTheCallbackRanOutOfMemory) {
  // Neither a null result nor a refusal decides alone: null without a refusal stays null, and a
  // refusal followed by a whole object still gives the object. The refused buffer leaves an object
  // that is not null but holds an error, and that must throw.
  const SerializeCase kCases[] = {
      {"no object, nothing refused", Made::kNothing, Refused::kNone, "null"},
      {"a whole object, nothing refused", Made::kWhole, Refused::kNone, "object"},
      {"a large object, nothing refused", Made::kLarge, Refused::kNone, "object"},
      {"no object: Schema_Create got no memory", Made::kWhole, Refused::kCreate, "bad_alloc"},
      {"a large object whose buffer got no memory", Made::kLarge, Refused::kBuffer,
       "bad_alloc"},
      {"a whole object made after a refusal", Made::kWhole, Refused::kFirstCreateOnly,
       "object"},
  };
  for (const SerializeCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new allocator for each case keeps a refusal in one row from colouring the next.
    testing_support::CountingAllocator allocator;
    serialize_allocator = &allocator;
    serialize_case = &c;
    Worker_ComponentVtable v{};
    v.component_data_serialize = &SerializeAsTheCaseSays;
    int user_object = 0;
    // The callback ignores the user object, so the address of a local int will do; it gives the
    // handle something to serialise, and borrowing keeps it from being freed.
    auto handle = ComponentDataHandle::Borrow({54, 0}, &v, nullptr, &user_object);
    std::string outcome;
    try {
      outcome = handle.EnsureSerialized() != nullptr ? "object" : "null";
    } catch (const std::bad_alloc&) {
      outcome = "bad_alloc";
    }
    EXPECT_EQ(outcome, c.outcome);
    // The schema object made on demand belongs to the handle even though the user object is
    // borrowed, so Reset must bring the bytes back to 0.
    handle.Reset();
    EXPECT_EQ(allocator.outstanding_bytes(), 0);
  }
}

// Acquire and release of the four record kinds, through the exported
// functions, on records held by an op list.
template <typename Record, typename Handle>
void CheckAcquireAndRelease(Handle handle, Record* (*acquire)(const Record*),
                            void (*release)(Record*), CallbackCounts& counts) {
  // Declared outside the block so that it outlives the list it was acquired from.
  Record* copy = nullptr;
  {
    auto list = message_pipeline::OpList::Create();
    const Record shown = list->Adopt(std::move(handle));
    copy = acquire(&shown);
    ASSERT_NE(copy, nullptr);
    // Both pointers must differ: sharing either form with the list would leave the copy dangling
    // once the list is destroyed.
    EXPECT_NE(copy->schema_type, shown.schema_type);
    EXPECT_NE(copy->user_handle, shown.user_handle);
    EXPECT_EQ(counts.copies, 1);
  }
  // The list and its vtable copy are gone; the acquired record stands alone.
  EXPECT_EQ(counts.frees, 1);
  EXPECT_EQ(static_cast<UserObject*>(copy->user_handle)->value, 6);
  release(copy);
  // One free came from the list's object and one from the copy's, with no object freed twice.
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
    // The index must reach the callbacks; a non-zero value tells it from the default of 0, and the
    // response case uses 4.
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
  // A user object that cannot be copied makes the whole acquire fail, rather than give a record
  // without it.
  Worker_CommandRequest with_user{&v, 54, 1, nullptr, &object};
  EXPECT_EQ(Worker_AcquireCommandRequest(&with_user), nullptr);

  // Schema object only: copied without any callback.
  Worker_ComponentData schema_only{&v, 54, DataWithValue(2), nullptr};
  Worker_ComponentData* copy = Worker_AcquireComponentData(&schema_only);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(Schema_GetInt32(Schema_GetComponentDataFields(copy->schema_type), 1), 2);
  Worker_ReleaseComponentData(copy);
  // Acquire made its own schema object, so the original is still the test's to destroy.
  Schema_DestroyComponentData(schema_only.schema_type);
  EXPECT_EQ(counts.copies + counts.frees, 0);
}

}  // namespace
}  // namespace quendalith
