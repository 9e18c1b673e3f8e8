// One allocation of one thread refused at a chosen point of a live
// connection, for each allocation that point makes in turn, on every
// connection type:
//  - the poll of a failed connection that should hand out its Fatal log op
//    and disconnect op (with and without a Debug log sink): both still
//    arrive, once each;
//  - a serialize callback whose Schema_Create* or add gets no memory, on
//    every path the library runs one (the writer thread's update, add
//    component, command request and command response; the user's thread's
//    create-entity request): the connection ends with status 2 "out of
//    memory", not with the callback blamed for it.
// Each run is a fresh connection; a sweep ends at the first allocation
// number that the point no longer reaches.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quendalith/c_schema.h"
#include "quendalith/c_worker.h"
#include "tests/runtime/test_bridge.h"
#include "tests/runtime/test_runtime.h"
#include "tests/support/end_to_end_types.h"
#include "tests/support/worker_end_to_end.h"

namespace quendalith::testing {
namespace {

using namespace worker::c;  // NOLINT: the C API under test
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// --- The host's allocator: counts the allocations of the armed thread and
// refuses number `refuse_at` of them.

std::atomic<std::thread::id> armed_thread{};
std::atomic<std::int64_t> counted{0};
std::atomic<std::int64_t> refuse_at{0};
std::atomic<bool> refused{false};

void* Allocate(std::size_t size, void*) {
  if (armed_thread.load() == std::this_thread::get_id() &&
      counted.fetch_add(1) + 1 == refuse_at.load()) {
    refused.store(true);
    return nullptr;
  }
  return ::operator new(size, std::nothrow);
}
void Deallocate(void* block, std::size_t, void*) { ::operator delete(block); }

void InstallAllocator() {
  static std::once_flag once;
  std::call_once(once, [] { Worker_Alpha_SetAllocator(&Allocate, &Deallocate, nullptr); });
}

void Arm(std::int64_t n) {
  counted.store(0);
  refused.store(false);
  refuse_at.store(n);
  armed_thread.store(std::this_thread::get_id());
}
void Disarm() { armed_thread.store(std::thread::id{}); }

// The largest sweep: past it the point is taken to allocate without end.
constexpr std::int64_t kMaxRefusal = 40;

// --- The serialize callbacks: the armed path's callback arms the count on
// the thread that runs it, for its own allocations only.

enum class Path { kUpdate, kAddComponent, kCommandRequest, kCommandResponse, kCreateEntity };
const char* const kPathNames[] = {"update", "add component", "command request",
                                  "command response", "create entity"};

std::atomic<int> serializing_path{-1};  // the path whose callback arms
std::atomic<std::int64_t> serialize_refusal{0};
std::atomic<bool> serialize_ran{false};

int user_object = 0;

template <class Schema>
void Serialize(Path path, Schema** out, Schema* (*create)(), Schema_Object* (*fields)(Schema*)) {
  const bool arms = serializing_path.load() == static_cast<int>(path);
  if (arms) Arm(serialize_refusal.load());
  *out = create();
  if (*out != nullptr) Schema_AddInt64(fields(*out), 1, 42);
  if (arms) {
    Disarm();
    serialize_ran.store(true);
  }
}

Worker_ComponentVtable SerializingVtable() {
  Worker_ComponentVtable v{};
  v.component_id = kComponent;
  v.component_update_copy = [](std::uint32_t, void*, void* h) { return h; };
  v.component_update_free = [](std::uint32_t, void*, void*) {};
  v.component_data_copy = [](std::uint32_t, void*, void* h) { return h; };
  v.component_data_free = [](std::uint32_t, void*, void*) {};
  v.command_request_copy = [](std::uint32_t, std::uint32_t, void*, void* h) { return h; };
  v.command_request_free = [](std::uint32_t, std::uint32_t, void*, void*) {};
  v.command_response_copy = [](std::uint32_t, std::uint32_t, void*, void* h) { return h; };
  v.command_response_free = [](std::uint32_t, std::uint32_t, void*, void*) {};
  v.component_update_serialize = [](std::uint32_t, void*, void*, Schema_ComponentUpdate** out) {
    Serialize(Path::kUpdate, out, &Schema_CreateComponentUpdate, &Schema_GetComponentUpdateFields);
  };
  v.component_data_serialize = [](std::uint32_t, void*, void*, Schema_ComponentData** out) {
    const Path path = serializing_path.load() == static_cast<int>(Path::kCreateEntity)
                          ? Path::kCreateEntity
                          : Path::kAddComponent;
    Serialize(path, out, &Schema_CreateComponentData, &Schema_GetComponentDataFields);
  };
  v.command_request_serialize = [](std::uint32_t, std::uint32_t, void*, void*,
                                   Schema_CommandRequest** out) {
    Serialize(Path::kCommandRequest, out, &Schema_CreateCommandRequest,
              &Schema_GetCommandRequestObject);
  };
  v.command_response_serialize = [](std::uint32_t, std::uint32_t, void*, void*,
                                    Schema_CommandResponse** out) {
    Serialize(Path::kCommandResponse, out, &Schema_CreateCommandResponse,
              &Schema_GetCommandResponseObject);
  };
  return v;
}

// --- A log sink taking every line, from any thread.

std::mutex lines_mutex;
std::vector<std::string> lines;

void Sink(void*, const Worker_LogRecord* record) {
  std::lock_guard lock(lines_mutex);
  lines.emplace_back(record->content);
}

int CountLinesStartingWith(const std::string& start) {
  std::lock_guard lock(lines_mutex);
  int count = 0;
  for (const std::string& line : lines) count += line.rfind(start, 0) == 0 ? 1 : 0;
  return count;
}

// --- The cases.

using Type = EndToEndType;

struct PollCase {
  const Type* type;
  bool debug_sink;
};

struct SerializeCase {
  const Type* type;
  Path path;
};

class RefusedAllocation : public WorkerEndToEnd {
 protected:
  void SetUp() override {
    InstallAllocator();
    std::lock_guard lock(lines_mutex);
    lines.clear();
  }
  void TearDown() override {
    Disarm();
    serializing_path.store(-1);
    Reset();
  }
  void Reset() {
    DestroyConnection();
    runtime_.reset();
    bridge_.reset();
    seen_.clear();
    std::lock_guard lock(lines_mutex);
    lines.clear();
  }

