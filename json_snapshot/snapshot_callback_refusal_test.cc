// A snapshot stream's vtable callbacks calling back into the library, in
// both forms: each callback kind (deserialize and free inside ReadEntity,
// free inside Destroy, serialize inside WriteEntity) makes each call on its
// own stream, or on another stream of its kind. Calls on its own stream
// that would change it are refused with a text naming them; the getters
// answer; calls on other streams run. Either way the call that ran the
// callback gives its whole result: every entity complete, the next still
// read, every user handle freed once, every library block freed (the
// counting allocator takes the library's memory from operator new, so
// AddressSanitizer sees each block).
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "foundations/testing/counting_allocator.h"
#include "json_snapshot/snapshot_stream.h"
#include "json_snapshot/testing/snapshot.h"

namespace quendalith::snapshot_testing {
namespace {

using testing_support::CountingAllocator;

// The callback that makes the call, and the call of the stream that runs
// it during which it does.
enum class Trigger {
  kDeserialize,    // ReadEntity of entity 1
  kFreeInRead,     // ReadEntity of entity 2, freeing entity 1
  kFreeInDestroy,  // input Destroy, freeing entity 2
  kSerialize,      // WriteEntity of entity 1
};

enum class Call {
  // On the input stream that runs the callback, or on another one.
  kHasNext,
  kReadEntity,
  kInputState,
  kInputDestroy,
  kOtherReadEntity,
  kOtherInputDestroy,
  // On the output stream that runs the callback, or on another one.
  kWriteEntity,
  kOutputState,  // twice: a final check outside a callback
  kLastWarning,
  kOutputDestroy,
  kOtherWriteEntity,
  kOtherOutputDestroy,
};

// The function a refused call names; null for a call that runs.
const char* RefusedName(Call call) {
  switch (call) {
    case Call::kReadEntity:
      return "Worker_SnapshotInputStream_ReadEntity";
    case Call::kInputDestroy:
      return "Worker_SnapshotInputStream_Destroy";
    case Call::kWriteEntity:
      return "Worker_SnapshotOutputStream_WriteEntity";
    case Call::kOutputDestroy:
      return "Worker_SnapshotOutputStream_Destroy";
    default:
      return nullptr;
  }
}

std::string RefusalState(const char* name) {
  return std::string("2 ") + name +
         " called from inside a vtable callback of its own snapshot stream: the call is refused";
}

const char* const kEndOfFile = "3 The SnapshotInputStream has reached the end of the file.";

enum class Phase { kSetUp, kRead1, kRead2, kRead3, kDestroy, kWrite1, kWrite2 };

// The vtables' user data: counts the user handles and makes the call once.
struct Probe {
  Probe(Trigger t, Call c) : trigger(t), call(c) {}

  Trigger trigger;
  Call call;
  Phase phase = Phase::kSetUp;
  Worker_SnapshotInputStream* in = nullptr;
  Worker_SnapshotInputStream* other_in = nullptr;
  Worker_SnapshotOutputStream* out = nullptr;
  Worker_SnapshotOutputStream* other_out = nullptr;
  const Worker_Entity* extra_entity = nullptr;  // what a WriteEntity inside writes

  int fired = 0;
  // What the call gave: a read entity's id (0 for null), HasNext's answer,
  // a text, and the state of the stream called right after.
  std::int64_t read_id = -1;
  int has_next = -1;
  std::string text;
  std::string state_after;

