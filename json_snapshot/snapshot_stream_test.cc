/*
 * Tests snapshot streams mostly through the exported C functions, in both the binary and the JSON
 * form. The fixture supplies a schema bundle, counting vtables and a temporary folder, and its two
 * helpers write numbered entities and turn whatever a read loop yields into strings, so that a
 * test compares one list covering entities, rejections and the closing state. Rejections are
 * expected to leave a stream usable, whereas code 1 has to persist. Failures that a real file
 * cannot easily produce are made with custom stream buffers, over which the JSON reader and writer
 * are run directly.
 */
#include "json_snapshot/snapshot_stream.h"

#include <algorithm>
#include <fstream>
#include <istream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "json_snapshot/gzip_stream.h"
#include "json_snapshot/json_snapshot_file.h"
#include "json_snapshot/testing/snapshot.h"
#include "schema/bundle_handle.h"

namespace quendalith::snapshot_testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each test gets a fresh fixture, so call counts and files do not carry over between tests. Inside
// one test they add up, which is why a loop over both forms has to reset or account for them.
class SnapshotStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so no test works with a bundle that
    // did not load.
    ASSERT_EQ(Schema_Bundle_GetError(bundle_.get()), nullptr)
        << Schema_Bundle_GetError(bundle_.get());
  }

  // Fields not set here stay zero or null: no vtable array, a count of 0 and no JSON parameters.
  // Tests then override single fields. The struct points at fixture members, so it is good for the
  // duration of the test.
  Worker_SnapshotParameters Parameters(std::uint8_t type) {
    Worker_SnapshotParameters p{};
    p.snapshot_type = type;
    p.default_component_vtable = &default_vtable_;
    p.schema_bundle = bundle_.get();
    return p;
  }

  // Writes entities 1..n, each with the required components (values
  // 1, 2, 3) and Health given as a user object of value 100 + id.
  void WriteSnapshot(const std::string& path, const Worker_SnapshotParameters& p, int n) {
    // An ASSERT in this helper returns from the helper alone; the calling test carries on and
    // fails again on what it reads.
    Worker_SnapshotOutputStream* out = Worker_SnapshotOutputStream_Create(path.c_str(), &p);
    ASSERT_EQ(StateText(Worker_SnapshotOutputStream_GetState(out)), "0 (null)");
    for (int id = 1; id <= n; ++id) {
      // The entity refers to `health` by address, so the object is declared in the loop body and
      // stays alive past WriteEntity.
      UserValue health{100 + id};
      EntityBuilder entity;
      entity.AddRequired().AddUser(kHealth, &health);
      Worker_Entity e = entity.Entity(id);
      Worker_SnapshotOutputStream_WriteEntity(out, &e);
      // One look per write keeps the count below the second look in a row, so finishing the file
      // is left to Destroy.
      ASSERT_EQ(StateText(Worker_SnapshotOutputStream_GetState(out)), "0 (null)");
    }
    Worker_SnapshotOutputStream_Destroy(out);
  }

  // "id:component=value,..." per entity read, then the final state.
  std::vector<std::string> ReadSnapshot(const std::string& path, const Worker_SnapshotParameters& p) {
    std::vector<std::string> out;
    Worker_SnapshotInputStream* in = Worker_SnapshotInputStream_Create(path.c_str(), &p);
    // The bound keeps a reader that does not reach an end from hanging the test. The longest list
    // expected in these tests has 13 entries, so 20 leaves room.
    for (int guard = 0; guard < 20; ++guard) {
      // The entity and its components belong to the stream and are released by the next read, so
      // they are turned into text before the loop goes round.
      const Worker_Entity* e = Worker_SnapshotInputStream_ReadEntity(in);
      Worker_SnapshotState state = Worker_SnapshotInputStream_GetState(in);
      if (e == nullptr) {
        out.push_back(StateText(state));
        // Code 2 concerns one entity, so the loop records it and reads on. Any other state that
        // comes with a null entity, such as 1 or 3, becomes the last element.
        if (state.state_code != WORKER_SNAPSHOT_STATE_INVALID_DATA) break;
        continue;
      }
      // Forms order components differently (binary by id, JSON by name).
      std::vector<std::string> parts;
      for (std::uint32_t i = 0; i < e->component_count; ++i) {
        const Worker_ComponentData& c = e->components[i];
        const auto* user = reinterpret_cast<const UserValue*>(c.user_handle);
        // The value comes from field 1 of the schema data. The "u" is added when a user object
        // exists and holds the same value, so "1000=101u," shows that both representations of
        // Health agree at 101.
        parts.push_back(std::to_string(c.component_id) + "=" +
                        std::to_string(Schema_GetInt64(Schema_GetComponentDataFields(c.schema_type), 1)) +
                        (user != nullptr && user->value == Schema_GetInt64(
                             Schema_GetComponentDataFields(c.schema_type), 1) ? "u" : "") +
                        ",");
      }
      // The sort is textual, not numeric: "1000=101u," comes before "50=2u,", since '1' sorts
      // before '5'. Expected strings have to follow that order.
      std::sort(parts.begin(), parts.end());
      std::string text = std::to_string(e->entity_id) + ":";
      for (const std::string& part : parts) text += part;
      out.push_back(text);
    }
    Worker_SnapshotInputStream_Destroy(in);
    return out;
  }

  BundlePtr bundle_ = LoadSnapshotBundle();
  VtableCalls calls_;
  // Component id 0 makes this vtable usable for whatever id has no record of its own, and its
  // calls are counted in `calls_`.
  Worker_ComponentVtable default_vtable_ = UserVtable(0, &calls_);
  TempDir dir_;
};

