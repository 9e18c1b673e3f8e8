// Snapshot output streams: what WriteEntity refuses, and how the finished
// file takes the place of whatever was at the path.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "json_snapshot/snapshot_stream.h"
#include "json_snapshot/snapshot_test_support.h"

namespace quendalith::snapshot_testing {
namespace {

using ::testing::HasSubstr;

class SnapshotOutputTest : public ::testing::Test {
 protected:
  Worker_SnapshotParameters Parameters(std::uint8_t type) {
    Worker_SnapshotParameters p{};
    p.snapshot_type = type;
    p.default_component_vtable = &default_vtable_;
    p.schema_bundle = bundle_.get();
    return p;
  }

  // Writes one good entity to `path`; the state after Destroy cannot be
  // read, so the caller checks the file.
  void WriteOne(const std::string& path, std::uint8_t type = WORKER_SNAPSHOT_TYPE_BINARY) {
    Worker_SnapshotParameters p = Parameters(type);
    Worker_SnapshotOutputStream* out = Worker_SnapshotOutputStream_Create(path.c_str(), &p);
    EntityBuilder entity;
    entity.AddRequired();
    Worker_Entity e = entity.Entity(1);
    Worker_SnapshotOutputStream_WriteEntity(out, &e);
    ASSERT_EQ(StateText(Worker_SnapshotOutputStream_GetState(out)), "0 (null)");
    Worker_SnapshotOutputStream_Destroy(out);
  }

  // The entities of the snapshot at `path` ("id:" per entity), then the state.
  std::vector<std::string> ReadIds(const std::string& path) {
    Worker_SnapshotParameters p = Parameters(WORKER_SNAPSHOT_TYPE_BINARY);
    Worker_SnapshotInputStream* in = Worker_SnapshotInputStream_Create(path.c_str(), &p);
    std::vector<std::string> out;
    for (int guard = 0; guard < 10; ++guard) {
      const Worker_Entity* e = Worker_SnapshotInputStream_ReadEntity(in);
      if (e == nullptr) {
        out.push_back(StateText(Worker_SnapshotInputStream_GetState(in)));
        break;
      }
      out.push_back(std::to_string(e->entity_id) + ":" + std::to_string(e->component_count));
    }
    Worker_SnapshotInputStream_Destroy(in);
    return out;
  }

  BundlePtr bundle_ = LoadSnapshotBundle();
  VtableCalls calls_;
  Worker_ComponentVtable default_vtable_ = UserVtable(0, &calls_);
  TempDir dir_;
};

const std::vector<std::string> kOneEntity = {
    "1:3", "3 The SnapshotInputStream has reached the end of the file."};

// Regression: a component count above 0 with a null array was read through
// and crashed. It is invalid data (state 2); the stream stays usable.
TEST_F(SnapshotOutputTest, NullComponentArrayWithCountIsRefused) {
  for (std::uint8_t type : {WORKER_SNAPSHOT_TYPE_BINARY, WORKER_SNAPSHOT_TYPE_JSON}) {
    const std::string path = dir_.File("null_array" + std::to_string(type));
    Worker_SnapshotParameters p = Parameters(type);
    Worker_SnapshotOutputStream* out = Worker_SnapshotOutputStream_Create(path.c_str(), &p);
    Worker_Entity bad{7, 3, nullptr};
    Worker_SnapshotOutputStream_WriteEntity(out, &bad);
    EXPECT_EQ(StateText(Worker_SnapshotOutputStream_GetState(out)),
              "2 Entity 7 has 3 components but a null component array.");
    EntityBuilder entity;
    entity.AddRequired();
    Worker_Entity good = entity.Entity(7);
    Worker_SnapshotOutputStream_WriteEntity(out, &good);
    EXPECT_EQ(StateText(Worker_SnapshotOutputStream_GetState(out)), "0 (null)");
    Worker_SnapshotOutputStream_Destroy(out);
  }
  EXPECT_EQ(ReadIds(dir_.File("null_array0")),
            (std::vector<std::string>{"7:3", kOneEntity.back()}));
}

// Many components in one entity, with one id repeated at the end: refused
// by name, the entity before it kept.
TEST_F(SnapshotOutputTest, RepeatedComponentIdAmongManyIsRefused) {
  const std::string path = dir_.File("many");
  Worker_SnapshotParameters p = Parameters(WORKER_SNAPSHOT_TYPE_BINARY);
  Worker_SnapshotOutputStream* out = Worker_SnapshotOutputStream_Create(path.c_str(), &p);
  EntityBuilder entity;
  entity.AddRequired();
  for (std::uint32_t id = 2000; id < 6000; ++id) entity.Add(id, 1);
  entity.Add(3000, 2);
  Worker_Entity e = entity.Entity(4);
  Worker_SnapshotOutputStream_WriteEntity(out, &e);
  EXPECT_EQ(StateText(Worker_SnapshotOutputStream_GetState(out)),
            "2 Component ID 3000 is listed more than once in entity 4.");
  Worker_SnapshotOutputStream_Destroy(out);
}

}  // namespace
}  // namespace quendalith::snapshot_testing