  // A fresh far end and a worker connected to it.
  void ConnectWorker(const Type& type, bool debug_sink) {
    std::string error;
    TestRuntime::Worker* worker = nullptr;
    if (!type.bridge) {
      runtime_ = TestRuntime::Start(TestRuntime::Options{}, &error);
      ASSERT_NE(runtime_, nullptr) << error;
      shunt::WorkerConfiguration configuration;
      configuration.worker_id = "refused-allocation-worker";
      worker = &runtime_->AddWorker("tok", configuration);
      peer_ = Peer::Of(*worker);
    } else {
      TestBridge::Options options;
      if (type.bridge_transport == 0) {
        shunt::LegacyKcpSettings kcp;
        kcp.multiplex_level = 1;
        kcp.security_type = 0;
        options.kcp = kcp;
      } else {
        options.transport_type = type.bridge_transport;
      }
      bridge_ = TestBridge::Start(options, &error);
      ASSERT_NE(bridge_, nullptr) << error;
      peer_ = Peer::Of(*bridge_);
    }
    Worker_ConnectionParameters parameters = BaseParameters();
    parameters.network.connection_type = type.connection_type;
    parameters.network.modular_tcp.security_type = WORKER_NETWORK_SECURITY_TYPE_INSECURE;
    parameters.network.modular_kcp.security_type = WORKER_NETWORK_SECURITY_TYPE_INSECURE;
    parameters.network.kcp.security_type = WORKER_NETWORK_SECURITY_TYPE_INSECURE;
    parameters.network.kcp.multiplex_level = 1;
    parameters.network.kcp.enable_erasure_codec = 0;
    parameters.network.tcp.multiplex_level = 1;
    parameters.enable_dynamic_components = 1;
    vtable_ = SerializingVtable();
    parameters.default_component_vtable = nullptr;
    parameters.component_vtables = &vtable_;
    parameters.component_vtable_count = 1;
    Worker_LogsinkParameters sink{};
    if (debug_sink) {
      sink.kind = WORKER_LOGSINK_TYPE_CALLBACK;
      sink.filter.callback = [](void*, std::uint32_t, std::uint32_t) -> std::uint8_t { return 1; };
      sink.callback_sink.callback = &Sink;
      parameters.logsinks = &sink;
      parameters.logsink_count = 1;
      parameters.enable_logging_at_startup = 1;
    }
    const std::uint16_t port = runtime_ ? (type.udp ? runtime_->udp_port() : runtime_->port())
                                        : bridge_->port();
    ASSERT_NO_FATAL_FAILURE(Connect(port, "tok", {}, parameters));
    ASSERT_NO_FATAL_FAILURE(AssertConnected());
    if (worker != nullptr) {
      ASSERT_TRUE(worker->WaitConnected());
    } else {
      ASSERT_TRUE(bridge_->WaitReady());
    }
  }