// What ReadSnapshot gives for WriteSnapshot with n = 3: Health (1000) is 100 + id, and the
// required components 54, 50 and 55 hold 1, 2 and 3. The last element is the end-of-file state,
// which other tests take with back().
const std::vector<std::string> kThreeEntities = {
    "1:1000=101u,50=2u,54=1u,55=3u,", "2:1000=102u,50=2u,54=1u,55=3u,",
    "3:1000=103u,50=2u,54=1u,55=3u,",
    "3 The SnapshotInputStream has reached the end of the file."};

TEST_F(SnapshotStreamTest, BothFormsRoundTripThroughUserVtables) {
  for (std::uint8_t type : {WORKER_SNAPSHOT_TYPE_BINARY, WORKER_SNAPSHOT_TYPE_JSON}) {
    SCOPED_TRACE(int(type));
    // Assigned in place, so the address that the vtable was given stays valid while the counts
    // restart for the second form.
    calls_ = {};
    const std::string path = dir_.File("round_trip" + std::to_string(type));
    WriteSnapshot(path, Parameters(type), 3);
    EXPECT_EQ(calls_.serialized, 3);  // Health, given as user objects only
    EXPECT_EQ(calls_.freed, 0);       // the writer borrows them
    EXPECT_EQ(ReadSnapshot(path, Parameters(type)), kThreeEntities);
    // Every user object made while reading is freed, by the next read or
    // by Destroy.
    EXPECT_EQ(calls_.deserialized, 12);
    EXPECT_EQ(calls_.freed, 12);
    // The folder is shared by both passes: one file after binary (type 0), two after JSON (type
    // 1). A leftover temporary file would raise the count.
    EXPECT_EQ(dir_.Count(), static_cast<std::size_t>(type) + 1);  // no temporary left behind
  }
}

TEST_F(SnapshotStreamTest, JsonFileHoldsOneValuePerEntity) {
  Schema_JsonParameters pretty{1};
  for (bool indent : {false, true}) {
    const std::string path = dir_.File(indent ? "pretty.json" : "compact.json");
    Worker_SnapshotParameters p = Parameters(WORKER_SNAPSHOT_TYPE_JSON);
    if (indent) p.json_parameters = &pretty;
    WriteSnapshot(path, p, 2);
    const std::string text = ReadFile(path);
    // Components appear in the order of their names, not of their ids: EntityAcl is 50,
    // Persistence 55 and Position 54. The entity ID is written as a string and the component
    // values as plain numbers.
    const std::string first =
        R"({"__entity_id":"1","quendalith.EntityAcl":{"value":2},)"
        R"("quendalith.Persistence":{"value":3},"quendalith.Position":{"value":1},)"
        R"("qw.Health":{"name":"","value":101}})";
    if (!indent) {
      EXPECT_THAT(text, StartsWith(first + "\n{\"__entity_id\":\"2\""));
      // In compact form a newline follows each entity and occurs nowhere else, so two entities
      // give exactly two.
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
    } else {
      EXPECT_THAT(text, StartsWith("{\n  \"__entity_id\": \"1\",\n  \"quendalith.EntityAcl\": {\n    "));
      // Only a lower bound, so the check does not depend on the exact layout of the indented form.
      EXPECT_GT(std::count(text.begin(), text.end(), '\n'), 10);
      EXPECT_EQ(text.substr(text.size() - 2), "}\n");
    }
  }
}

