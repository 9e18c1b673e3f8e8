// A JSON snapshot read back with every allocation failing and with each
// N-th: an entity handed out holds every component and value written, or
// the read fails (state 1); never an entity with a value quietly missing.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "foundations/testing/counting_allocator.h"
#include "json_snapshot/testing/snapshot.h"

namespace quendalith::snapshot_testing {
namespace {

using testing_support::CountingAllocator;

// Longer than a component's first slab: storing it takes an allocation.
const std::string kName(3000, 'n');

// Whether the entity is the one written: four components, Health with its
// number and its text.
bool IsTheEntityWritten(const Worker_Entity& entity) {
  if (entity.entity_id != 1 || entity.component_count != 4) return false;
  for (std::uint32_t i = 0; i < entity.component_count; ++i) {
    const Worker_ComponentData& component = entity.components[i];
    if (component.schema_type == nullptr) return false;
    if (component.component_id != kHealth) continue;
    Schema_Object* fields = Schema_GetComponentDataFields(component.schema_type);
    return Schema_GetInt64(fields, 1) == 7 && Schema_GetBytesLength(fields, 2) == kName.size() &&
           std::memcmp(Schema_GetBytes(fields, 2), kName.data(), kName.size()) == 0;
  }
  return false;
}

// Regression: a component value whose allocation failed (text, bytes, a
// nested object) was read as empty or missing and the entity handed out
// with a good state.
TEST(SnapshotReadMemory, AnEntityReadIsWholeOrTheReadFails) {
  BundlePtr bundle = LoadSnapshotBundle();
  const Worker_ComponentVtable vtable{};  // schema data handed out as read
  Worker_SnapshotParameters p{};
  p.snapshot_type = WORKER_SNAPSHOT_TYPE_JSON;
  p.default_component_vtable = &vtable;
  p.schema_bundle = bundle.get();
  TempDir dir;
  const std::string path = dir.File("snapshot");
  {
    EntityBuilder entity;
    entity.AddRequired().AddText(kHealth, 7, kName);
    const Worker_Entity e = entity.Entity(1);
    Worker_SnapshotOutputStream* out = Worker_SnapshotOutputStream_Create(path.c_str(), &p);
    Worker_SnapshotOutputStream_WriteEntity(out, &e);
    ASSERT_EQ(StateText(Worker_SnapshotOutputStream_GetState(out)), "0 (null)");
    ASSERT_EQ(StateText(Worker_SnapshotOutputStream_GetState(out)), "0 (null)");
    Worker_SnapshotOutputStream_Destroy(out);
  }
  int failed_reads = 0;
  bool completed = false;
  for (std::int64_t n = 0; n < 5000 && !completed; ++n) {  // 0: every allocation fails
    CountingAllocator counting;
    Worker_SnapshotInputStream* in = Worker_SnapshotInputStream_Create(path.c_str(), &p);
    if (in == nullptr) continue;
    counting.FailEveryOrNumber(n);
    const Worker_Entity* read = Worker_SnapshotInputStream_ReadEntity(in);
    const Worker_SnapshotState state = Worker_SnapshotInputStream_GetState(in);
    counting.FailNextAllocations(0);
    completed = n > 0 && counting.failures() == 0;
    if (read != nullptr && state.state_code == WORKER_SNAPSHOT_STATE_GOOD) {
      EXPECT_TRUE(IsTheEntityWritten(*read)) << n;
    } else {
      ++failed_reads;
      EXPECT_EQ(read, nullptr) << n;
      EXPECT_NE(state.state_code, WORKER_SNAPSHOT_STATE_GOOD) << n;
      EXPECT_NE(state.message, nullptr) << n;
    }
    Worker_SnapshotInputStream_Destroy(in);
  }
  EXPECT_TRUE(completed);
  EXPECT_GT(failed_reads, 0);
}

}  // namespace
}  // namespace quendalith::snapshot_testing