  int made = 0;
  int freed = 0;
  int freed_unknown = 0;  // frees of a handle not live: double or stray
  int serialized = 0;
  std::set<UserValue*> live;
};

bool Fires(Probe& probe, Trigger kind) {
  if (probe.trigger != kind || probe.fired > 0) return false;
  switch (kind) {
    case Trigger::kDeserialize:
      if (probe.phase != Phase::kRead1) return false;
      break;
    case Trigger::kFreeInRead:
      if (probe.phase != Phase::kRead2) return false;
      break;
    case Trigger::kFreeInDestroy:
      if (probe.phase != Phase::kDestroy) return false;
      break;
    case Trigger::kSerialize:
      if (probe.phase != Phase::kWrite1) return false;
      break;
  }
  ++probe.fired;
  return true;
}

void MakeCall(Probe& p) {
  switch (p.call) {
    case Call::kHasNext:
      p.has_next = Worker_SnapshotInputStream_HasNext(p.in);
      break;
    case Call::kReadEntity: {
      const Worker_Entity* e = Worker_SnapshotInputStream_ReadEntity(p.in);
      p.read_id = e == nullptr ? 0 : e->entity_id;
      break;
    }
    case Call::kInputState:
      p.text = StateText(Worker_SnapshotInputStream_GetState(p.in));
      break;
    case Call::kInputDestroy:
      Worker_SnapshotInputStream_Destroy(p.in);
      break;
    case Call::kOtherReadEntity: {
      const Worker_Entity* e = Worker_SnapshotInputStream_ReadEntity(p.other_in);
      p.read_id = e == nullptr ? 0 : e->entity_id;
      p.state_after = StateText(Worker_SnapshotInputStream_GetState(p.other_in));
      return;
    }
    case Call::kOtherInputDestroy:
      Worker_SnapshotInputStream_Destroy(p.other_in);
      p.other_in = nullptr;
      break;
    case Call::kWriteEntity:
      Worker_SnapshotOutputStream_WriteEntity(p.out, p.extra_entity);
      break;
    case Call::kOutputState:
      p.text = StateText(Worker_SnapshotOutputStream_GetState(p.out)) + "; " +
               StateText(Worker_SnapshotOutputStream_GetState(p.out));
      break;
    case Call::kLastWarning: {
      const char* warning = Worker_SnapshotOutputStream_GetLastWarning(p.out);
      p.text = warning == nullptr ? "(null)" : warning;
      break;
    }
    case Call::kOutputDestroy:
      Worker_SnapshotOutputStream_Destroy(p.out);
      break;
    case Call::kOtherWriteEntity:
      Worker_SnapshotOutputStream_WriteEntity(p.other_out, p.extra_entity);
      p.state_after = StateText(Worker_SnapshotOutputStream_GetState(p.other_out));
      return;
    case Call::kOtherOutputDestroy:
      Worker_SnapshotOutputStream_Destroy(p.other_out);
      p.other_out = nullptr;
      break;
  }
  // The state of the stream that runs the callback: what a refused call
  // left there, or what a getter left untouched.
  if (p.trigger == Trigger::kSerialize) {
    p.state_after = StateText(Worker_SnapshotOutputStream_GetState(p.out));
  } else {
    p.state_after = StateText(Worker_SnapshotInputStream_GetState(p.in));
  }
}

std::uint8_t ProbeDeserialize(std::uint32_t, void* user_data, Schema_ComponentData* source,
                              Worker_ComponentDataHandle** handle_out) {
  auto& probe = *static_cast<Probe*>(user_data);
  if (Fires(probe, Trigger::kDeserialize)) MakeCall(probe);
  auto* value = new UserValue{Schema_GetInt64(Schema_GetComponentDataFields(source), 1)};
  ++probe.made;
  probe.live.insert(value);
  *handle_out = reinterpret_cast<Worker_ComponentDataHandle*>(value);
  return 1;
}

void ProbeFree(std::uint32_t, void* user_data, Worker_ComponentDataHandle* handle) {
  auto& probe = *static_cast<Probe*>(user_data);
  if (Fires(probe, Trigger::kFreeInRead) || Fires(probe, Trigger::kFreeInDestroy)) {
    MakeCall(probe);
  }
  auto* value = reinterpret_cast<UserValue*>(handle);
  ++probe.freed;
  // Counted rather than freed twice, so a double free shows as a number.
  if (probe.live.erase(value) == 0) {
    ++probe.freed_unknown;
    return;
  }
  delete value;
}

void ProbeSerialize(std::uint32_t, void* user_data, Worker_ComponentDataHandle* handle,
                    Schema_ComponentData** target_out) {
  auto& probe = *static_cast<Probe*>(user_data);
  ++probe.serialized;
  if (Fires(probe, Trigger::kSerialize)) MakeCall(probe);
  Schema_ComponentData* data = Schema_CreateComponentData();
  Schema_AddInt64(Schema_GetComponentDataFields(data), 1,
                  reinterpret_cast<UserValue*>(handle)->value);
  *target_out = data;
}

struct Case {
  const char* name;
  Trigger trigger;
  Call call;
};

const Case kCases[] = {
    {"DeserializeHasNext", Trigger::kDeserialize, Call::kHasNext},
    {"DeserializeReadEntity", Trigger::kDeserialize, Call::kReadEntity},
    {"DeserializeGetState", Trigger::kDeserialize, Call::kInputState},
    {"DeserializeDestroy", Trigger::kDeserialize, Call::kInputDestroy},
    {"DeserializeOtherReadEntity", Trigger::kDeserialize, Call::kOtherReadEntity},
    {"DeserializeOtherDestroy", Trigger::kDeserialize, Call::kOtherInputDestroy},
    {"FreeInReadHasNext", Trigger::kFreeInRead, Call::kHasNext},
    {"FreeInReadReadEntity", Trigger::kFreeInRead, Call::kReadEntity},
    {"FreeInReadGetState", Trigger::kFreeInRead, Call::kInputState},
    {"FreeInReadDestroy", Trigger::kFreeInRead, Call::kInputDestroy},
    {"FreeInReadOtherReadEntity", Trigger::kFreeInRead, Call::kOtherReadEntity},
    {"FreeInReadOtherDestroy", Trigger::kFreeInRead, Call::kOtherInputDestroy},
    {"FreeInDestroyHasNext", Trigger::kFreeInDestroy, Call::kHasNext},
    {"FreeInDestroyReadEntity", Trigger::kFreeInDestroy, Call::kReadEntity},
    {"FreeInDestroyGetState", Trigger::kFreeInDestroy, Call::kInputState},
    {"FreeInDestroyDestroy", Trigger::kFreeInDestroy, Call::kInputDestroy},
    {"FreeInDestroyOtherReadEntity", Trigger::kFreeInDestroy, Call::kOtherReadEntity},
    {"FreeInDestroyOtherDestroy", Trigger::kFreeInDestroy, Call::kOtherInputDestroy},
    {"SerializeWriteEntity", Trigger::kSerialize, Call::kWriteEntity},
    {"SerializeGetStateTwice", Trigger::kSerialize, Call::kOutputState},
    {"SerializeGetLastWarning", Trigger::kSerialize, Call::kLastWarning},
    {"SerializeDestroy", Trigger::kSerialize, Call::kOutputDestroy},
    {"SerializeOtherWriteEntity", Trigger::kSerialize, Call::kOtherWriteEntity},
    {"SerializeOtherDestroy", Trigger::kSerialize, Call::kOtherOutputDestroy},
};

struct Param {
  Case c;
  std::uint8_t type;
};

std::vector<Param> AllParams() {
  std::vector<Param> params;
  for (std::uint8_t type : {WORKER_SNAPSHOT_TYPE_BINARY, WORKER_SNAPSHOT_TYPE_JSON}) {
    for (const Case& c : kCases) params.push_back({c, type});
  }
  return params;
}

// Entity `id`: the three required components and Health holding 100 + id.
// In `builder`, Health is the user's object `health` when given.
Worker_Entity BuildEntity(EntityBuilder& builder, std::int64_t id, UserValue* health = nullptr) {
  builder.AddRequired();
  if (health != nullptr) {
    health->value = 100 + id;
    builder.AddUser(kHealth, health);
  } else {
    builder.Add(kHealth, 100 + id);
  }
  return builder.Entity(id);
}

// "id n": the entity's id and, per component, its id and value, read from
// the user's object when there is one.
// Components sorted by id.
std::string Describe(const Worker_Entity* e) {
  if (e == nullptr) return "null";
  std::map<std::uint32_t, std::int64_t> values;
  for (std::uint32_t i = 0; i < e->component_count; ++i) {
    const Worker_ComponentData& c = e->components[i];
    std::int64_t& value = values[c.component_id];
    value = -1;
    if (c.user_handle != nullptr) {
      value = reinterpret_cast<const UserValue*>(c.user_handle)->value;
    } else if (c.schema_type != nullptr) {
      value = Schema_GetInt64(Schema_GetComponentDataFields(c.schema_type), 1);
    }
  }
  std::string text = "id " + std::to_string(e->entity_id);
  if (values.size() != e->component_count) text += " (ids repeated)";
  for (const auto& [id, value] : values) {
    text += " " + std::to_string(id) + "=" + std::to_string(value);
  }
  return text;
}

std::string Expected(std::int64_t id) {
  return "id " + std::to_string(id) + " 50=2 54=1 55=3 1000=" + std::to_string(100 + id);
}

// Every entity of the file at `path`, described, then the final state.
std::vector<std::string> ReadAll(const std::string& path, const Worker_SnapshotParameters& base) {
  const Worker_ComponentVtable plain{};  // schema data as read
  Worker_SnapshotParameters p = base;
  p.default_component_vtable = &plain;
  p.component_vtable_count = 0;
  std::vector<std::string> entities;
  Worker_SnapshotInputStream* in = Worker_SnapshotInputStream_Create(path.c_str(), &p);
  while (const Worker_Entity* e = Worker_SnapshotInputStream_ReadEntity(in)) {
    entities.push_back(Describe(e));
  }
  entities.push_back(StateText(Worker_SnapshotInputStream_GetState(in)));
  Worker_SnapshotInputStream_Destroy(in);
  return entities;
}

class SnapshotCallbackRefusal : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    bundle_ = LoadSnapshotBundle();
    params_.snapshot_type = GetParam().type;
    params_.schema_bundle = bundle_.get();
  }