TEST_F(SnapshotStreamTest, WriteEntityRefusesBrokenEntitiesAndGoesOn) {
  const std::string path = dir_.File("rules");
  Worker_SnapshotParameters p = Parameters(WORKER_SNAPSHOT_TYPE_BINARY);
  // With no default vtable, ids outside this array are unknown. Component 20 is listed so that its
  // refusal comes from the rule on reserved ids and not from a missing vtable.
  Worker_ComponentVtable only_required[] = {UserVtable(kPosition, &calls_), UserVtable(kAcl, &calls_),
                                            UserVtable(kPersistence, &calls_),
                                            UserVtable(20, &calls_)};
  p.component_vtables = only_required;
  p.component_vtable_count = 4;
  p.default_component_vtable = nullptr;
  Worker_SnapshotOutputStream* out = Worker_SnapshotOutputStream_Create(path.c_str(), &p);
  const std::string kMissing = "2 Entity 7 can't be saved to a snapshot, as it is missing the ";
  // The cases run in order against one stream, and the order matters. ID 7 is refused six times
  // before it is accepted, which shows that a refused entity does not count as written; only the
  // repeat after the accepted one is a duplicate. The case with component 1000 alone also lacks
  // Position, yet the unknown component is what gets reported. The last case lists the required
  // components in another order to show that order is free.
  const struct {
    std::int64_t id;
    std::vector<std::uint32_t> components;
    std::string state;
  } kCases[] = {
      {0, {54, 50, 55}, "2 Entity 0 has an invalid ID. Entity IDs must be greater than 0."},
      {-5, {54, 50, 55}, "2 Entity -5 has an invalid ID. Entity IDs must be greater than 0."},
      {7, {}, kMissing + "quendalith.Position component. This component is required for all entities."},
      {7, {54}, kMissing + "quendalith.EntityAcl component. This component is required for all entities."},
      {7, {54, 50}, kMissing + "quendalith.Persistence component. This component is required for all "
                    "entities written to a snapshot, for consistency with the runtime behaviour: only "
                    "entities with the Persistence component are saved to snapshots taken from running "
                    "deployments."},
      {7, {1000}, "2 Encountered unknown component ID 1000 in entity 7."},
      {7, {54, 50, 55, 20},
       "2 Component ID 20 in entity 7 is below 50: such IDs are reserved and are not kept in "
       "snapshots."},
      {7, {54, 50, 55, 54}, "2 Component ID 54 is listed more than once in entity 7."},
      {7, {54, 50, 55}, "0 (null)"},
      {7, {54, 50, 55}, "2 The entity with ID 7 has already been written to the snapshot."},
      {8, {55, 50, 54}, "0 (null)"},
  };
  for (const auto& c : kCases) {
    EntityBuilder entity;
    for (std::uint32_t id : c.components) entity.Add(id, 1);
    Worker_Entity e = entity.Entity(c.id);
    Worker_SnapshotOutputStream_WriteEntity(out, &e);
    // A successful write after a refusal has to read "0 (null)" again, so code 2 must not linger
    // into the next operation.
    EXPECT_EQ(StateText(Worker_SnapshotOutputStream_GetState(out)), c.state) << c.id;
  }
  // Refusals are reported through the state and leave the separate warning text unset.
  EXPECT_EQ(Worker_SnapshotOutputStream_GetLastWarning(out), nullptr);
  // Code 2 is cleared by Destroy: the file is finished and kept.
  Worker_SnapshotOutputStream_Destroy(out);
  p.default_component_vtable = &default_vtable_;
  // Only the two accepted entities are in the file, so none of the refused writes left partial
  // data behind.
  EXPECT_EQ(ReadSnapshot(path, p),
            (std::vector<std::string>{"7:50=1u,54=1u,55=1u,", "8:50=1u,54=1u,55=1u,",
                                      "3 The SnapshotInputStream has reached the end of the file."}));
}

