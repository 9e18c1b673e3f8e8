// Op lists held past their connection: a worker keeps one op of each kind
// that carries user objects (added component, update, command request,
// command response, entity query result), destroys the connection, then
// frees the lists. Each list frees its objects through its own copy of the
// vtable, so the free callbacks run, once each, after the connection is
// gone (under AddressSanitizer a list that reached back into the
// connection's vtables would read freed memory).
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quendalith/c_schema.h"
#include "quendalith/c_worker.h"
#include "tests/runtime/test_runtime.h"
#include "tests/runtime/wire_message.h"
#include "tests/support/worker_end_to_end.h"

namespace quendalith::testing {
namespace {

using namespace worker::c;  // NOLINT: the C API under test

// kKinds is not a kind but their number: it sizes the arrays of Objects and bounds the loops over
// kinds. There are four kinds for five cases, since an added component and an entity query result
// both carry kData.
enum Kind { kData, kUpdate, kRequest, kResponse, kKinds };

// The user's objects, counted by kind; the vtable's user data.
struct Objects {
  std::array<int, kKinds> made{};
  std::array<int, kKinds> freed{};
  std::array<int, kKinds> wrong{};  // freed with another kind's callback
};

// Remembers the kind it was made for, so that Free can tell whether the callback it came through
// belongs to the same kind.
struct UserObject {
  Kind kind;
};

// The new object goes out through the callback's out pointer, and from then on only Free deletes
// it. Each call adds one to made, so made minus freed is the number still alive.
void* Make(void* user_data, Kind kind) {
  ++static_cast<Objects*>(user_data)->made[kind];
  return new UserObject{kind};
}
// Counts under the callback's kind, not the object's. An update freed through the data callback
// adds one to freed[kData] and wrong[kData], and leaves freed[kUpdate] one short of made[kUpdate].
void Free(void* user_data, Kind kind, void* handle) {
  auto* objects = static_cast<Objects*>(user_data);
  auto* object = static_cast<UserObject*>(handle);
  ++objects->freed[kind];
  // The comparison adds 0 or 1, and has to read the object before the delete below.
  objects->wrong[kind] += object->kind != kind;
  delete object;
}

// The lambdas capture nothing, as C function pointers require, so the counters are reached through
// user_data alone. `objects` must therefore outlive every op list whose free callbacks may still
// run. Callbacks not set here stay null.
Worker_ComponentVtable CountingVtable(Objects* objects) {
  Worker_ComponentVtable v{};
  v.user_data = objects;
  // The schema data is ignored: the tests need an object to count, not its contents. The returned
  // 1 goes with a filled out pointer; the other deserialize callbacks follow the same pattern.
  v.component_data_deserialize = [](std::uint32_t, void* u, Schema_ComponentData*, void** out) {
    *out = Make(u, kData);
    return std::uint8_t{1};
  };
  v.component_data_free = [](std::uint32_t, void* u, void* h) { Free(u, kData, h); };
  v.component_update_deserialize = [](std::uint32_t, void* u, Schema_ComponentUpdate*,
                                      void** out) {
    *out = Make(u, kUpdate);
    return std::uint8_t{1};
  };
  v.component_update_free = [](std::uint32_t, void* u, void* h) { Free(u, kUpdate, h); };
  v.command_request_deserialize = [](std::uint32_t, std::uint32_t, void* u,
                                     Schema_CommandRequest*, void** out) {
    *out = Make(u, kRequest);
    return std::uint8_t{1};
  };
  v.command_request_free = [](std::uint32_t, std::uint32_t, void* u, void* h) {
    Free(u, kRequest, h);
  };
  v.command_response_deserialize = [](std::uint32_t, std::uint32_t, void* u,
                                      Schema_CommandResponse*, void** out) {
    *out = Make(u, kResponse);
    return std::uint8_t{1};
  };
  v.command_response_free = [](std::uint32_t, std::uint32_t, void* u, void* h) {
    Free(u, kResponse, h);
  };
  return v;
}

// The user object an op of its kind carries, or null.
const void* UserObjectOf(const Worker_Op& op) {
  // op_type says which member of the union is valid, so no member is read before its case is
  // chosen.
  switch (op.op_type) {
    case WORKER_OP_TYPE_ADD_COMPONENT: return op.op.add_component.data.user_handle;
    case WORKER_OP_TYPE_COMPONENT_UPDATE: return op.op.component_update.update.user_handle;
    case WORKER_OP_TYPE_COMMAND_REQUEST: return op.op.command_request.request.user_handle;
    case WORKER_OP_TYPE_COMMAND_RESPONSE: return op.op.command_response.response.user_handle;
    // Only the first component of the first result is looked at. Both counts are checked before
    // indexing, so an empty result gives null and HoldUntil polls on.
    case WORKER_OP_TYPE_ENTITY_QUERY_RESPONSE: {
      const Worker_EntityQueryResponseOp& query = op.op.entity_query_response;
      if (query.results == nullptr || query.result_count == 0) return nullptr;
      if (query.results[0].component_count == 0) return nullptr;
      return query.results[0].components[0].user_handle;
    }
    default: return nullptr;
  }
}

class OpListsOutliveConnection : public WorkerEndToEnd {
 protected:
  void SetUp() override {
    std::string error;
    runtime_ = TestRuntime::Start({}, &error);
    ASSERT_NE(runtime_, nullptr) << error;
    shunt::WorkerConfiguration configuration;
    configuration.worker_id = "holder";
    // The token given here is the one Connect passes below, so the worker is registered before it
    // tries to connect.
    TestRuntime::Worker& worker = runtime_->AddWorker("tok", configuration);
    peer_ = Peer::Of(worker);
    Worker_ConnectionParameters parameters = BaseParameters();
    vtable_ = CountingVtable(&objects_);
    parameters.network.connection_type = WORKER_NETWORK_CONNECTION_TYPE_MODULAR_TCP;
    parameters.network.modular_tcp.security_type = WORKER_NETWORK_SECURITY_TYPE_INSECURE;
    Connect(runtime_->port(), "tok", std::string(), parameters);
    ASSERT_TRUE(worker.WaitConnected());
    AssertConnected();
  }