  void ReadCase();
  void WriteCase();

  BundlePtr bundle_;
  Worker_SnapshotParameters params_{};
  TempDir dir_;
};

// What the call made inside the callback gave.
void ExpectCallResult(const Probe& probe, const std::string& input_state_then) {
  EXPECT_EQ(probe.fired, 1);
  if (const char* name = RefusedName(probe.call)) {
    EXPECT_EQ(probe.state_after, RefusalState(name));
    if (probe.call == Call::kReadEntity) {
      EXPECT_EQ(probe.read_id, 0);
    }
    return;
  }
  switch (probe.call) {
    case Call::kHasNext:
      // Entity 2 is still to come only while entity 1 is read.
      EXPECT_EQ(probe.has_next, probe.trigger == Trigger::kDeserialize ? 1 : 0);
      break;
    case Call::kInputState:
      EXPECT_EQ(probe.text, input_state_then);
      break;
    case Call::kOtherReadEntity:
      EXPECT_EQ(probe.read_id, 1);
      EXPECT_EQ(probe.state_after, "0 (null)");
      return;
    case Call::kOutputState:
      EXPECT_EQ(probe.text, "0 (null); 0 (null)");
      break;
    case Call::kLastWarning:
      EXPECT_EQ(probe.text, "(null)");
      break;
    case Call::kOtherWriteEntity:
      EXPECT_EQ(probe.state_after, "0 (null)");
      return;
    default:
      break;
  }
  // A getter or a call on another stream leaves this one as it was.
  if (probe.trigger == Trigger::kSerialize) {
    EXPECT_EQ(probe.state_after, "0 (null)");
  } else {
    EXPECT_EQ(probe.state_after, input_state_then);
  }
}

