/*
 * Checks GlobalData through its public methods, on one thread and with a new object in each test.
 * Log output is judged by draining the logger's queue, and memory use and failed allocations
 * through a counting allocator set up after the state, so that the state's own construction is not
 * counted. The last test destroys the state on purpose, to see from inside a user callback which
 * members are still alive.
 */
#include "pipeline/global_data.h"

#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <string>

#include "foundations/testing/counting_allocator.h"
#include "pipeline/testing/pipeline.h"

namespace quendalith::message_pipeline {
namespace {

using namespace worker::c;         // NOLINT: the C API under test
using namespace pipeline_testing;  // NOLINT: shared test helpers

// Empties the queue, so a second call counts just what was logged since the first. Messages are
// counted whatever their level, and *last keeps its old value when there are none.
int QueuedErrors(Logger& logger, std::string* last) {
  int n = 0;
  LoggerMessage message;
  while (logger.Pop(message)) {
    ++n;
    *last = std::string(message.message);
  }
  return n;
}

TEST(GlobalData, UnknownComponentIsReportedOncePerId) {
  GlobalData state;
  Logger logger(SilentLogger(), 16);
  CallbackCounts counts;
  state.RegisterComponentVtable(CountingVtable(54, &counts));
  EXPECT_NE(state.LookupComponentVtable(54, logger), nullptr);
  std::string last;
  EXPECT_EQ(state.LookupComponentVtable(99, logger), nullptr);
  // The second miss on 99 must still return null but add no message, which the count of 1 below
  // shows.
  EXPECT_EQ(state.LookupComponentVtable(99, logger), nullptr);
  EXPECT_EQ(QueuedErrors(logger, &last), 1);
  EXPECT_EQ(last,
            "Encountered unknown component ID 99. This will be reported once only for each "
            "component ID.");
  EXPECT_EQ(state.LookupComponentVtable(100, logger), nullptr);
  // The queue was drained above, so this 1 belongs to id 100 alone: reporting 99 does not silence
  // other ids.
  EXPECT_EQ(QueuedErrors(logger, &last), 1);
}

TEST(GlobalData, DefaultVtableServesUnknownIdsSilently) {
  GlobalData state;
  Logger logger(SilentLogger(), 16);
  CallbackCounts counts;
  state.RegisterComponentVtable(CountingVtable(0, &counts));
  const Worker_ComponentVtable* found = state.LookupComponentVtable(1234, logger);
  ASSERT_NE(found, nullptr);
  // The default vtable comes back as registered, with its own id 0 and not the 1234 asked for.
  EXPECT_EQ(found->component_id, 0u);
  std::string last;
  EXPECT_EQ(QueuedErrors(logger, &last), 0);
}

TEST(GlobalData, AuthorityQueriesInsertNothingAndRemovalForgets) {
  GlobalData state;
  EXPECT_EQ(state.GetAuthority(1, 54), WORKER_AUTHORITY_NOT_AUTHORITATIVE);
  // The query above must leave no trace, whereas ReadAuthority below creates the pair and with it
  // the entity.
  EXPECT_FALSE(state.HasEntity(1));
  EXPECT_EQ(state.ReadAuthority(1, 54), WORKER_AUTHORITY_NOT_AUTHORITATIVE);
  EXPECT_TRUE(state.HasEntity(1));
  state.SetAuthority(1, 55, WORKER_AUTHORITY_AUTHORITY_LOSS_IMMINENT);
  EXPECT_EQ(state.GetAuthority(1, 55), WORKER_AUTHORITY_AUTHORITY_LOSS_IMMINENT);
  state.RemoveComponentAuthority(1, 55);
  EXPECT_EQ(state.GetAuthority(1, 55), WORKER_AUTHORITY_NOT_AUTHORITATIVE);
  // Component 54, made by ReadAuthority, is still held, so the entity stays.
  EXPECT_TRUE(state.HasEntity(1));
  state.SetAuthority(1, 56, WORKER_AUTHORITY_AUTHORITATIVE);
  const auto removed = state.RemoveEntityAuthority(1);
  // 54 from the read and 56 from the last write; 55 was removed before.
  ASSERT_EQ(removed.size(), 2u);
  EXPECT_EQ(removed[0].first, 54u);
  EXPECT_EQ(removed[1].first, 56u);
  EXPECT_EQ(removed[1].second, WORKER_AUTHORITY_AUTHORITATIVE);
  EXPECT_EQ(state.GetAuthority(1, 56), WORKER_AUTHORITY_NOT_AUTHORITATIVE);
}

TEST(GlobalData, AuthorityKeepsComponentsInIdOrderWhateverTheirArrival) {
  GlobalData state;
  // Nine arrivals but eight ids, as 3 comes twice and must not be stored twice. 4000000000 is
  // beyond the signed 32-bit range, so a signed comparison would wrongly sort it first.
  const std::uint32_t arrival[] = {70, 3, 55, 4000000000u, 54, 12, 3, 90, 1};
  for (std::uint32_t c : arrival) (void)state.ReadAuthority(7, c);
  state.SetAuthority(7, 12, WORKER_AUTHORITY_AUTHORITATIVE);
  state.SetAuthority(7, 2, WORKER_AUTHORITY_AUTHORITY_LOSS_IMMINENT);  // a new pair
  state.RemoveComponentAuthority(7, 70);
  // The search for 71 stops at the entry of 90; without the check for an equal id, that one would
  // be erased.
  state.RemoveComponentAuthority(7, 71);  // never there
  EXPECT_EQ(state.GetAuthority(7, 12), WORKER_AUTHORITY_AUTHORITATIVE);
  // Here the search stops at 54, whose authority must not be taken for that of 13.
  EXPECT_EQ(state.GetAuthority(7, 13), WORKER_AUTHORITY_NOT_AUTHORITATIVE);
  EXPECT_EQ(state.ReadAuthority(7, 2), WORKER_AUTHORITY_AUTHORITY_LOSS_IMMINENT);
  const auto removed = state.RemoveEntityAuthority(7);
  const std::pair<std::uint32_t, Worker_Authority> expected[] = {
      {1, WORKER_AUTHORITY_NOT_AUTHORITATIVE},   {2, WORKER_AUTHORITY_AUTHORITY_LOSS_IMMINENT},
      {3, WORKER_AUTHORITY_NOT_AUTHORITATIVE},   {12, WORKER_AUTHORITY_AUTHORITATIVE},
      {54, WORKER_AUTHORITY_NOT_AUTHORITATIVE},  {55, WORKER_AUTHORITY_NOT_AUTHORITATIVE},
      {90, WORKER_AUTHORITY_NOT_AUTHORITATIVE},  {4000000000u, WORKER_AUTHORITY_NOT_AUTHORITATIVE}};
  // Eight ids arrived, 2 was added and 70 removed, which makes eight again.
  ASSERT_EQ(removed.size(), std::size(expected));
  for (std::size_t i = 0; i < removed.size(); ++i) {
    EXPECT_EQ(removed[i], expected[i]) << "entry " << i;
  }
  EXPECT_FALSE(state.HasEntity(7));
}

// The pipeline reads the authority of every component it is given: 1000
// entities of 10 components, as a large view sends them, must not cost
// more than some 16 bytes per pair (a map of maps took about 35).
TEST(GlobalData, AuthorityOfManyComponentsStaysSmall) {
  GlobalData state;
  testing_support::CountingAllocator allocator;
  constexpr int kEntities = 1000;
  constexpr int kComponents = 10;
  const std::int64_t before = allocator.outstanding_bytes();
  // Components form the outer loop, so each entity's vector grows one entry at a time with the
  // other entities' growth in between, rather than being filled in one go.
  for (int c = 0; c < kComponents; ++c) {
    for (int e = 0; e < kEntities; ++e) (void)state.ReadAuthority(1000 + e, 2000 + c);
  }
  const std::int64_t held = allocator.outstanding_bytes() - before;
  // The limit is 160000 bytes for 10000 pairs. Growing by 1, 2, 4, 7, 11 asks for room for 11
  // entries of 8 bytes, 88 bytes per entity or 8.8 per pair; the rest of the allowance is for the
  // map's nodes and buckets.
  EXPECT_LE(held, 16 * kEntities * kComponents) << held << " bytes";
  EXPECT_EQ(state.RemoveEntityAuthority(1000).size(), static_cast<std::size_t>(kComponents));
}

TEST(GlobalData, AuthorityOutOfMemoryThrowsAndKeepsWhatWasThere) {
  GlobalData state;
  state.SetAuthority(1, 54, WORKER_AUTHORITY_AUTHORITATIVE);
  testing_support::CountingAllocator allocator;
  // A count far above what this test allocates, so that the refusals last until they are switched
  // off at the end.
  allocator.FailNextAllocations(1 << 30);
  // A pair that needs room: a new entity, a full entity's growth.
  EXPECT_THROW((void)state.ReadAuthority(2, 54), std::bad_alloc);
  // Entity 1 was given room for one entry, which 54 fills, so 55 has to grow the vector. The
  // growth is refused before anything is inserted, and 54 keeps its authority.
  EXPECT_THROW(state.SetAuthority(1, 55, WORKER_AUTHORITY_AUTHORITATIVE), std::bad_alloc);
  EXPECT_EQ(state.GetAuthority(1, 54), WORKER_AUTHORITY_AUTHORITATIVE);
  EXPECT_EQ(state.GetAuthority(1, 55), WORKER_AUTHORITY_NOT_AUTHORITATIVE);
  // The entity's own place in the map could not be allocated, so not even an empty entity is left.
  EXPECT_FALSE(state.HasEntity(2));
  // What needs no room still works.
  state.SetAuthority(1, 54, WORKER_AUTHORITY_AUTHORITY_LOSS_IMMINENT);
  // Finding an existing pair allocates nothing, so reads, overwrites and removals go on working
  // while memory is refused.
  EXPECT_EQ(state.ReadAuthority(1, 54), WORKER_AUTHORITY_AUTHORITY_LOSS_IMMINENT);
  state.RemoveComponentAuthority(1, 54);
  EXPECT_EQ(state.GetAuthority(1, 54), WORKER_AUTHORITY_NOT_AUTHORITATIVE);
  allocator.FailNextAllocations(0);
}

// A poll takes the looped-back ops: most find none, and then neither a new
// list is made nor an empty one handed over.
TEST(GlobalData, EmptyLoopbackListStaysForTheNextPoll) {
  GlobalData state;
  const OpList* first = &state.loopback_ops();
  {
    // Scoped to the one call, so that the allocations of AddEntity and of the later take stay out
    // of the count.
    testing_support::CountingAllocator allocator;
    EXPECT_EQ(state.TakeLoopbackOps(), nullptr);
    EXPECT_EQ(allocator.allocations(), 0);
  }
  EXPECT_EQ(&state.loopback_ops(), first);
  state.loopback_ops().AddEntity(5);
  OpListPtr taken = state.TakeLoopbackOps();
  ASSERT_NE(taken, nullptr);
  // The list itself is handed over, not a copy of its ops, so the address is the one seen at the
  // start.
  EXPECT_EQ(taken.get(), first);
  EXPECT_EQ(taken->size(), 1u);
  EXPECT_TRUE(state.loopback_ops().empty());
}

TEST(GlobalData, FlagsAreReadUnderTheirMutex) {
  GlobalData state;
  state.UpdateFlags([](FlagMap& flags) { flags.emplace("speed", "fast"); });
  EXPECT_EQ(state.GetWorkerFlag("speed"), std::optional<qsl::string>("fast"));
  // A missing flag gives nullopt, which a caller can tell from a flag set to an empty text.
  EXPECT_EQ(state.GetWorkerFlag("other"), std::nullopt);
}

TEST(GlobalData, IdentityRecordPointsAtItsOwnTexts) {
  GlobalData state;
  const std::string_view attributes[] = {"physics", "ai"};
  state.SetWorkerIdentity("worker-1", attributes);
  EXPECT_EQ(state.worker_id(), "worker-1");
  ASSERT_EQ(state.worker_attributes().attribute_count, 2u);
  // Read through the C record, so this checks both the order of the attributes and that the
  // pointers lead to null-terminated copies.
  EXPECT_STREQ(state.worker_attributes().attributes[1], "ai");
}

// Looped-back ops the user never polled are freed with the shared state;
// their free callbacks may ask for the worker's identity and flags, which
// must still be there. The texts are long enough to live on the heap, so
// a read after they went is a use after free.
TEST(GlobalData, UnpolledLoopbackOpsAreFreedWhileIdentityAndFlagsRemain) {
  // Declared before the state, so the callback still has somewhere to write while the state is
  // being destroyed.
  struct Probe {
    GlobalData* state = nullptr;
    int frees = 0;
    std::string worker_id;
    std::string attribute;
    std::string flag;
  } probe;
  Worker_ComponentVtable vtable{};
  vtable.component_id = 54;
  vtable.user_data = &probe;
  vtable.component_update_free = [](std::uint32_t, void* user_data, void* handle) {
    auto& seen = *static_cast<Probe*>(user_data);
    ++seen.frees;
    // Copied out character by character while the state is being torn down; comparing afterwards
    // needs nothing from the state.
    seen.worker_id = seen.state->worker_id().c_str();
    const Worker_WorkerAttributes& attributes = seen.state->worker_attributes();
    if (attributes.attribute_count == 1) seen.attribute = attributes.attributes[0];
    // GetWorkerFlag also locks the flags mutex, so that has to outlive the op list as well as the
    // map does.
    seen.flag = std::string(seen.state->GetWorkerFlag("speed").value_or("<unset>"));
    delete static_cast<int*>(handle);
  };
  auto state = std::make_unique<GlobalData>();
  // A plain pointer, because unique_ptr::reset clears its own pointer before it deletes: the
  // callback could not reach the state through the unique_ptr.
  probe.state = state.get();
  const std::string_view attributes[] = {"an attribute long enough for the heap"};
  state->SetWorkerIdentity("a worker id long enough to live on the heap", attributes);
  state->UpdateFlags([](FlagMap& flags) {
    flags.emplace("speed", "a flag value long enough for the heap");
  });
  state->RegisterComponentVtable(vtable);
  // A handle with no schema object and a heap int as the user's object, which the free callback
  // deletes.
  state->loopback_ops().ComponentUpdate(
      7, ComponentUpdateHandle({54, 0}, &vtable, nullptr, false, new int(1)));
  state.reset();
  // Exactly one call: the handle was moved into the list, and a moved-from handle has given up its
  // user object.
  EXPECT_EQ(probe.frees, 1);
  EXPECT_EQ(probe.worker_id, "a worker id long enough to live on the heap");
  EXPECT_EQ(probe.attribute, "an attribute long enough for the heap");
  EXPECT_EQ(probe.flag, "a flag value long enough for the heap");
}

}  // namespace
}  // namespace quendalith::message_pipeline
