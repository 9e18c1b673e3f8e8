// An output stream's Destroy after a good final check, with every
// allocation failing and with each N-th: the file is saved whole, or
// Destroy says on standard error that it was not and leaves the old file
// at the path, with no new file beside it.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "foundations/testing/counting_allocator.h"
#include "json_snapshot/testing/snapshot.h"

namespace quendalith::snapshot_testing {
namespace {

using testing_support::CountingAllocator;

// Files left beside the target: the new file under a temporary name.
int Leftovers(const std::string& folder) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().filename().string().front() == '.') ++count;
  }
  return count;
}

// Regression: memory running out in Destroy after a good final check left
// no word of it (the exception went to the export guard).
TEST(SnapshotDestroyMemory, SavedWholeOrLoggedWithTheOldFileKept) {
  BundlePtr bundle = LoadSnapshotBundle();
  VtableCalls calls;
  Worker_ComponentVtable vtable = UserVtable(0, &calls);
  TempDir dir;
  const std::string folder = std::filesystem::path(dir.File("x")).parent_path().string();
  for (std::uint8_t type : {WORKER_SNAPSHOT_TYPE_BINARY, WORKER_SNAPSHOT_TYPE_JSON}) {
    SCOPED_TRACE(int(type));
    Worker_SnapshotParameters p{};
    p.snapshot_type = type;
    p.default_component_vtable = &vtable;
    p.schema_bundle = bundle.get();
    const std::string path = dir.File("snapshot" + std::to_string(type));
    const std::string not_saved = "Snapshot file " + path + " not saved: ";
    const std::string kept_text = "; the file at the path was left as it was.\n";
    int logged = 0;
    bool completed = false;
    for (std::int64_t n = 0; n < 2000 && !completed; ++n) {  // 0: every allocation fails
      WriteFile(path, "old");
      std::string log;
      {
        CountingAllocator counting;
        {
          UserValue health{101};
          EntityBuilder entity;
          entity.AddRequired().AddUser(kHealth, &health);
          const Worker_Entity e = entity.Entity(1);
          Worker_SnapshotOutputStream* out =
              Worker_SnapshotOutputStream_Create(path.c_str(), &p);
          Worker_SnapshotOutputStream_WriteEntity(out, &e);
          ASSERT_EQ(StateText(Worker_SnapshotOutputStream_GetState(out)), "0 (null)");
          // The final check.
          ASSERT_EQ(StateText(Worker_SnapshotOutputStream_GetState(out)), "0 (null)");
          counting.FailEveryOrNumber(n);
          ::testing::internal::CaptureStderr();
          Worker_SnapshotOutputStream_Destroy(out);
          log = ::testing::internal::GetCapturedStderr();
          counting.FailNextAllocations(0);
          completed = n > 0 && counting.failures() == 0;
        }
        EXPECT_EQ(counting.outstanding_bytes(), 0) << n;
      }
      EXPECT_EQ(Leftovers(folder), 0) << n;
      if (ReadFile(path) == "old") {
        ++logged;
        EXPECT_EQ(log.rfind(not_saved, 0), 0u) << n << ": " << log;
        EXPECT_TRUE(log.ends_with(kept_text)) << n << ": " << log;
        continue;
      }
      EXPECT_EQ(log, "") << n;
      Worker_SnapshotInputStream* in = Worker_SnapshotInputStream_Create(path.c_str(), &p);
      ASSERT_NE(Worker_SnapshotInputStream_ReadEntity(in), nullptr) << n;
      EXPECT_EQ(Worker_SnapshotInputStream_ReadEntity(in), nullptr) << n;
      EXPECT_EQ(Worker_SnapshotInputStream_GetState(in).state_code,
                WORKER_SNAPSHOT_STATE_END_OF_FILE)
          << n;
      Worker_SnapshotInputStream_Destroy(in);
    }
    EXPECT_TRUE(completed);
    // Both forms need memory to finish and name the file.
    EXPECT_GT(logged, 0);
  }
}

}  // namespace
}  // namespace quendalith::snapshot_testing
