#include "pipeline/op_list.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "foundations/testing/counting_allocator.h"
#include "pipeline/global_data.h"
#include "pipeline/testing/pipeline.h"

namespace quendalith::message_pipeline {
namespace {

using namespace worker::c;         // NOLINT: the C API under test
using namespace pipeline_testing;  // NOLINT: shared test helpers
using testing_support::CountingAllocator;

// Handles as the pipeline makes them: deserialised through the vtable.
ComponentDataHandle Data(const Worker_ComponentVtable& v, std::uint32_t id, std::int32_t value) {
  auto h = ComponentDataHandle::Deserialize(v, {id, 0}, DataWithValue(value));
  EXPECT_TRUE(h.ok());
  return std::move(h).value();
}
ComponentUpdateHandle Update(const Worker_ComponentVtable& v, std::uint32_t id,
                             std::int32_t value) {
  auto h = ComponentUpdateHandle::Deserialize(v, {id, 0}, UpdateWithValue(value));
  EXPECT_TRUE(h.ok());
  return std::move(h).value();
}
CommandRequestHandle Request(const Worker_ComponentVtable& v, std::uint32_t id,
                             std::uint32_t index, std::int32_t value) {
  auto h = CommandRequestHandle::Deserialize(v, {id, index}, RequestWithValue(value));
  EXPECT_TRUE(h.ok());
  return std::move(h).value();
}
CommandResponseHandle Response(const Worker_ComponentVtable& v, std::uint32_t id,
                               std::uint32_t index, std::int32_t value) {
  auto h = CommandResponseHandle::Deserialize(v, {id, index}, ResponseWithValue(value));
  EXPECT_TRUE(h.ok());
  return std::move(h).value();
}

// One op of every kind; returns the number of user objects it made.
int FillEveryKind(OpList& list, const Worker_ComponentVtable& v) {
  const double load = 0.5;
  const Worker_GaugeMetric gauges[] = {{"gauge", 1.5}};
  const Worker_HistogramMetricBucket buckets[] = {{1.0, 2}, {2.0, 3}};
  const Worker_HistogramMetric histograms[] = {{"histogram", 4.0, 2, buckets}};
  const Worker_Metrics metrics{&load, 1, gauges, 1, histograms};
  const std::string_view attributes[] = {"a", "b"};

  list.AddDisconnect(4, "Disconnected: gone");
  list.AddFlagUpdate("flag", std::string_view("value"));
  list.AddLogMessage(WORKER_LOG_LEVEL_WARN, "careful");
  list.AddMetrics(metrics);
  list.AddCriticalSection(true);
  list.AddEntity(7);
  list.RemoveEntity(8);
  list.ReserveEntityIdsResponse(1, 0, "", 100, 5);
  list.CreateEntityResponse(2, 0, "", 9);
  list.DeleteEntityResponse(3, 9, 0, "");
  qsl::vector<OpList::QueryEntity> entities(1);
  entities[0].entity_id = 11;
  entities[0].components.push_back(Data(v, 54, 1));
  list.EntityQueryResponse(4, 0, "", 0, &entities);
  list.AddComponent(7, Data(v, 54, 2));
  list.RemoveComponent(7, 55);
  list.AuthorityChange(7, 54, WORKER_AUTHORITY_AUTHORITATIVE);
  list.ComponentUpdate(7, Update(v, 54, 3));
  list.CommandRequest(5, 7, 1000, "caller", attributes, Request(v, 54, 2, 4));
  list.CommandResponse(6, 7, 1, "", Response(v, 54, 2, 5));
  return 5;
}

TEST(OpList, HoldsEveryKindAndFreesEachUserObjectOnce) {
  CallbackCounts counts;
  const Worker_ComponentVtable v = CountingVtable(54, &counts);
  {
    OpListPtr list = OpList::Create();
    const int made = FillEveryKind(*list, v);
    EXPECT_EQ(counts.live, made);
    ASSERT_EQ(list->size(), 17u);
    for (std::size_t i = 0; i < list->size(); ++i) {
      EXPECT_EQ(list->ops()[i].op_type, i + 1) << "op " << i;
    }
    const Worker_Op* ops = list->ops().data();
    EXPECT_STREQ(ops[0].op.disconnect.reason, "Disconnected: gone");
    EXPECT_STREQ(ops[1].op.flag_update.value, "value");
    EXPECT_EQ(*ops[3].op.metrics.metrics.load, 0.5);
    EXPECT_EQ(ops[3].op.metrics.metrics.histogram_metrics[0].buckets[1].samples, 3u);
    EXPECT_EQ(ops[10].op.entity_query_response.result_count, 1u);
    EXPECT_EQ(ops[10].op.entity_query_response.results[0].components[0].component_id, 54u);
    const Worker_AddComponentOp& add = ops[11].op.add_component;
    EXPECT_EQ(Schema_GetInt32(Schema_GetComponentDataFields(add.data.schema_type), 1), 2);
    EXPECT_EQ(static_cast<UserObject*>(add.data.user_handle)->value, 2);
    EXPECT_NE(add.data.reserved, nullptr);
    const Worker_CommandRequestOp& request = ops[15].op.command_request;
    EXPECT_EQ(request.request.command_index, 2u);
    EXPECT_STREQ(request.caller_attribute_set.attributes[1], "b");
    EXPECT_EQ(ops[16].op.command_response.response.command_index, 2u);
    EXPECT_EQ(counts.frees, 0);
  }
  EXPECT_EQ(counts.frees, 5);
  EXPECT_EQ(counts.live, 0);
}

TEST(OpList, ShorterKindsLeaveTheRestOfTheOpZero) {
  OpListPtr list = OpList::Create();
  list->AddCriticalSection(false);
  list->AddFlagUpdate("removed", std::nullopt);
  list->AddFlagUpdate("empty", std::string_view(""));
  const Worker_Op& op = list->ops()[0];
  const auto* bytes = reinterpret_cast<const unsigned char*>(&op.op);
  for (std::size_t i = 0; i < sizeof op.op; ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;
  EXPECT_EQ(list->ops()[1].op.flag_update.value, nullptr);
  ASSERT_NE(list->ops()[2].op.flag_update.value, nullptr);
  EXPECT_STREQ(list->ops()[2].op.flag_update.value, "");
}

// A received component costs its op record (88 bytes, the C API's) and the
// handle that owns its data: 32 bytes, where the handle once kept its user
// object with a deleter of its own and took 56.
TEST(OpList, ComponentOpsCostTheOpRecordAndASmallHandle) {
  CallbackCounts counts;
  const Worker_ComponentVtable v = CountingVtable(54, &counts);
  constexpr std::int64_t kComponents = 1024;
  std::vector<ComponentDataHandle> handles;
  for (std::int64_t i = 0; i < kComponents; ++i) {
    handles.push_back(Data(v, 54, static_cast<std::int32_t>(i)));
  }
  CountingAllocator allocator;
  OpListPtr list = OpList::Create();
  for (std::int64_t i = 0; i < kComponents; ++i) list->AddComponent(i, std::move(handles[i]));
  list->ReleaseSpareCapacity();
  const std::int64_t held = allocator.outstanding_bytes();
  // The list's own blocks (record, vtable copy) aside.
  EXPECT_LE(held, kComponents * (88 + 32) + 1024) << held << " bytes";
  EXPECT_EQ(list->ops()[kComponents - 1].op.add_component.data.component_id, 54u);
  list.reset();
  EXPECT_EQ(counts.live, 0);
}

// A list's components of one vtable need its first block only; its texts
// take the next.
TEST(OpList, OneVtableCopyFitsTheFirstBlock) {
  CallbackCounts counts;
  const Worker_ComponentVtable v = CountingVtable(54, &counts);
  OpListPtr list = OpList::Create();
  list->AddComponent(1, Data(v, 54, 1));
  list->ComponentUpdate(1, Update(v, 54, 2));
  EXPECT_EQ(list->arena().current_block(), list->arena().first_block());
  EXPECT_FALSE(list->holds_nothing());
  list->AddLogMessage(1, "a text");
  EXPECT_NE(list->arena().current_block(), list->arena().first_block());
}

TEST(OpList, HoldsNothingUntilSomethingIsAdded) {
  CallbackCounts counts;
  const Worker_ComponentVtable v = CountingVtable(54, &counts);
  OpListPtr list = OpList::Create();
  EXPECT_TRUE(list->holds_nothing());
  OpListPtr other = OpList::Create();
  other->AddEntity(3);
  list->Splice(other);
  EXPECT_FALSE(list->holds_nothing());
  // A vtable copy alone (an append that failed after it) counts too.
  OpListPtr copied = OpList::Create();
  (void)copied->Adopt(Data(v, 54, 1));
  EXPECT_FALSE(copied->holds_nothing());
}

TEST(OpList, LeavesNothingAllocatedAfterDestroy) {
  CountingAllocator allocator;
  CallbackCounts counts;
  const Worker_ComponentVtable v = CountingVtable(54, &counts);
  {
    OpListPtr empty = OpList::Create();
    EXPECT_EQ(allocator.last_allocation_size(), 384u);
  }
  OpListPtr list = OpList::Create();
  FillEveryKind(*list, v);
  // Enough text to take the arena past its first block.
  for (int i = 0; i < 40; ++i) list->AddLogMessage(1, std::string(50, 'x'));
  list.reset();
  EXPECT_EQ(allocator.outstanding_bytes(), 0);
  EXPECT_EQ(counts.live, 0);
}

TEST(OpList, ReservedRunOfUpdatesIsAppendedWithoutGrowingTheArrays) {
  CountingAllocator allocator;
  CallbackCounts counts;
  const Worker_ComponentVtable v = CountingVtable(54, &counts);
  constexpr int kRun = 64;
  std::vector<ComponentUpdateHandle> handles;
  for (int i = 0; i < kRun; ++i) handles.push_back(Update(v, 54, i));
  OpListPtr list = OpList::Create();
  // An op already there, and the vtable copied by the first update.
  list->AddEntity(1);
  list->ComponentUpdate(0, std::move(handles[0]));
  list->ReserveUpdates(kRun - 1);
  const Worker_Op* ops = list->ops().data();
  const std::int64_t allocations = allocator.allocations();
  for (int i = 1; i < kRun; ++i) list->ComponentUpdate(i, std::move(handles[i]));
  EXPECT_EQ(allocator.allocations() - allocations, 0);
  EXPECT_EQ(list->ops().data(), ops);
  ASSERT_EQ(list->size(), static_cast<std::size_t>(kRun + 1));
  for (int i = 0; i < kRun; ++i) {
    const auto& update = list->ops()[i + 1].op.component_update;
    EXPECT_EQ(update.entity_id, i);
    EXPECT_EQ(static_cast<UserObject*>(update.update.user_handle)->value, i);
  }
  handles.clear();
  list.reset();
  EXPECT_EQ(counts.live, 0);
  EXPECT_EQ(allocator.outstanding_bytes(), 0);
}

// The user objects freed, in order (the vtables below record them).
std::vector<std::int32_t>* freed_values = nullptr;

void RecordFree(void* user_data, void* handle) {
  freed_values->push_back(static_cast<UserObject*>(handle)->value);
  FreeObject(user_data, handle);
}

// Long lists of every kind that carries data, a borrowed update among
// them: destroying the list frees each kind front to back (responses,
// requests, updates, data), every user object once and every schema object
// the list owns, leaving the borrowed one to its owner.
TEST(OpList, DestroysLongListsFrontToBackKindByKind) {
  CountingAllocator allocator;
  CallbackCounts counts;
  std::vector<std::int32_t> freed;
  freed_values = &freed;
  Worker_ComponentVtable v = CountingVtable(54, &counts);
  v.component_data_free = [](std::uint32_t, void* u, void* h) { RecordFree(u, h); };
  v.component_update_free = [](std::uint32_t, void* u, void* h) { RecordFree(u, h); };
  v.command_request_free = [](std::uint32_t, std::uint32_t, void* u, void* h) {
    RecordFree(u, h);
  };
  v.command_response_free = [](std::uint32_t, std::uint32_t, void* u, void* h) {
    RecordFree(u, h);
  };

  constexpr int kCount = 40;
  constexpr int kBorrowedAt = 17;
  Schema_ComponentUpdate* borrowed = UpdateWithValue(-1);
  std::vector<std::int32_t> expected;
  {
    OpListPtr list = OpList::Create();
    // Interleaved, as a busy connection delivers them.
    for (int i = 0; i < kCount; ++i) {
      list->AddComponent(1, Data(v, 54, 1000 + i));
      if (i == kBorrowedAt) {
        list->ComponentUpdate(1, ComponentUpdateHandle::Borrow({54, 0}, &v, borrowed, nullptr));
      } else {
        list->ComponentUpdate(1, Update(v, 54, 2000 + i));
      }
      if (i % 3 == 0) {
        list->CommandRequest(i, 1, 100, "caller", {}, Request(v, 54, 1, 3000 + i));
        list->CommandResponse(i, 1, 0, "", Response(v, 54, 1, 4000 + i));
      }
    }
    for (int base : {4000, 3000}) {
      for (int i = 0; i < kCount; i += 3) expected.push_back(base + i);
    }
    for (int i = 0; i < kCount; ++i) {
      if (i != kBorrowedAt) expected.push_back(2000 + i);
    }
    for (int i = 0; i < kCount; ++i) expected.push_back(1000 + i);
    EXPECT_EQ(counts.live, static_cast<int>(expected.size()));
  }
  freed_values = nullptr;
  EXPECT_EQ(freed, expected);
  EXPECT_EQ(counts.live, 0);
  // The borrowed update is whole and still its owner's to free.
  EXPECT_EQ(Schema_GetInt32(Schema_GetComponentUpdateFields(borrowed), 1), -1);
  Schema_DestroyComponentUpdate(borrowed);
  EXPECT_EQ(allocator.outstanding_bytes(), 0);
}

// Every allocation of building a list fails once in turn: the list built so
// far is destroyed with nothing left over and no user object lost.
TEST(OpList, FailingAllocationsHalfWayLeakNothing) {
  CallbackCounts counts;
  const Worker_ComponentVtable v = CountingVtable(54, &counts);
  int failures = 0;
  for (int n = 1; n < 400; ++n) {
    CountingAllocator allocator;
    allocator.FailAllocationNumber(n);
    try {
      OpListPtr list = OpList::Create();
      FillEveryKind(*list, v);
      for (int i = 0; i < 20; ++i) list->AddLogMessage(1, std::string(50, 'x'));
    } catch (const std::bad_alloc&) {
      ++failures;
    }
    ASSERT_EQ(allocator.outstanding_bytes(), 0) << "failing allocation " << n;
    ASSERT_EQ(counts.live, 0) << "failing allocation " << n;
  }
  EXPECT_GT(failures, 20);
}

// Splicing one list behind another, as the pipeline hands staged ops
// over. A list whose ops point only at handles comes back empty for reuse,
// its handles rebound to the target's vtable copies (so the source may be
// destroyed first); one with texts or arrays in its arena is kept by the
// target. Either way the ops keep their order, read the same, and each
// user object is freed once, kind by kind front to back across both parts.
TEST(OpList, SpliceAppendsInOrderAndOwnsWhatTheOpsPointTo) {
  struct Case {
    const char* name;
    bool texts;  // the source list carves texts from its arena
  };
  for (const Case& c : {Case{"handles only", false}, Case{"with texts", true}}) {
    SCOPED_TRACE(c.name);
    CountingAllocator allocator;
    CallbackCounts counts;
    std::vector<std::int32_t> freed;
    freed_values = &freed;
    Worker_ComponentVtable v = CountingVtable(54, &counts);
    v.component_data_free = [](std::uint32_t, void* u, void* h) { RecordFree(u, h); };
    v.component_update_free = [](std::uint32_t, void* u, void* h) { RecordFree(u, h); };
    v.command_response_free = [](std::uint32_t, std::uint32_t, void* u, void* h) {
      RecordFree(u, h);
    };
    {
      OpListPtr target = OpList::Create();
      target->AddEntity(1);
      target->ComponentUpdate(1, Update(v, 54, 10));
      target->AddComponent(1, Data(v, 54, 20));

      OpListPtr source = OpList::Create();
      source->ComponentUpdate(1, Update(v, 54, 11));
      source->AuthorityChange(1, 54, WORKER_AUTHORITY_AUTHORITATIVE);
      source->AddComponent(1, Data(v, 54, 21));
      if (c.texts) {
        source->CommandResponse(3, 1, 0, "", Response(v, 54, 1, 30));
        source->AddLogMessage(WORKER_LOG_LEVEL_INFO, "kept in the source's arena");
      }
      const std::size_t total = target->size() + source->size();

      target->Splice(source);
      ASSERT_EQ(target->size(), total);
      if (c.texts) {
        EXPECT_EQ(source, nullptr);
      } else {
        ASSERT_NE(source, nullptr);
        EXPECT_TRUE(source->empty());
        // Reused as a staging list is, then destroyed before the target.
        source->ComponentUpdate(2, Update(v, 54, 99));
        source.reset();
        ASSERT_EQ(freed, std::vector<std::int32_t>{99});
        freed.clear();
      }
      const std::vector<std::uint8_t> types = [&] {
        std::vector<std::uint8_t> out;
        for (const Worker_Op& op : target->ops()) out.push_back(op.op_type);
        return out;
      }();
      std::vector<std::uint8_t> expected_types = {
          WORKER_OP_TYPE_ADD_ENTITY,       WORKER_OP_TYPE_COMPONENT_UPDATE,
          WORKER_OP_TYPE_ADD_COMPONENT,    WORKER_OP_TYPE_COMPONENT_UPDATE,
          WORKER_OP_TYPE_AUTHORITY_CHANGE, WORKER_OP_TYPE_ADD_COMPONENT};
      if (c.texts) {
        expected_types.push_back(WORKER_OP_TYPE_COMMAND_RESPONSE);
        expected_types.push_back(WORKER_OP_TYPE_LOG_MESSAGE);
      }
      EXPECT_EQ(types, expected_types);
      const Worker_Op* ops = target->ops().data();
      const auto* update_vtable = ops[1].op.component_update.update.reserved;
      EXPECT_EQ(Schema_GetInt32(Schema_GetComponentUpdateFields(
                                    ops[3].op.component_update.update.schema_type),
                                1),
                11);
      EXPECT_EQ(static_cast<UserObject*>(ops[5].op.add_component.data.user_handle)->value, 21);
      if (c.texts) {
        EXPECT_EQ(ops[6].op.command_response.response.command_index, 1u);
        EXPECT_STREQ(ops[7].op.log_message.message, "kept in the source's arena");
      } else {
        // One vtable copy, the target's, behind every record.
        EXPECT_EQ(ops[3].op.component_update.update.reserved, update_vtable);
        EXPECT_EQ(ops[5].op.add_component.data.reserved, update_vtable);
      }
      EXPECT_EQ(counts.frees, c.texts ? 0 : 1);  // the reused source's update
    }
    freed_values = nullptr;
    std::vector<std::int32_t> expected_freed = {10, 11, 20, 21};
    if (c.texts) expected_freed.insert(expected_freed.begin(), 30);
    EXPECT_EQ(freed, expected_freed);
    EXPECT_EQ(counts.live, 0);
    EXPECT_EQ(allocator.outstanding_bytes(), 0);
  }
}

// A splice that runs out of memory changes neither list.
TEST(OpList, SpliceThatFailsLeavesBothListsWhole) {
  CallbackCounts counts;
  const Worker_ComponentVtable v = CountingVtable(54, &counts);
  int failures = 0;
  for (int n = 1; n < 60; ++n) {
    CountingAllocator allocator;
    OpListPtr target = OpList::Create();
    for (int i = 0; i < 4; ++i) target->ComponentUpdate(1, Update(v, 54, i));
    OpListPtr source = OpList::Create();
    FillEveryKind(*source, v);
    OpListPtr plain = OpList::Create();
    for (int i = 0; i < 8; ++i) plain->AddComponent(1, Data(v, 54, i));
    allocator.FailAllocationNumber(n);
    for (OpListPtr* from : {&source, &plain}) {
      const std::size_t target_size = target->size();
      const std::size_t from_size = (*from)->size();
      try {
        target->Splice(*from);
      } catch (const std::bad_alloc&) {
        ++failures;
        ASSERT_NE(*from, nullptr);
        EXPECT_EQ(target->size(), target_size);
        EXPECT_EQ((*from)->size(), from_size);
      }
    }
    target.reset();
    source.reset();
    plain.reset();
    ASSERT_EQ(allocator.outstanding_bytes(), 0) << "failing allocation " << n;
    ASSERT_EQ(counts.live, 0) << "failing allocation " << n;
  }
  EXPECT_GT(failures, 3);
}

// A list handed to the user keeps no room its arrays grew into: 1100 ops
// grew the op array to room for 2048.
TEST(OpList, TheUsersRecordGivesBackSpareRoom) {
  CountingAllocator allocator;
  OpListPtr list = OpList::Create();
  for (int i = 0; i < 1100; ++i) list->AddEntity(i);
  const std::int64_t grown = allocator.outstanding_bytes();
  Worker_OpList* record = MakeWorkerOpList(std::move(list), nullptr);
  ASSERT_EQ(record->op_count, 1100u);
  for (std::uint32_t i = 0; i < record->op_count; ++i) {
    ASSERT_EQ(record->ops[i].op_type, WORKER_OP_TYPE_ADD_ENTITY);
    ASSERT_EQ(record->ops[i].op.add_entity.entity_id, static_cast<std::int64_t>(i));
  }
  EXPECT_LE(allocator.outstanding_bytes(),
            grown - static_cast<std::int64_t>(900 * sizeof(Worker_Op)));
  Worker_OpList_Destroy(record);
  EXPECT_EQ(allocator.outstanding_bytes(), 0);
}

TEST(OpList, WorkerOpListDestroyFreesBothListsAndIgnoresNull) {
  Worker_OpList_Destroy(nullptr);
  CountingAllocator allocator;
  CallbackCounts counts;
  const Worker_ComponentVtable v = CountingVtable(54, &counts);
  OpListPtr list = OpList::Create();
  OpListPtr loopback = OpList::Create();
  loopback->AddComponent(3, Data(v, 54, 9));
  list->InsertCopies(0, loopback->ops());
  list->AddEntity(3);
  Worker_OpList* record = MakeWorkerOpList(std::move(list), std::move(loopback));
  ASSERT_EQ(record->op_count, 2u);
  EXPECT_EQ(record->ops[0].op_type, WORKER_OP_TYPE_ADD_COMPONENT);
  Worker_OpList_Destroy(record);
  EXPECT_EQ(counts.frees, 1);
  EXPECT_EQ(allocator.outstanding_bytes(), 0);

  Worker_OpList* empty = MakeWorkerOpList(OpList::Create(), OpList::Create());
  EXPECT_EQ(empty->op_count, 0u);
  Worker_OpList_Destroy(empty);
  EXPECT_EQ(allocator.outstanding_bytes(), 0);
}

TEST(OpList, VtableWithoutFreeReleasesOnlyTheSchemaObjects) {
  CountingAllocator allocator;
  CallbackCounts counts;
  Worker_ComponentVtable v = CountingVtable(54, &counts);
  v.component_data_deserialize = nullptr;  // no user objects: nothing to free
  v.component_data_free = nullptr;
  {
    OpListPtr list = OpList::Create();
    list->AddComponent(1, Data(v, 54, 1));
    EXPECT_EQ(list->ops()[0].op.add_component.data.user_handle, nullptr);
  }
  EXPECT_EQ(counts.frees, 0);
  EXPECT_EQ(allocator.outstanding_bytes(), 0);
}

// A list outlives the state that registered its vtables and the metric
// keys it was given: it holds copies of both.
TEST(OpList, OutlivesItsConnectionsVtablesAndMetricKeys) {
  CallbackCounts counts;
  OpListPtr list = OpList::Create();
  {
    auto state = std::make_unique<GlobalData>();
    state->RegisterComponentVtable(CountingVtable(54, &counts));
    Logger api_logger(SilentLogger(), 16);
    const Worker_ComponentVtable* registered = state->LookupComponentVtable(54, api_logger);
    ASSERT_NE(registered, nullptr);
    list->AddComponent(1, Data(*registered, 54, 1));
    list->ComponentUpdate(1, Update(*registered, 54, 2));
    auto key = std::make_unique<std::string>("connection_owned_key");
    const Worker_GaugeMetric gauge{key->c_str(), 1.0};
    list->AddMetrics(Worker_Metrics{nullptr, 1, &gauge, 0, nullptr});
    EXPECT_NE(list->ops()[0].op.add_component.data.reserved, registered);
    // Same callbacks, in a copy the list owns.
    EXPECT_EQ(std::memcmp(list->ops()[0].op.add_component.data.reserved, registered,
                          sizeof *registered),
              0);
    EXPECT_EQ(list->ops()[0].op.add_component.data.reserved,
              list->ops()[1].op.component_update.update.reserved);
    key->assign("overwritten by the connection");
  }
  EXPECT_STREQ(list->ops()[2].op.metrics.metrics.gauge_metrics[0].key, "connection_owned_key");
  list.reset();  // frees through the list's own vtable copies (ASan checks)
  EXPECT_EQ(counts.frees, 2);
}

}  // namespace
}  // namespace quendalith::message_pipeline