void SnapshotCallbackRefusal::ReadCase() {
  const std::string path = dir_.File("snapshot");
  {
    const Worker_ComponentVtable plain{};
    Worker_SnapshotParameters p = params_;
    p.default_component_vtable = &plain;
    EntityBuilder b1, b2;
    const Worker_Entity e1 = BuildEntity(b1, 1);
    const Worker_Entity e2 = BuildEntity(b2, 2);
    Worker_SnapshotOutputStream* out = Worker_SnapshotOutputStream_Create(path.c_str(), &p);
    Worker_SnapshotOutputStream_WriteEntity(out, &e1);
    Worker_SnapshotOutputStream_WriteEntity(out, &e2);
    ASSERT_EQ(StateText(Worker_SnapshotOutputStream_GetState(out)), "0 (null)");
    Worker_SnapshotOutputStream_Destroy(out);
  }
  const Case& c = GetParam().c;
  Probe probe{c.trigger, c.call};
  Worker_ComponentVtable vtable{};
  vtable.user_data = &probe;
  vtable.component_data_deserialize = &ProbeDeserialize;
  vtable.component_data_free = &ProbeFree;
  Worker_SnapshotParameters p = params_;
  p.default_component_vtable = &vtable;
  const char* refused = RefusedName(c.call);
  // The state the outer call leaves, with the refusal's when it ran the
  // callback.
  auto outer_state = [&](Trigger during) {
    return refused != nullptr && c.trigger == during ? RefusalState(refused) : "0 (null)";
  };
  CountingAllocator counting;
  probe.in = Worker_SnapshotInputStream_Create(path.c_str(), &p);
  probe.other_in = Worker_SnapshotInputStream_Create(path.c_str(), &p);
  ASSERT_EQ(StateText(Worker_SnapshotInputStream_GetState(probe.in)), "0 (null)");

  probe.phase = Phase::kRead1;
  EXPECT_EQ(Describe(Worker_SnapshotInputStream_ReadEntity(probe.in)), Expected(1));
  EXPECT_EQ(StateText(Worker_SnapshotInputStream_GetState(probe.in)),
            outer_state(Trigger::kDeserialize));
  if (c.trigger == Trigger::kDeserialize) ExpectCallResult(probe, "0 (null)");

  probe.phase = Phase::kRead2;
  EXPECT_EQ(Describe(Worker_SnapshotInputStream_ReadEntity(probe.in)), Expected(2));
  EXPECT_EQ(StateText(Worker_SnapshotInputStream_GetState(probe.in)),
            outer_state(Trigger::kFreeInRead));
  if (c.trigger == Trigger::kFreeInRead) ExpectCallResult(probe, "0 (null)");

  probe.phase = Phase::kRead3;
  EXPECT_EQ(Worker_SnapshotInputStream_ReadEntity(probe.in), nullptr);
  EXPECT_EQ(StateText(Worker_SnapshotInputStream_GetState(probe.in)), kEndOfFile);
  // Entity 1's handles were freed by the second read; the other stream's
  // entity 1 is alive when the callback read it.
  const int other = probe.fired > 0 && c.call == Call::kOtherReadEntity ? 4 : 0;
  EXPECT_EQ(probe.made, 8 + other);
  EXPECT_EQ(probe.live.size(), 4u + other);

  probe.phase = Phase::kDestroy;
  Worker_SnapshotInputStream_Destroy(probe.in);
  if (c.trigger == Trigger::kFreeInDestroy) ExpectCallResult(probe, kEndOfFile);
  Worker_SnapshotInputStream_Destroy(probe.other_in);

  EXPECT_EQ(probe.freed_unknown, 0);
  EXPECT_EQ(probe.freed, probe.made);
  EXPECT_TRUE(probe.live.empty());
  EXPECT_EQ(counting.outstanding_bytes(), 0);
}