  // Also runs when a test stopped early, so lists held by then are still freed, after the
  // connection as in the test itself. After a full run this is the second DestroyConnection, and
  // held_ is already empty.
  void TearDown() override {
    DestroyConnection();
    FreeHeld();
  }

  void FreeHeld() {
    for (Worker_OpList* list : held_) Worker_OpList_Destroy(list);
    // Forgets the freed lists, so that the call from TearDown does not destroy them again.
    held_.clear();
  }

  // Polls until an op of `type` with a user object arrives; every list
  // polled on the way is held.
  bool HoldUntil(std::uint8_t type) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      Worker_OpList* list = Worker_Connection_GetOpList(connection_, 20);
      // Held before it is searched, so the list is owned whether or not it has the op. Lists are
      // searched once, when polled: an op that came in an earlier list is not found by a later
      // call.
      held_.push_back(list);
      for (std::uint32_t i = 0; i < list->op_count; ++i) {
        if (list->ops[i].op_type == type && UserObjectOf(list->ops[i]) != nullptr) return true;
      }
    }
    return false;
  }

  // The wire id of the worker's next command request at the runtime.
  std::optional<std::uint64_t> NextRequestWireId() {
    Bytes keep;
    const auto begin = NextMessage(keep);
    // Takes one message and does not skip others: anything but a begin command here fails the case
    // that asked.
    if (!begin || begin->number != 9) return std::nullopt;  // 9: begin command
    const auto id = FindField(begin->bytes, 1);
    if (!id) return std::nullopt;
    return id->varint;
  }

  // The runtime answers request `wire_id` with `response` (status 1).
  void Answer(std::uint64_t wire_id, const WireMessage& response) {
    SendEnvelope(15, WireMessage().Varint(1, wire_id).Message(2, response)
                         .Message(3, WireMessage().Varint(1, 1)));
  }

  // The vtable's user_data points here. TearDown frees the held lists before the fixture's members
  // go, so late callbacks still find the counters.
  Objects objects_;
  std::unique_ptr<TestRuntime> runtime_;
  std::vector<Worker_OpList*> held_;
};