// The old content has to survive each way in which creation fails, and also the time during which
// a sound stream is still writing. Only a successful Destroy may replace it.
TEST_F(SnapshotStreamTest, FailedOutputStreamLeavesAnExistingFileAlone) {
  const std::string path = dir_.File("kept");
  WriteFile(path, "precious");
  Worker_SnapshotParameters bad_type = Parameters(7);
  Worker_SnapshotParameters no_bundle = Parameters(WORKER_SNAPSHOT_TYPE_JSON);
  no_bundle.schema_bundle = nullptr;
  const std::uint8_t junk[] = {1, 2, 3};
  // Loading junk still gives a handle, but one without a usable bundle. That is how "invalid" is
  // told apart from "missing", where the handle itself is null.
  BundlePtr failed(Schema_Bundle_Load(junk, sizeof junk));
  Worker_SnapshotParameters bad_bundle = Parameters(WORKER_SNAPSHOT_TYPE_JSON);
  bad_bundle.schema_bundle = failed.get();
  Worker_SnapshotParameters no_vtables = Parameters(WORKER_SNAPSHOT_TYPE_BINARY);
  no_vtables.component_vtable_count = 4;
  const struct {
    Worker_SnapshotParameters p;
    const char* state;
  } kCases[] = {
      {bad_type, "1 Snapshot stream created with invalid snapshot_type."},
      {no_bundle, "1 Schema bundle is missing."},
      {bad_bundle, "1 Schema bundle is invalid."},
      {no_vtables, "1 component_vtable_count is 4 but component_vtables is null"},
  };
  for (const auto& c : kCases) {
    Worker_SnapshotOutputStream* out = Worker_SnapshotOutputStream_Create(path.c_str(), &c.p);
    EXPECT_EQ(StateText(Worker_SnapshotOutputStream_GetState(out)), c.state);
    EntityBuilder entity;
    entity.AddRequired();
    Worker_Entity e = entity.Entity(1);
    // Writing to a stream that is already bad must keep the first error, so the caller still sees
    // the original cause.
    Worker_SnapshotOutputStream_WriteEntity(out, &e);
    EXPECT_EQ(StateText(Worker_SnapshotOutputStream_GetState(out)), c.state);
    Worker_SnapshotOutputStream_Destroy(out);
    EXPECT_EQ(ReadFile(path), "precious");
    // Counted after Destroy: the existing file is the only one, so no temporary file is left.
    EXPECT_EQ(dir_.Count(), 1u);
  }
  // While a good stream writes, the old file stays; Destroy replaces it.
  Worker_SnapshotParameters p = Parameters(WORKER_SNAPSHOT_TYPE_BINARY);
  Worker_SnapshotOutputStream* out = Worker_SnapshotOutputStream_Create(path.c_str(), &p);
  EXPECT_EQ(ReadFile(path), "precious");
  // No entity was written, yet the stream is complete. The result is a valid empty snapshot, whose
  // first read already reports the end of the file.
  Worker_SnapshotOutputStream_Destroy(out);
  EXPECT_EQ(ReadSnapshot(path, p).front(), kThreeEntities.back());
  EXPECT_EQ(dir_.Count(), 1u);

  // The parent folders do not exist, so the output file cannot be created; the message names the
  // path that the caller passed.
  const std::string nowhere = dir_.File("missing/folder/snapshot");
  out = Worker_SnapshotOutputStream_Create(nowhere.c_str(), &p);
  EXPECT_EQ(StateText(Worker_SnapshotOutputStream_GetState(out)),
            "1 Could not open snapshot file for writing: " + nowhere + ".");
  Worker_SnapshotOutputStream_Destroy(out);
  // An empty name gives the path of the temporary folder itself, which cannot be a target for a
  // snapshot.
  const std::string folder = dir_.File("");
  out = Worker_SnapshotOutputStream_Create(folder.c_str(), &p);
  EXPECT_EQ(StateText(Worker_SnapshotOutputStream_GetState(out)),
            "1 Could not open snapshot file for writing: " + folder + ".");
  Worker_SnapshotOutputStream_Destroy(out);
  EXPECT_EQ(dir_.Count(), 1u);
  Worker_SnapshotOutputStream_Destroy(nullptr);
}