void SnapshotCallbackRefusal::WriteCase() {
  const std::string path = dir_.File("snapshot");
  const std::string other_path = dir_.File("other");
  const Case& c = GetParam().c;
  Probe probe{c.trigger, c.call};
  Worker_ComponentVtable vtable{};
  vtable.user_data = &probe;
  vtable.component_data_serialize = &ProbeSerialize;
  Worker_SnapshotParameters p = params_;
  p.default_component_vtable = &vtable;
  UserValue h1, h2, h9;
  EntityBuilder b1, b2, b9;
  const Worker_Entity e1 = BuildEntity(b1, 1, &h1);
  const Worker_Entity e2 = BuildEntity(b2, 2, &h2);
  const Worker_Entity e9 = BuildEntity(b9, 9, &h9);
  probe.extra_entity = &e9;
  {
    CountingAllocator counting;
    probe.out = Worker_SnapshotOutputStream_Create(path.c_str(), &p);
    probe.other_out = Worker_SnapshotOutputStream_Create(other_path.c_str(), &p);

    probe.phase = Phase::kWrite1;
    Worker_SnapshotOutputStream_WriteEntity(probe.out, &e1);
    // What the callback saw.
    ExpectCallResult(probe, "");
    const char* refused = RefusedName(c.call);
    EXPECT_EQ(StateText(Worker_SnapshotOutputStream_GetState(probe.out)),
              refused != nullptr ? RefusalState(refused) : "0 (null)");
    // The callback's looks were none: the caller's next two are the final
    // check.
    EXPECT_EQ(probe.out->looks, 1);

    probe.phase = Phase::kWrite2;
    Worker_SnapshotOutputStream_WriteEntity(probe.out, &e2);
    EXPECT_EQ(StateText(Worker_SnapshotOutputStream_GetState(probe.out)), "0 (null)");
    EXPECT_EQ(StateText(Worker_SnapshotOutputStream_GetState(probe.out)), "0 (null)");
    Worker_SnapshotOutputStream_Destroy(probe.out);
    if (probe.other_out != nullptr) {
      EXPECT_EQ(StateText(Worker_SnapshotOutputStream_GetState(probe.other_out)), "0 (null)");
      Worker_SnapshotOutputStream_Destroy(probe.other_out);
    }
    EXPECT_EQ(counting.outstanding_bytes(), 0);
  }
  EXPECT_EQ(probe.serialized, 2 + (c.call == Call::kOtherWriteEntity ? 1 : 0));
  EXPECT_EQ(ReadAll(path, params_),
            (std::vector<std::string>{Expected(1), Expected(2), kEndOfFile}));
  const std::vector<std::string> other =
      c.call == Call::kOtherWriteEntity
          ? std::vector<std::string>{Expected(9), kEndOfFile}
          : std::vector<std::string>{std::string(kEndOfFile)};
  EXPECT_EQ(ReadAll(other_path, params_), other);
}

// Regression: the calls ran. Destroy freed the stream under the call that
// ran the callback, ReadEntity freed and rebuilt the entity being read
// (entities lost or cut short, handles freed twice or never), and a
// WriteEntity's GetState made the caller's final check write nothing.
TEST_P(SnapshotCallbackRefusal, RefusesOwnStreamCallsAndKeepsTheOuterResult) {
  if (GetParam().c.trigger == Trigger::kSerialize) {
    WriteCase();
  } else {
    ReadCase();
  }
}

INSTANTIATE_TEST_SUITE_P(
    BothForms, SnapshotCallbackRefusal, ::testing::ValuesIn(AllParams()),
    [](const ::testing::TestParamInfo<Param>& info) {
      return std::string(info.param.type == WORKER_SNAPSHOT_TYPE_BINARY ? "Binary" : "Json") +
             info.param.c.name;
    });

}  // namespace
}  // namespace quendalith::snapshot_testing