TEST_F(OpListsOutliveConnection, FreeCallbacksRunFromTheListsAfterDestroy) {
  const WireMessage fields = WireMessage().Bytes(1, "lantern");
  struct Case {
    const char* name;
    std::uint8_t op_type;
    Kind kind;
    // Returns void so that ASSERT macros work inside it; a failed one leaves only the lambda, not
    // the test.
    std::function<void()> provoke;
  };
  // The order matters: the first case adds the entity and component that the later cases refer to.
  const std::vector<Case> cases = {
      {"added component", WORKER_OP_TYPE_ADD_COMPONENT, kData,
       [&] {
         SendEnvelope(2, WireMessage().Varint(1, kEntity));
         SendEnvelope(4, AddComponentBody("lantern"));
       }},
      {"update", WORKER_OP_TYPE_COMPONENT_UPDATE, kUpdate,
       [&] { SendEnvelope(8, ComponentStateBody("lamp")); }},
      {"command request", WORKER_OP_TYPE_COMMAND_REQUEST, kRequest,
       [&] {
         // Command 1's request object is field 2 * 1 - 1 = 1 under the component id; its response
         // object, in the next case, is field 2 * 1 = 2.
         const WireMessage payload =
             WireMessage().Message(kComponent, WireMessage().Message(1, fields));
         const WireMessage request = WireMessage().Message(
             1, WireMessage()
                    .Message(1, WireMessage().Varint(1, kEntity).Varint(2, kComponent))
                    .Bytes(2, payload.view()));
         SendEnvelope(14, WireMessage().Varint(1, 41).Message(2, request)
                              .Message(3, WireMessage().Varint(1, 5000))
                              .Message(4, WireMessage().Bytes(1, "caller")));
       }},
      {"command response", WORKER_OP_TYPE_COMMAND_RESPONSE, kResponse,
       [&] {
         Worker_CommandRequest request{};
         request.component_id = kComponent;
         request.command_index = 1;
         request.schema_type = Schema_CreateCommandRequest();
         ASSERT_GE(Worker_Connection_SendCommandRequest(connection_, kEntity, &request, nullptr,
                                                        nullptr),
                   0);
         const auto wire_id = NextRequestWireId();
         ASSERT_TRUE(wire_id);
         const WireMessage payload = WireMessage().Message(kComponent, WireMessage().Marker(2));
         Answer(*wire_id, WireMessage().Message(1, WireMessage().Bytes(1, payload.view())));
       }},
      {"entity query result", WORKER_OP_TYPE_ENTITY_QUERY_RESPONSE, kData,
       [&] {
         Worker_EntityQuery query{};
         query.constraint.constraint_type = WORKER_CONSTRAINT_TYPE_ENTITY_ID;
         query.constraint.constraint.entity_id_constraint.entity_id = kEntity;
         // Snapshots bring components with user handles, which UserObjectOf looks for.
         query.result_type = WORKER_RESULT_TYPE_SNAPSHOT;
         ASSERT_GE(Worker_Connection_SendEntityQueryRequest(connection_, &query, nullptr), 0);
         const auto wire_id = NextRequestWireId();
         ASSERT_TRUE(wire_id);
         const WireMessage snapshot =
             WireMessage()
                 .Message(1, WireMessage().Varint(1, kEntity))
                 .Message(2, WireMessage().Bytes(kComponent, fields.view()));
         const WireMessage result =
             WireMessage().Varint(2, 1).Message(3, snapshot);  // 2: complete
         // System command response, entity query response, one result.
         Answer(*wire_id,
                WireMessage().Message(2, WireMessage().Message(4, WireMessage().Message(1, result))));
       }},
  };

  // The least number of objects the held lists must own: 2 for kData, 1 for each other kind.
  std::array<int, kKinds> held_made{};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.provoke();
    // A fatal failure inside provoke ended only the lambda, so the test has to stop here itself.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(HoldUntil(c.op_type)) << "no op with a user object";
    ++held_made[c.kind];
  }
  DestroyConnection();
  // Destroy freed nothing the held lists own.
  for (int kind = 0; kind < kKinds; ++kind) {
    // At least, not exactly: the lists may hold further ops with objects. With 5 made and 2 freed,
    // 3 are alive, enough for the 2 of kData.
    EXPECT_GE(objects_.made[kind] - objects_.freed[kind], held_made[kind]) << "kind " << kind;
  }
  FreeHeld();
  for (int kind = 0; kind < kKinds; ++kind) {
    SCOPED_TRACE(kind);
    // Fewer freed than made is a leak, more is a double free.
    EXPECT_EQ(objects_.freed[kind], objects_.made[kind]);
    // Catches what the totals hide: a data object and an update freed through each other's
    // callbacks would leave both counts balanced.
    EXPECT_EQ(objects_.wrong[kind], 0);
  }
}

}  // namespace
}  // namespace quendalith::testing