TEST_F(SnapshotStreamTest, InputCreateFailures) {
  const std::string path = dir_.File("garbage");
  WriteFile(path, "not a snapshot at all");
  const std::string missing = dir_.File("absent");
  Worker_SnapshotParameters no_bundle = Parameters(WORKER_SNAPSHOT_TYPE_JSON);
  no_bundle.schema_bundle = nullptr;
  Worker_SnapshotParameters no_vtables = Parameters(WORKER_SNAPSHOT_TYPE_BINARY);
  no_vtables.component_vtable_count = 4;
  // The pairs fix which check comes first. A bad vtable count is reported even for an absent file,
  // and an absent file is reported even with an invalid type. Once the file opens, the type and
  // then the bundle are checked, and the binary header is parsed from the garbage content last.
  const struct {
    std::string path;
    Worker_SnapshotParameters p;
    std::string state;
  } kCases[] = {
      {path, no_vtables, "1 component_vtable_count is 4 but component_vtables is null"},
      {missing, no_vtables, "1 component_vtable_count is 4 but component_vtables is null"},
      {missing, Parameters(2), "1 Could not open snapshot file for reading: " + missing + "."},
      {path, Parameters(2), "1 Snapshot stream created with invalid snapshot_type."},
      {path, no_bundle, "1 Schema bundle is missing."},
      {path, Parameters(WORKER_SNAPSHOT_TYPE_BINARY),
       "1 Unable to parse snapshot header from stream."},
  };
  for (const auto& c : kCases) {
    Worker_SnapshotInputStream* in = Worker_SnapshotInputStream_Create(c.path.c_str(), &c.p);
    EXPECT_EQ(StateText(Worker_SnapshotInputStream_GetState(in)), c.state);
    // A stream that cannot go on has nothing next: a reading loop ends.
    EXPECT_EQ(Worker_SnapshotInputStream_HasNext(in), 0);
    EXPECT_EQ(Worker_SnapshotInputStream_ReadEntity(in), nullptr);
    // Neither HasNext nor ReadEntity may replace the error from creation.
    EXPECT_EQ(StateText(Worker_SnapshotInputStream_GetState(in)), c.state);
    Worker_SnapshotInputStream_Destroy(in);
  }
  Worker_SnapshotInputStream_Destroy(nullptr);
}

// Stands in for a component_data_deserialize that fails: it returns 0 and sets no handle.
std::uint8_t RefuseValue(std::uint32_t, void*, Schema_ComponentData*, Worker_ComponentDataHandle**) {
  return 0;
}

TEST_F(SnapshotStreamTest, RejectedEntitiesOnReadDoNotStopTheLoop) {
  const std::string path = dir_.File("reject");
  WriteSnapshot(path, Parameters(WORKER_SNAPSHOT_TYPE_BINARY), 3);
  // No vtable for Health: each entity is refused, the loop still ends.
  Worker_SnapshotParameters p = Parameters(WORKER_SNAPSHOT_TYPE_BINARY);
  Worker_ComponentVtable required[] = {UserVtable(kPosition, &calls_), UserVtable(kAcl, &calls_),
                                       UserVtable(kPersistence, &calls_)};
  p.component_vtables = required;
  p.component_vtable_count = 3;
  p.default_component_vtable = nullptr;
  EXPECT_EQ(ReadSnapshot(path, p),
            (std::vector<std::string>{"2 Encountered unknown component ID 1000 in entity 1.",
                                      "2 Encountered unknown component ID 1000 in entity 2.",
                                      "2 Encountered unknown component ID 1000 in entity 3.",
                                      kThreeEntities.back()}));
  // A vtable for id 0 in the array serves as the default; the first record
  // of an id counts.
  Worker_ComponentVtable refusing = UserVtable(kHealth, &calls_);
  refusing.component_data_deserialize = &RefuseValue;
  // The second Health record would accept the data, so the expected failures prove that the first
  // one is used. The required components have no record here and are handled by the one for id 0.
  Worker_ComponentVtable table[] = {refusing, UserVtable(kHealth, &calls_), UserVtable(0, &calls_)};
  p.component_vtables = table;
  p.component_vtable_count = 3;
  EXPECT_EQ(ReadSnapshot(path, p),
            (std::vector<std::string>{"2 Failed to deserialize component ID 1000 in entity 1.",
                                      "2 Failed to deserialize component ID 1000 in entity 2.",
                                      "2 Failed to deserialize component ID 1000 in entity 3.",
                                      kThreeEntities.back()}));
  // Holds over both reads, so user objects made for an entity before it was refused have to be
  // freed too.
  EXPECT_EQ(calls_.deserialized, calls_.freed);
}

