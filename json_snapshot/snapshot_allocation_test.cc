// Both snapshot stream forms are written and read back while the N-th
// allocation fails, for N = 1, 2, ... until a run makes no failed
// allocation: no exception may reach the C caller, a failure shows in the
// stream's state (with a message), and nothing leaks.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "foundations/testing/counting_allocator.h"
#include "json_snapshot/testing/snapshot.h"

namespace quendalith::snapshot_testing {
namespace {

using testing_support::CountingAllocator;

// The user's serialise callback as a careful host writes it: data it could
// not create is reported as none.
void SerializeOrNone(std::uint32_t, void*, Worker_ComponentDataHandle* handle,
                     Schema_ComponentData** target_out) {
  Schema_ComponentData* data = Schema_CreateComponentData();
  if (data != nullptr) {
    Schema_AddInt64(Schema_GetComponentDataFields(data), 1,
                    reinterpret_cast<UserValue*>(handle)->value);
  }
  *target_out = data;
}

// A state is one of the four codes; a failure carries its text.
void ExpectSoundState(const Worker_SnapshotState& state, std::int64_t n) {
  EXPECT_LE(state.state_code, WORKER_SNAPSHOT_STATE_END_OF_FILE) << n;
  if (state.state_code != WORKER_SNAPSHOT_STATE_GOOD) {
    EXPECT_NE(state.message, nullptr) << n;
  }
}

// Writes the entities and reads the file back; returns the entities read
// when every step succeeded, else -1.
int WriteAndRead(const std::string& path, const Worker_SnapshotParameters& p,
                 const Worker_Entity (&entities)[2], std::int64_t n) {
  bool ok = true;
  Worker_SnapshotOutputStream* out = Worker_SnapshotOutputStream_Create(path.c_str(), &p);
  if (out == nullptr) return -1;
  ExpectSoundState(Worker_SnapshotOutputStream_GetState(out), n);
  for (const Worker_Entity& e : entities) {
    Worker_SnapshotOutputStream_WriteEntity(out, &e);
    const Worker_SnapshotState state = Worker_SnapshotOutputStream_GetState(out);
    ExpectSoundState(state, n);
    ok = ok && state.state_code == WORKER_SNAPSHOT_STATE_GOOD;
    (void)Worker_SnapshotOutputStream_GetLastWarning(out);
  }
  // The final check, which writes the file's end ahead.
  const Worker_SnapshotState last = Worker_SnapshotOutputStream_GetState(out);
  ExpectSoundState(last, n);
  ok = ok && last.state_code == WORKER_SNAPSHOT_STATE_GOOD;
  Worker_SnapshotOutputStream_Destroy(out);

  Worker_SnapshotInputStream* in = Worker_SnapshotInputStream_Create(path.c_str(), &p);
  if (in == nullptr) return -1;
  int read = 0;
  for (int guard = 0; guard < 10; ++guard) {
    if (Worker_SnapshotInputStream_HasNext(in) == 0) break;
    const Worker_Entity* e = Worker_SnapshotInputStream_ReadEntity(in);
    const Worker_SnapshotState state = Worker_SnapshotInputStream_GetState(in);
    ExpectSoundState(state, n);
    if (e == nullptr) {
      ok = false;
      if (state.state_code != WORKER_SNAPSHOT_STATE_INVALID_DATA) break;
      continue;
    }
    ++read;
  }
  ok = ok && Worker_SnapshotInputStream_GetState(in).state_code != WORKER_SNAPSHOT_STATE_BAD;
  Worker_SnapshotInputStream_Destroy(in);
  return ok ? read : -1;
}

TEST(SnapshotAllocation, NoStreamCallThrowsWhenTheNthAllocationFails) {
  BundlePtr bundle = LoadSnapshotBundle();
  ASSERT_EQ(Schema_Bundle_GetError(bundle.get()), nullptr);
  VtableCalls calls;
  Worker_ComponentVtable vtable = UserVtable(0, &calls);
  vtable.component_data_serialize = &SerializeOrNone;
  TempDir dir;
  for (std::uint8_t type : {WORKER_SNAPSHOT_TYPE_BINARY, WORKER_SNAPSHOT_TYPE_JSON}) {
    SCOPED_TRACE(int(type));
    Worker_SnapshotParameters p{};
    p.snapshot_type = type;
    p.default_component_vtable = &vtable;
    p.schema_bundle = bundle.get();
    const std::string path = dir.File("snapshot" + std::to_string(type));
    bool completed = false;
    std::int64_t n = 1;
    for (; n < 20000 && !completed; ++n) {
      CountingAllocator counting;
      {
        UserValue health[2] = {{101}, {102}};
        EntityBuilder first;
        EntityBuilder second;
        first.AddRequired().AddUser(kHealth, &health[0]);
        second.AddRequired().AddUser(kHealth, &health[1]);
        const Worker_Entity entities[2] = {first.Entity(1), second.Entity(2)};
        const std::int64_t before = counting.allocations();
        counting.FailAllocationNumber(n);
        const int read = WriteAndRead(path, p, entities, n);
        completed = counting.allocations() - before < n;
        if (completed) {
          EXPECT_EQ(read, 2) << n;
        }
      }
      EXPECT_EQ(counting.outstanding_bytes(), 0) << n;
    }
    EXPECT_TRUE(completed);
    EXPECT_GT(n, 20);
    EXPECT_EQ(calls.deserialized, calls.freed);
  }
}

// With memory exhausted at the final check, the stream turns bad with a
// message, nothing leaks, and Destroy leaves the file at the path as it was.
TEST(SnapshotAllocation, FinalCheckWithoutMemoryTurnsTheStreamBad) {
  BundlePtr bundle = LoadSnapshotBundle();
  VtableCalls calls;
  Worker_ComponentVtable vtable = UserVtable(0, &calls);
  TempDir dir;
  for (std::uint8_t type : {WORKER_SNAPSHOT_TYPE_BINARY, WORKER_SNAPSHOT_TYPE_JSON}) {
    SCOPED_TRACE(int(type));
    Worker_SnapshotParameters p{};
    p.snapshot_type = type;
    p.default_component_vtable = &vtable;
    p.schema_bundle = bundle.get();
    const std::string path = dir.File("snapshot" + std::to_string(type));
    WriteFile(path, "old");
    CountingAllocator counting;
    {
      UserValue health{101};
      EntityBuilder entity;
      entity.AddRequired().AddUser(kHealth, &health);
      const Worker_Entity e = entity.Entity(1);
      Worker_SnapshotOutputStream* out = Worker_SnapshotOutputStream_Create(path.c_str(), &p);
      Worker_SnapshotOutputStream_WriteEntity(out, &e);
      ASSERT_EQ(StateText(Worker_SnapshotOutputStream_GetState(out)), "0 (null)");
      counting.FailNextAllocations(1 << 30);
      const Worker_SnapshotState state = Worker_SnapshotOutputStream_GetState(out);
      counting.FailNextAllocations(0);
      // JSON needs no memory to finish and is saved; binary needs zlib's
      // copy and is not.
      const bool binary = type == WORKER_SNAPSHOT_TYPE_BINARY;
      EXPECT_EQ(state.state_code, binary ? WORKER_SNAPSHOT_STATE_BAD : WORKER_SNAPSHOT_STATE_GOOD);
      EXPECT_EQ(state.message != nullptr, binary);
      Worker_SnapshotOutputStream_Destroy(out);
      EXPECT_EQ(ReadFile(path) == "old", binary);
    }
    EXPECT_EQ(counting.outstanding_bytes(), 0);
  }
}

// The allocator the next callback below refuses its first allocation in.
CountingAllocator* refusing_in_serialize = nullptr;

void SerializeWithoutMemory(std::uint32_t component_id, void* user_data,
                            Worker_ComponentDataHandle* handle, Schema_ComponentData** out) {
  refusing_in_serialize->FailNextAllocations(1);
  SerializeOrNone(component_id, user_data, handle, out);
  refusing_in_serialize->FailNextAllocations(0);
}

// Regression: a serialize callback whose Schema_CreateComponentData got no
// memory turned the stream invalid with "Failed to serialize component
// ...", blaming the data; the stream ran out of memory.
TEST(SnapshotAllocation, SerializeCallbackWithoutMemoryTurnsTheStreamBad) {
  BundlePtr bundle = LoadSnapshotBundle();
  VtableCalls calls;
  Worker_ComponentVtable vtable = UserVtable(0, &calls);
  vtable.component_data_serialize = &SerializeWithoutMemory;
  TempDir dir;
  for (std::uint8_t type : {WORKER_SNAPSHOT_TYPE_BINARY, WORKER_SNAPSHOT_TYPE_JSON}) {
    SCOPED_TRACE(int(type));
    Worker_SnapshotParameters p{};
    p.snapshot_type = type;
    p.default_component_vtable = &vtable;
    p.schema_bundle = bundle.get();
    const std::string path = dir.File("snapshot" + std::to_string(type));
    CountingAllocator counting;
    refusing_in_serialize = &counting;
    {
      UserValue health{101};
      EntityBuilder entity;
      entity.AddRequired().AddUser(kHealth, &health);
      const Worker_Entity e = entity.Entity(1);
      Worker_SnapshotOutputStream* out = Worker_SnapshotOutputStream_Create(path.c_str(), &p);
      ASSERT_NE(out, nullptr);
      Worker_SnapshotOutputStream_WriteEntity(out, &e);
      EXPECT_EQ(StateText(Worker_SnapshotOutputStream_GetState(out)),
                "1 The snapshot stream ran out of memory.");
      Worker_SnapshotOutputStream_Destroy(out);
    }
    refusing_in_serialize = nullptr;
    EXPECT_EQ(counting.outstanding_bytes(), 0);
  }
}

}  // namespace
}  // namespace quendalith::snapshot_testing