  // What the polls of a failed connection handed out, in order: "fatal
  // <text>" for a Fatal log op, "disconnect <status> <reason>", "other"
  // for any other op.
  void Poll(std::uint32_t timeout_ms, std::vector<std::string>& ops) {
    Worker_OpList* list = Worker_Connection_GetOpList(connection_, timeout_ms);
    ASSERT_NE(list, nullptr);
    for (std::uint32_t i = 0; i < list->op_count; ++i) {
      const Worker_Op& op = list->ops[i];
      if (op.op_type == WORKER_OP_TYPE_DISCONNECT) {
        ops.push_back("disconnect " + std::to_string(op.op.disconnect.connection_status_code) +
                      " " + op.op.disconnect.reason);
      } else if (op.op_type == WORKER_OP_TYPE_LOG_MESSAGE &&
                 op.op.log_message.level == WORKER_LOG_LEVEL_FATAL) {
        ops.push_back(std::string("fatal ") + op.op.log_message.message);
      } else {
        ops.push_back("other");
      }
    }
    Worker_OpList_Destroy(list);
  }

  std::unique_ptr<TestRuntime> runtime_;
  std::unique_ptr<TestBridge> bridge_;
};

// --- The poll of a failed connection.

class PollWithoutMemory : public RefusedAllocation,
                          public ::testing::WithParamInterface<PollCase> {};

// Regression: the disconnect counted as reported before the ops that carry
// it were added and the list handed out; a poll whose 3rd, 4th or 5th
// allocation was refused lost both ops for good, and a host polling until
// the disconnect op polled for ever.
TEST_P(PollWithoutMemory, HandsOutTheFatalLogAndTheDisconnectOnce) {
  const PollCase& c = GetParam();
  std::int64_t n = 1;
  for (; n <= kMaxRefusal; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " of the poll refused");
    ASSERT_NO_FATAL_FAILURE(ConnectWorker(*c.type, c.debug_sink));
    // Component id 0 is refused: the connection fails with status 3.
    Worker_ComponentUpdate bad{nullptr, 0, Schema_CreateComponentUpdate(), nullptr};
    ASSERT_EQ(Worker_Connection_SendComponentUpdate(connection_, kEntity, &bad, nullptr), -1);
    const std::uint8_t status = Worker_Connection_GetConnectionStatusCode(connection_);
    const std::string detail = Worker_Connection_GetConnectionStatusDetailString(connection_);
    ASSERT_EQ(status, WORKER_CONNECTION_STATUS_CODE_INVALID_ARGUMENT) << detail;

    std::vector<std::string> ops;
    Arm(n);
    Poll(0, ops);
    Disarm();
    const bool reached = refused.load();
    // Then until the disconnect op and a few polls more; bounded.
    const auto give_up = steady_clock::now() + std::chrono::seconds(10);
    for (int after = 0; after < 3 && steady_clock::now() < give_up;) {
      Poll(10, ops);
      if (std::count(ops.begin(), ops.end(), "disconnect 3 " + detail) != 0) ++after;
    }
    // Exactly the Fatal log op and right after it the disconnect op, once.
    std::vector<std::string> last;
    for (const std::string& op : ops) {
      if (op != "other") last.push_back(op);
    }
    EXPECT_EQ(last, (std::vector<std::string>{"fatal " + detail, "disconnect 3 " + detail}));
    const auto disconnect = std::find(ops.begin(), ops.end(), "disconnect 3 " + detail);
    if (disconnect != ops.end()) {
      EXPECT_TRUE(disconnect != ops.begin() && *(disconnect - 1) == "fatal " + detail)
          << "the Fatal log op is not right before the disconnect op";
    }
    EXPECT_LE(CountLinesStartingWith("<Disconnect> reason: "), 1);
    Reset();
    if (HasFailure() || !reached) break;
  }
  EXPECT_LE(n, kMaxRefusal) << "the poll never stopped allocating";
  std::printf("%s%s: allocations 1 to %lld of the poll refused in turn\n", c.type->name,
              c.debug_sink ? " with a Debug sink" : "", static_cast<long long>(n - 1));
}

std::vector<PollCase> PollCases() {
  std::vector<PollCase> cases;
  for (const Type& type : kEndToEndTypes) {
    for (bool sink : {false, true}) cases.push_back({&type, sink});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryConnectionType, PollWithoutMemory, ::testing::ValuesIn(PollCases()),
                         [](const ::testing::TestParamInfo<PollCase>& info) {
                           return std::string(info.param.type->name) +
                                  (info.param.debug_sink ? "_DebugSink" : "_NoSink");
                         });

// --- Serialize callbacks without memory.

class SerializeWithoutMemory : public RefusedAllocation,
                               public ::testing::WithParamInterface<SerializeCase> {
 protected:
  // Sends from the user handle on `path`; the send call's result.
  std::int64_t Send(Path path) {
    switch (path) {
      case Path::kUpdate: {
        Worker_ComponentUpdate update{nullptr, kComponent, nullptr, &user_object};
        return Worker_Connection_SendComponentUpdate(connection_, kEntity, &update, nullptr);
      }
      case Path::kAddComponent: {
        Worker_ComponentData data{nullptr, kComponent, nullptr, &user_object};
        return Worker_Connection_SendAddComponent(connection_, kEntity, &data, nullptr);
      }
      case Path::kCommandRequest: {
        Worker_CommandRequest request{nullptr, kComponent, 1, nullptr, &user_object};
        return Worker_Connection_SendCommandRequest(connection_, kEntity, &request, nullptr,
                                                    nullptr);
      }
      case Path::kCommandResponse: {
        // A request from the far end first, answered from the user handle.
        const WireMessage payload = WireMessage().Message(
            kComponent, WireMessage().Message(1, WireMessage().Varint(1, 7)));
        const WireMessage request = WireMessage().Message(
            1, WireMessage()
                   .Message(1, WireMessage().Varint(1, kEntity).Varint(2, kComponent))
                   .Bytes(2, payload.view()));
        SendEnvelope(14, WireMessage().Varint(1, 41).Message(2, request)
                             .Message(3, WireMessage().Varint(1, 60000))
                             .Message(4, WireMessage().Bytes(1, "far-end")));
        const auto incoming = WaitForOp(WORKER_OP_TYPE_COMMAND_REQUEST);
        if (!incoming) return -2;
        Worker_CommandResponse response{nullptr, kComponent, 1, nullptr, &user_object};
        return Worker_Connection_SendCommandResponse(connection_, incoming->request_id,
                                                     &response);
      }
      case Path::kCreateEntity: {
        Worker_ComponentData data{nullptr, kComponent, nullptr, &user_object};
        return Worker_Connection_SendCreateEntityRequest(connection_, 1, &data, nullptr, nullptr);
      }
    }
    return -2;
  }
};

// Regression: a serialize callback whose Schema_Create* got null because
// memory ran out ended the connection with status 3 "failed to serialize
// ...: vtable serialize did not create a valid schema object" (the create
// entity call: "... for component snapshot ..."), blaming the callback.
TEST_P(SerializeWithoutMemory, EndsTheConnectionWithTheOutOfMemoryStatus) {
  const SerializeCase& c = GetParam();
  const bool on_user_thread = c.path == Path::kCreateEntity;
  std::int64_t n = 1;
  for (; n <= kMaxRefusal; ++n) {
    SCOPED_TRACE(std::string("serialising a ") + kPathNames[static_cast<int>(c.path)] +
                 ", allocation " + std::to_string(n) + " of the callback refused");
    ASSERT_NO_FATAL_FAILURE(ConnectWorker(*c.type, false));
    serialize_ran.store(false);
    serialize_refusal.store(n);
    serializing_path.store(static_cast<int>(c.path));
    const std::int64_t sent = Send(c.path);
    ASSERT_NE(sent, -2) << "the far end's command request did not come";
    const auto give_up = steady_clock::now() + std::chrono::seconds(10);
    while (!serialize_ran.load() && steady_clock::now() < give_up) PollOnce(10);
    serializing_path.store(-1);
    ASSERT_TRUE(serialize_ran.load()) << "the serialize callback did not run";
    const bool reached = refused.load();
    if (reached) {
      if (on_user_thread) {
        EXPECT_EQ(sent, -1);
      }
      // It may have come with the polls above.
      std::optional<SeenOp> op;
      for (const SeenOp& seen : seen_) {
        if (seen.type == WORKER_OP_TYPE_DISCONNECT) op = seen;
      }
      if (!op) op = WaitForOp(WORKER_OP_TYPE_DISCONNECT);
      ASSERT_TRUE(op) << "no disconnect op";
      EXPECT_EQ(op->status, WORKER_CONNECTION_STATUS_CODE_INTERNAL_ERROR) << op->text;
      // The writer's text also says where it ran out.
      EXPECT_EQ(op->text.rfind("Disconnected: out of memory", 0), 0u) << op->text;
    }
    Reset();
    if (HasFailure() || !reached) break;
  }
  EXPECT_GT(n, 1) << "the callback made no allocation";
  EXPECT_LE(n, kMaxRefusal) << "the callback never stopped allocating";
  std::printf("%s, %s: allocations 1 to %lld of the callback refused in turn\n", c.type->name,
              kPathNames[static_cast<int>(c.path)], static_cast<long long>(n - 1));
}

std::vector<SerializeCase> SerializeCases() {
  std::vector<SerializeCase> cases;
  for (const Type& type : kEndToEndTypes) {
    for (Path path : {Path::kUpdate, Path::kAddComponent, Path::kCommandRequest,
                      Path::kCommandResponse, Path::kCreateEntity}) {
      cases.push_back({&type, path});
    }
  }
  return cases;
}

std::string SerializeCaseName(const ::testing::TestParamInfo<SerializeCase>& info) {
  static const char* const kNames[] = {"Update", "AddComponent", "CommandRequest",
                                       "CommandResponse", "CreateEntity"};
  return std::string(info.param.type->name) + "_" + kNames[static_cast<int>(info.param.path)];
}

INSTANTIATE_TEST_SUITE_P(EveryConnectionType, SerializeWithoutMemory,
                         ::testing::ValuesIn(SerializeCases()), SerializeCaseName);

}  // namespace
}  // namespace quendalith::testing