// Regression: an entity record with one bad tag inside (its entity_state
// with wire type 6, in a sound gzip member) was handed out as the entity
// with no components. The stream's state now says the record is malformed,
// and the next entity is read as before.
TEST_F(SnapshotStreamTest, MalformedEntityRecordIsTheStreamsInvalidData) {
  const std::string path = dir_.File("malformed");
  WriteSnapshot(path, Parameters(WORKER_SNAPSHOT_TYPE_BINARY), 3);
  std::string content;
  {
    std::ifstream file(path, std::ios::binary);
    ZlibInflate inflate(file, 4096);
    for (;;) {
      auto chunk = inflate.Read();
      ASSERT_TRUE(chunk.ok());
      if (chunk->empty()) break;
      content.append(reinterpret_cast<const char*>(chunk->data()), chunk->size());
    }
  }
  // Records: a one-byte length, the header, then each entry: a length
  // (two bytes here), 12 <length> 08 <id> 1a ... .
  const std::size_t second = content.find(std::string("\x08\x02\x1a", 3));
  ASSERT_NE(second, std::string::npos);
  // 0x1e is 3 * 8 + 6: still field 3, but with wire type 6, which protobuf does not define.
  // Replacing one byte by another keeps the length prefixes right, so the fault stays inside this
  // record.
  content[second + 2] = '\x1e';
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    // Compressing the changed data anew gives a checksum that matches it, so the failure can come
    // only from the record and not from the gzip layer.
    ZlibDeflate deflate(file, 4096);
    ASSERT_TRUE(deflate.Write({reinterpret_cast<const std::uint8_t*>(content.data()),
                               content.size()})
                    .ok());
    ASSERT_TRUE(deflate.FlushAndClose().ok());
  }
  EXPECT_EQ(ReadSnapshot(path, Parameters(WORKER_SNAPSHOT_TYPE_BINARY)),
            (std::vector<std::string>{
                kThreeEntities[0],
                "2 Read invalid snapshot entry: its entity record is malformed (encountered "
                "invalid wire type while reading object).",
                kThreeEntities[2], kThreeEntities[3]}));
}

TEST_F(SnapshotStreamTest, JsonReaderTakesValuesAsTheyComeAndRejectsOneByOne) {
  const std::string path = dir_.File("hand.json");
  const std::string entity = R"({"__entity_id":"5","quendalith.Position":{"value":4}})";
  // Values need no separator between them, and whitespace around them, including at the end of the
  // file, is skipped.
  WriteFile(path, "  \n" + entity + entity + "\n\t{oops}\n" +
                      R"({"quendalith.Position":{"value":4}})" + "\n" +
                      R"({"__entity_id":"6","qw.Nothing":{}})" + " [1e999] " +
                      R"({"__entity_id":"12abc"})" + "\n" + entity + "\n\n");
  std::vector<std::string> got = ReadSnapshot(path, Parameters(WORKER_SNAPSHOT_TYPE_JSON));
  // The parser's own texts are not checked; after a syntax error it goes on
  // from where it stopped, inside the bad value.
  const std::string kParse = "2 Failed to parse JSON entity. Error: ";
  for (std::string& line : got) {
    // The rfind at position 0 tests for a prefix. Parser errors shrink to "P", except a number
    // overflow, which is kept apart to show that `[1e999]` was reached.
    if (line.rfind(kParse, 0) == 0) line = line.find("number overflow") != std::string::npos ? "overflow" : "P";
  }
  // The five "P" entries all come from `{oops}`. Values that are sound JSON but not sound entities
  // cost one entry each. Entity 5 is returned three times and with Position alone, so the reader
  // demands neither unique IDs nor the required components.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "5:54=4u,", "5:54=4u,", "P", "P", "P", "P", "P",
                     "2 Entity does not have an entity ID.",
                     "2 Entity contains invalid JSON. Errors:\nWhile processing [qw.Nothing]: "
                     "Component 'qw.Nothing' not found in schema bundle.",
                     "overflow",
                     "2 Entity contains invalid JSON. Errors:\nWhile processing __entity_id: Entity "
                     "ID '12abc' not valid. Should be a numerical value.",
                     "5:54=4u,", kThreeEntities.back()}));
}

