// Memory while a snapshot is written or read, by the library allocator's
// counters: what a stream holds follows the largest entity, not the file.
// A file of many entities costs no more at its peak than a file of a few,
// and one large entity adds a bounded multiple of its own size.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "foundations/testing/counting_allocator.h"
#include "json_snapshot/testing/snapshot.h"

namespace quendalith::snapshot_testing {
namespace {

using testing_support::CountingAllocator;

struct Peaks {
  std::int64_t write = 0;
  std::int64_t read = 0;
};

// Writes `count` entities (entity `big_id`, when not 0, with a Health name
// of `big_size` bytes) and reads them back; the peak bytes above what was
// outstanding before each phase.
Peaks Measure(const std::string& path, std::uint8_t type, Schema_Bundle* bundle, int count,
              int big_id, std::size_t big_size) {
  static const Worker_ComponentVtable kDefault{};
  Worker_SnapshotParameters p{};
  p.snapshot_type = type;
  p.default_component_vtable = &kDefault;
  p.schema_bundle = bundle;
  const std::string small_name(100, 'n');
  const std::string big_name(big_size, 'b');
  Peaks peaks;
  CountingAllocator counting;
  {
    EntityBuilder entity;
    entity.AddRequired().Add(kHealth, 7);
    Schema_Object* health = Schema_GetComponentDataFields(entity.data(3));
    const std::int64_t before = counting.outstanding_bytes();
    counting.ResetPeak();
    Worker_SnapshotOutputStream* out = Worker_SnapshotOutputStream_Create(path.c_str(), &p);
    for (int id = 1; id <= count; ++id) {
      Schema_ClearField(health, 2);
      const std::string& name = id == big_id ? big_name : small_name;
      Schema_AddBytes(health, 2, reinterpret_cast<const std::uint8_t*>(name.data()),
                      static_cast<std::uint32_t>(name.size()));
      Worker_Entity e = entity.Entity(id);
      Worker_SnapshotOutputStream_WriteEntity(out, &e);
      EXPECT_EQ(Worker_SnapshotOutputStream_GetState(out).state_code, WORKER_SNAPSHOT_STATE_GOOD);
    }
    Worker_SnapshotOutputStream_Destroy(out);
    peaks.write = counting.peak_bytes() - before;
  }
  const std::int64_t before = counting.outstanding_bytes();
  counting.ResetPeak();
  Worker_SnapshotInputStream* in = Worker_SnapshotInputStream_Create(path.c_str(), &p);
  int read = 0;
  while (Worker_SnapshotInputStream_ReadEntity(in) != nullptr) ++read;
  EXPECT_EQ(read, count);
  Worker_SnapshotInputStream_Destroy(in);
  peaks.read = counting.peak_bytes() - before;
  return peaks;
}

TEST(SnapshotMemory, PeakFollowsTheLargestEntityNotTheFile) {
  BundlePtr bundle = LoadSnapshotBundle();
  TempDir dir;
  constexpr std::size_t kBig = 4 << 20;
  for (std::uint8_t type : {WORKER_SNAPSHOT_TYPE_BINARY, WORKER_SNAPSHOT_TYPE_JSON}) {
    SCOPED_TRACE(int(type));
    const std::string path = dir.File("memory" + std::to_string(type));
    // Both files are larger than the streams' fixed buffers.
    const Peaks few = Measure(path, type, bundle.get(), 4000, 0, 0);
    const Peaks many = Measure(path, type, bundle.get(), 16000, 0, 0);
    // Reading holds nothing per entity. Writing keeps the set of ids
    // written, which refuses a repeated id: a few dozen bytes per entity.
    EXPECT_LE(many.read, few.read + 16 * 1024);
    EXPECT_LE(many.write, few.write + 12000 * 64);
    // One large entity among many adds at most twice its size: its record
    // or text and the copy of its data, and nothing sized after either
    // (the parse's arena once doubled from the copy, which held four times
    // the entity). The slack covers the streams' chunks.
    const Peaks big = Measure(path, type, bundle.get(), 16000, 2000, kBig);
    constexpr std::int64_t kBound = 2 * static_cast<std::int64_t>(kBig) + 64 * 1024;
    EXPECT_LE(big.write, many.write + kBound);
    EXPECT_LE(big.read, many.read + kBound);
  }
}

}  // namespace
}  // namespace quendalith::snapshot_testing