// Code that recurses once per level, while parsing or while freeing the value, could exhaust the
// stack at a depth of 100000. The second value nests only 200 levels, but inside a component
// field.
TEST_F(SnapshotStreamTest, JsonReaderSurvivesDeepNesting) {
  const std::string path = dir_.File("deep.json");
  const std::string deep_object = [] {
    std::string text = R"({"__entity_id":"1","quendalith.Position":{"value":)";
    for (int i = 0; i < 200; ++i) text += "[";
    for (int i = 0; i < 200; ++i) text += "]";
    return text + "}}";
  }();
  WriteFile(path, std::string(100000, '[') + std::string(100000, ']') + "\n" + deep_object);
  const std::vector<std::string> got = ReadSnapshot(path, Parameters(WORKER_SNAPSHOT_TYPE_JSON));
  ASSERT_EQ(got.size(), 3u);
  // This is the message for JSON that parsed but does not fit an entity, not the one for a syntax
  // error. Each value is consumed whole, so two errors and the end make three entries.
  EXPECT_THAT(got[0], StartsWith("2 Entity contains invalid JSON. Errors:\n"));
  EXPECT_THAT(got[1], StartsWith("2 Entity contains invalid JSON. Errors:\n"));
  EXPECT_EQ(got[2], kThreeEntities.back());
}

TEST_F(SnapshotStreamTest, JsonWarningsStayUntilReplaced) {
  const std::string path = dir_.File("warn.json");
  Worker_SnapshotParameters p = Parameters(WORKER_SNAPSHOT_TYPE_JSON);
  Worker_SnapshotOutputStream* out = Worker_SnapshotOutputStream_Create(path.c_str(), &p);
  for (std::int64_t id : {1, 2}) {
    EntityBuilder entity;
    // 2^60 lies beyond 2^53, the limit up to which a double holds every integer exactly; 5 is
    // harmless. The first write sets the warning, and the second must leave it in place.
    entity.AddRequired().Add(kHealth, id == 1 ? (std::int64_t{1} << 60) : 5);
    Worker_Entity e = entity.Entity(id);
    Worker_SnapshotOutputStream_WriteEntity(out, &e);
    EXPECT_EQ(StateText(Worker_SnapshotOutputStream_GetState(out)), "0 (null)");
    const char* warning = Worker_SnapshotOutputStream_GetLastWarning(out);
    ASSERT_NE(warning, nullptr);
    EXPECT_THAT(warning, HasSubstr("qw.Health"));
  }
  Worker_SnapshotOutputStream_Destroy(out);
  // A warning does not reject anything: both entities are in the file, followed by the end-of-file
  // state.
  EXPECT_EQ(ReadSnapshot(path, p).size(), 3u);
}

// A stream buffer that takes nothing, like a full disk.
class FullBuffer : public std::streambuf {
 protected:
  // An eof result from overflow and a count of 0 from xsputn both mean that nothing was taken,
  // which makes the ostream set its badbit.
  int_type overflow(int_type) override { return traits_type::eof(); }
  std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

TEST_F(SnapshotStreamTest, JsonWriterReportsAFileThatTakesNoMore) {
  FullBuffer full;
  std::ostream output(&full);
  std::optional<qsl::string> warning;
  JsonSnapshotWriter writer(*bundle_->bundle(), output, warning, false);
  // Declared before `handles`, so the data that the handle refers to outlives it. Position alone
  // is enough to get as far as the write, since this writer does not report the missing required
  // components.
  EntityBuilder entity;
  entity.Add(kPosition, 1);
  qsl::vector<ComponentDataHandle> handles;
  handles.push_back(ComponentDataHandle::Borrow({kPosition, 0}, nullptr, entity.data(0), nullptr));
  auto written = writer.WriteEntity(4, std::move(handles));
  ASSERT_FALSE(written.ok());
  // The file itself failed, so the error is the one that ends the stream and not the one for a
  // single entity.
  EXPECT_EQ(written.error().code, SnapshotStateCode::kBad);
  EXPECT_EQ(written.message(), "Could not write entity 4 to the snapshot file.");
}


// A stream buffer that gives `text` and then fails, as a disk read does on
// an I/O error: the stream that reads through it turns bad.
class FailingReadBuffer : public std::streambuf {
 public:
  explicit FailingReadBuffer(std::string text) : text_(std::move(text)) {
    // The whole text is the get area from the start, so underflow is first called when all of it
    // has been consumed. The pointers refer to the member `text_`, which the buffer owns.
    setg(text_.data(), text_.data(), text_.data() + text_.size());
  }

 protected:
  // The istream catches this and sets its badbit. Returning eof here would look like a normal end
  // of the file instead.
  int_type underflow() override { throw std::ios_base::failure("read error"); }

 private:
  std::string text_;
};

// A read that fails is no end of the file: what came before it is read,
// then the stream fails rather than pass for a complete snapshot.
TEST_F(SnapshotStreamTest, JsonReaderReportsAFileThatCannotBeRead) {
  const std::string entity = R"({"__entity_id":"5","quendalith.Position":{"value":4}})";
  const char* kReadError = "Could not read from the snapshot file.";
  // The reader asks for 64 KiB at a time, and a read that fails gives
  // nothing: each text is read whole but for its last 64 KiB block.
  const std::string pad(64 * 1024 - entity.size() - 11, ' ');
  // In the second text only whitespace falls into the block that fails. In the third, the good
  // block ends with the first 10 bytes of another entity, `{"__entity`, and that fragment must
  // give the read error rather than a parse error.
  const std::string texts[] = {"", entity + "\n" + pad + std::string(20, ' ') + "\n",
                               entity + "\n" + pad + entity};  // the second one cut short
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.size());
    FailingReadBuffer failing(text);
    std::istream input(&failing);
    JsonSnapshotReader reader(*bundle_->bundle(), input);
    ASSERT_TRUE(reader.ReadHeader().ok());
    if (!text.empty()) {
      ASSERT_TRUE(reader.HasNext());
      auto read = reader.ReadEntity();
      ASSERT_TRUE(read.ok()) << read.message();
      EXPECT_EQ(read->entity_id, 5);
    }
    // HasNext stays true while the failure is unreported, so that a loop calls ReadEntity once
    // more and learns of it. After that it turns false and the loop ends.
    ASSERT_TRUE(reader.HasNext());
    auto failed = reader.ReadEntity();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().code, SnapshotStateCode::kBad);
    EXPECT_EQ(failed.message(), kReadError);
    EXPECT_FALSE(reader.HasNext());
  }
  // A folder opens for reading but gives no bytes.
  const Worker_SnapshotParameters p = Parameters(WORKER_SNAPSHOT_TYPE_JSON);
  const std::string folder = dir_.File("");
  Worker_SnapshotInputStream* in = Worker_SnapshotInputStream_Create(folder.c_str(), &p);
  // Creation succeeds, because the JSON form reads nothing that could fail until the first entity
  // is asked for.
  ASSERT_EQ(StateText(Worker_SnapshotInputStream_GetState(in)), "0 (null)");
  EXPECT_EQ(Worker_SnapshotInputStream_ReadEntity(in), nullptr);
  EXPECT_EQ(StateText(Worker_SnapshotInputStream_GetState(in)), std::string("1 ") + kReadError);
  EXPECT_EQ(Worker_SnapshotInputStream_HasNext(in), 0);
  Worker_SnapshotInputStream_Destroy(in);
}

}  // namespace
}  // namespace quendalith::snapshot_testing
