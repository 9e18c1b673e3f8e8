// The calls a callback must not make on its own connection (everything but
// the status and identity getters), made from inside each callback the
// connection runs, on the thread that runs it: on the user's thread the copy
// callbacks of the send calls, the serialize callback of a create-entity
// request and the flag callback; on the pipeline thread a deserialize
// callback; on the writer thread a serialize callback. Every such call is
// refused at once: it returns its failure value, does nothing and logs its
// error line once; the call that ran the callback and the connection go on.
// A Destroy that was not refused would free the connection under the call
// that ran the callback. One case per callback and connection type, each on
// a fresh connection (the error lines come once per connection).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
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

// Ends the error line of a refused call: the whole line is the call's exported name followed
// directly by this text, hence the leading space. A case arms one callback and makes the
// connection run it. That callback makes the calls in the kForbidden table on its own thread and
// notes wrong answers in the shared state below, while Sink collects the log lines that the test
// compares, as whole strings, with name plus this text.
constexpr const char* kRefusalRule =
    " called from inside a log sink, log filter or vtable callback of its connection, where only "
    "the status and identity getters may be called: the call is refused";

// The callback that tries the calls next (cleared by it), where it ran, and
// what went wrong; the connection it tries them on.
enum class Callback {
  // Nothing is armed: the callbacks only do their plain work.
  kNone,
  kUpdateCopy,
  kDataCopy,
  kRequestCopy,
  kResponseCopy,
  // Tried by component_data_serialize, while kWriterSerialize is tried by
  // component_update_serialize.
  kCreateSerialize,
  kFlag,
  kDeserialize,
  kWriterSerialize
};
std::atomic<Callback> armed{Callback::kNone};
// Stored before armed is set, so a callback that finds itself armed also finds its connection
// here.
std::atomic<Worker_Connection*> target{nullptr};
// Guards ran_on, faults and lines, which callbacks and the sink write on whatever thread they run
// on.
std::mutex seen_mutex;
std::thread::id ran_on;
std::vector<std::string> faults;
std::vector<std::string> lines;

// Takes seen_mutex itself, and a std::mutex is not recursive, so the caller must not hold it.
void Fault(const std::string& text) {
  std::lock_guard lock(seen_mutex);
  faults.push_back(text);
}

// A forbidden call: its exported name and whether it answered as refused.
struct Forbidden {
  const char* name;
  // True means the answer fits a refusal. A call that returns nothing has no answer to check and
  // gives true; for those only the error line, counted at the end of the test, shows the refusal.
  bool (*refused)(Worker_Connection* connection);
};

constexpr std::uint32_t kTimeoutMs = 1000;

const Forbidden kForbidden[] = {
    {"Worker_Connection_GetOpList",
     [](Worker_Connection* c) {
       // A refused call is still expected to give a list, one without ops. An accepted call with
       // nothing to deliver could look the same, so the error line decides here too.
       Worker_OpList* ops = Worker_Connection_GetOpList(c, 0);
       const bool empty = ops != nullptr && ops->op_count == 0;
       Worker_OpList_Destroy(ops);
       return empty;
     }},
    {"Worker_Connection_SendComponentUpdate",
     [](Worker_Connection* c) {
       Worker_ComponentUpdate update{nullptr, kComponent, Schema_CreateComponentUpdate(), nullptr};
       // Besides the -1, schema_type must be null afterwards: the refused call too has to take the
       // schema object over and clear the caller's pointer. The user handle is null, so there is
       // no user object to copy.
       return Worker_Connection_SendComponentUpdate(c, kEntity, &update, nullptr) == -1 &&
              update.schema_type == nullptr;
     }},
    {"Worker_Connection_SendAddComponent",
     [](Worker_Connection* c) {
       Worker_ComponentData data{nullptr, kComponent, Schema_CreateComponentData(), nullptr};
       return Worker_Connection_SendAddComponent(c, kEntity, &data, nullptr) == -1 &&
              data.schema_type == nullptr;
     }},
    {"Worker_Connection_SendRemoveComponent",
     [](Worker_Connection* c) {
       Worker_Connection_SendRemoveComponent(c, kEntity, kComponent, nullptr);
       return true;
     }},
    {"Worker_Connection_SendCommandRequest",
     [](Worker_Connection* c) {
       Worker_CommandRequest request{nullptr, kComponent, 1, Schema_CreateCommandRequest(),
                                     nullptr};
       return Worker_Connection_SendCommandRequest(c, kEntity, &request, &kTimeoutMs, nullptr) ==
              -1;
     }},
    {"Worker_Connection_SendCommandResponse",
     [](Worker_Connection* c) {
       Worker_CommandResponse response{nullptr, kComponent, 1, Schema_CreateCommandResponse(),
                                       nullptr};
       return Worker_Connection_SendCommandResponse(c, 0, &response) == -1;
     }},
    {"Worker_Connection_SendCommandFailure",
     [](Worker_Connection* c) {
       Worker_Connection_SendCommandFailure(c, 0, "from a callback");
       return true;
     }},
    {"Worker_Connection_SendReserveEntityIdsRequest",
     [](Worker_Connection* c) {
       return Worker_Connection_SendReserveEntityIdsRequest(c, 1, &kTimeoutMs) == -1;
     }},
    {"Worker_Connection_SendCreateEntityRequest",
     [](Worker_Connection* c) {
       return Worker_Connection_SendCreateEntityRequest(c, 0, nullptr, nullptr, &kTimeoutMs) == -1;
     }},
    {"Worker_Connection_SendDeleteEntityRequest",
     [](Worker_Connection* c) {
       return Worker_Connection_SendDeleteEntityRequest(c, kEntity, &kTimeoutMs) == -1;
     }},
    {"Worker_Connection_SendEntityQueryRequest",
     [](Worker_Connection* c) {
       Worker_EntityQuery query{};
       query.constraint.constraint_type = WORKER_CONSTRAINT_TYPE_ENTITY_ID;
       query.constraint.constraint.entity_id_constraint.entity_id = kEntity;
       query.result_type = WORKER_RESULT_TYPE_COUNT;
       return Worker_Connection_SendEntityQueryRequest(c, &query, &kTimeoutMs) == -1;
     }},
    {"Worker_Connection_SendComponentInterest",
     [](Worker_Connection* c) {
       const Worker_InterestOverride interest{kComponent, 1};
       Worker_Connection_SendComponentInterest(c, kEntity, &interest, 1);
       return true;
     }},
    {"Worker_Connection_SendAuthorityLossImminentAcknowledgement",
     [](Worker_Connection* c) {
       Worker_Connection_SendAuthorityLossImminentAcknowledgement(c, kEntity, kComponent);
       return true;
     }},
    {"Worker_Connection_SendLogMessage",
     [](Worker_Connection* c) {
       const Worker_LogMessage log{WORKER_LOG_LEVEL_INFO, "refusal", "from a callback", nullptr};
       Worker_Connection_SendLogMessage(c, &log);
       return true;
     }},
    {"Worker_Connection_SendMetrics",
     [](Worker_Connection* c) {
       const Worker_Metrics metrics{};
       Worker_Connection_SendMetrics(c, &metrics);
       return true;
     }},
    {"Worker_Connection_DisableLogging",
     [](Worker_Connection* c) {
       Worker_Connection_DisableLogging(c);
       return true;
     }},
    {"Worker_Connection_EnableLogging",
     [](Worker_Connection* c) {
       Worker_Connection_EnableLogging(c);
       return true;
     }},
    {"Worker_Connection_SetProtocolLoggingEnabled",
     [](Worker_Connection* c) {
       Worker_Connection_SetProtocolLoggingEnabled(c, 1);
       return true;
     }},
    {"Worker_Connection_Alpha_Flush",
     [](Worker_Connection* c) {
       Worker_Connection_Alpha_Flush(c);
       return true;
     }},
    // Last: were it not refused, the calls above would already be made on a
    // freed connection.
    {"Worker_Connection_Destroy",
     [](Worker_Connection* c) {
       Worker_Connection_Destroy(c);
       // IsConnected is one of the status getters a callback may call. An answer of 1 shows that
       // the connection outlived the Destroy.
       return Worker_Connection_IsConnected(c) == 1;
     }},
};

// Every forbidden call, once, from inside the callback `here` if it is the
// armed one.
void TryForbiddenCalls(Callback here) {
  // A local copy, because a failed exchange overwrites it with the value found.
  Callback expected = here;
  // Compares and clears in one step, so one run of the callback makes the calls even if several
  // threads get here. With kFlag armed, a copy callback passing kDataCopy returns here and leaves
  // kFlag in place. Clearing comes before the calls, so a callback run from within one of them
  // would not start the series again.
  if (!armed.compare_exchange_strong(expected, Callback::kNone)) return;
  Worker_Connection* connection = target.load();
  for (const Forbidden& call : kForbidden) {
    if (!call.refused(connection)) Fault(std::string(call.name) + " was not refused");
  }
  // Locked only after the loop: a refusal's error line may be written to Sink on this same thread,
  // and Sink and Fault both take this mutex, so holding it across the calls would deadlock.
  std::lock_guard lock(seen_mutex);
  ran_on = std::this_thread::get_id();
}

// Runs on whichever thread logs. It makes no call on the connection and keeps its own copy of the
// text, so the lines can be read after the record is gone.
void Sink(void*, const Worker_LogRecord* record) {
  std::lock_guard lock(seen_mutex);
  lines.emplace_back(record->content);
}

// Handles stand for the user's objects.
struct Handle {
  int value = 0;
};
// Tries the calls first, while the send call that asked for the copy is still under way, then does
// the normal work so that send can finish. The copy is a new object, deleted by the matching free
// callback; the sender's Handle is left alone.
void* Copy(Callback here, void* handle) {
  TryForbiddenCalls(here);
  return new Handle(*static_cast<Handle*>(handle));
}

// Callbacks not set here stay null through the value initialisation. Each one that tries the calls
// still produces its result afterwards, so the operation that ran it can go on.
Worker_ComponentVtable Vtable() {
  Worker_ComponentVtable v{};
  v.component_id = kComponent;
  // Deletes both the handles made by Copy and the one made by the deserialize callback; all of
  // them come from new.
  v.component_update_free = [](std::uint32_t, void*, void* h) { delete static_cast<Handle*>(h); };
  v.component_update_copy = [](std::uint32_t, void*, void* h) {
    return Copy(Callback::kUpdateCopy, h);
  };
  v.component_update_deserialize = [](std::uint32_t, void*, Schema_ComponentUpdate*,
                                      void** out) -> std::uint8_t {
    TryForbiddenCalls(Callback::kDeserialize);
    *out = new Handle{1};
    return 1;
  };
  // Needed for an update sent with a handle but no schema object, which is what SendUpdate(false)
  // sends.
  v.component_update_serialize = [](std::uint32_t, void*, void*, Schema_ComponentUpdate** out) {
    TryForbiddenCalls(Callback::kWriterSerialize);
    *out = Schema_CreateComponentUpdate();
  };
  v.component_data_free = [](std::uint32_t, void*, void* h) { delete static_cast<Handle*>(h); };
  v.component_data_copy = [](std::uint32_t, void*, void* h) {
    return Copy(Callback::kDataCopy, h);
  };
  v.component_data_serialize = [](std::uint32_t, void*, void*, Schema_ComponentData** out) {
    TryForbiddenCalls(Callback::kCreateSerialize);
    *out = Schema_CreateComponentData();
  };
  v.command_request_free = [](std::uint32_t, std::uint32_t, void*, void* h) {
    delete static_cast<Handle*>(h);
  };
  v.command_request_copy = [](std::uint32_t, std::uint32_t, void*, void* h) {
    return Copy(Callback::kRequestCopy, h);
  };
  v.command_response_free = [](std::uint32_t, std::uint32_t, void*, void* h) {
    delete static_cast<Handle*>(h);
  };
  v.command_response_copy = [](std::uint32_t, std::uint32_t, void*, void* h) {
    return Copy(Callback::kResponseCopy, h);
  };
  return v;
}

// --- The far ends: the modular types against the test runtime, the legacy
// ones against the test bridge.

using Type = EndToEndType;
constexpr const auto& kTypes = kEndToEndTypes;

// Declared ahead because Runner takes the fixture by reference, while the fixture's parameter,
// Case, points to a Runner.
class CallbackRefusal;

// A callback, the thread it runs on, and what makes the connection run it.
struct Runner {
  const char* name;
  Callback callback;
  // The expected answer to whether the callback ran on the thread that runs the test.
  bool on_user_thread;
  void (*run)(CallbackRefusal& test);
};

// Points into the kTypes and kRunners arrays, which outlive the cases, so copies of it are cheap
// and stay valid.
struct Case {
  const Type* type;
  const Runner* runner;
};

class CallbackRefusal : public WorkerEndToEnd, public ::testing::WithParamInterface<Case> {
 public:
  // Serves two runners. With a schema object the copy callback is the armed one. Without it the
  // copy callback still runs but is not armed, and the writer thread has to call the serialize
  // callback to get the data.
  void SendUpdate(bool with_schema) {
    // On the stack: the connection keeps the copy made by the callback, so this object only has to
    // last for the call.
    Handle mine{7};
    Worker_ComponentUpdate update{nullptr, kComponent,
                                  with_schema ? Schema_CreateComponentUpdate() : nullptr, &mine};
    EXPECT_EQ(Worker_Connection_SendComponentUpdate(connection_, kEntity, &update, nullptr), 0);
  }
  void SendAdd() {
    Handle mine{8};
    Worker_ComponentData data{nullptr, kComponent, Schema_CreateComponentData(), &mine};
    EXPECT_EQ(Worker_Connection_SendAddComponent(connection_, kEntity, &data, nullptr), 0);
  }
  void SendRequest() {
    Handle mine{9};
    Worker_CommandRequest request{nullptr, kComponent, 1, Schema_CreateCommandRequest(), &mine};
    // A request id of 0 or more means accepted, although the copy callback had its own calls
    // refused in the middle of this one.
    EXPECT_GE(Worker_Connection_SendCommandRequest(connection_, kEntity, &request, nullptr,
                                                   nullptr),
              0);
  }
  void SendResponse() {
    Handle mine{10};
    Worker_CommandResponse response{nullptr, kComponent, 1, Schema_CreateCommandResponse(),
                                    &mine};
    // No request of that id: the response goes nowhere, after the copy.
    (void)Worker_Connection_SendCommandResponse(connection_, 4242, &response);
  }
  void SendCreate() {
    Handle mine{11};
    // No schema object, only the handle, so the connection must call component_data_serialize; for
    // a create request it does so on the calling thread.
    Worker_ComponentData data{nullptr, kComponent, nullptr, &mine};
    EXPECT_GE(Worker_Connection_SendCreateEntityRequest(connection_, 1, &data, nullptr, nullptr),
              0);
  }
  void AskFlag() {
    // The flag's value is ignored: the runtime is given "mode", the bridge here is not, and the
    // callback has to run in both cases.
    Worker_Connection_GetWorkerFlag(connection_, "mode", nullptr,
                                    [](void*, const char*) { TryForbiddenCalls(Callback::kFlag); });
  }
  // The order matters: the entity comes first, then its component, then the state for that
  // component. This only sends from the far end; the deserialize callback runs later, on the
  // pipeline thread.
  void ReceiveUpdate() {
    SendEnvelope(2, WireMessage().Varint(1, kEntity));
    SendEnvelope(4, AddComponentBody("lantern"));
    SendEnvelope(8, ComponentStateBody("lantern"));
  }

 protected:
  void SetUp() override {
    // The shared state is global and outlives a case. Lines left from the case before would spoil
    // the count of exactly one per call.
    std::lock_guard lock(seen_mutex);
    faults.clear();
    lines.clear();
    ran_on = {};
  }
  void TearDown() override {
    // Disarmed before the connection is destroyed, so that a callback that never ran in a failed
    // case cannot start its calls during the teardown. The connection goes before its far end.
    armed.store(Callback::kNone);
    target.store(nullptr);
    DestroyConnection();
    runtime_.reset();
    bridge_.reset();
  }

  // A failed ASSERT only returns from this function, so the caller must wrap it in
  // ASSERT_NO_FATAL_FAILURE to stop the test as well.
  void ConnectWorker(const Type& type) {
    std::string error;
    // Stays null for a bridge type, which selects the wait at the end.
    TestRuntime::Worker* worker = nullptr;
    if (!type.bridge) {
      runtime_ = TestRuntime::Start(TestRuntime::Options{}, &error);
      ASSERT_NE(runtime_, nullptr) << error;
      shunt::WorkerConfiguration configuration;
      configuration.worker_id = "refusal-worker";
      configuration.worker_flags.emplace("mode", "test");
      worker = &runtime_->AddWorker("tok", configuration);
      peer_ = Peer::Of(*worker);
    } else {
      TestBridge::Options options;
      // A transport of 0 stands for KCP, which is chosen by giving KCP settings instead of a
      // transport type.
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
    // Selects which of the network settings below apply; the others are filled in for every type
    // and go unused.
    parameters.network.connection_type = type.connection_type;
    parameters.network.modular_tcp.security_type = WORKER_NETWORK_SECURITY_TYPE_INSECURE;
    parameters.network.modular_kcp.security_type = WORKER_NETWORK_SECURITY_TYPE_INSECURE;
    parameters.network.kcp.security_type = WORKER_NETWORK_SECURITY_TYPE_INSECURE;
    parameters.network.kcp.multiplex_level = 1;
    parameters.network.kcp.enable_erasure_codec = 0;
    parameters.network.tcp.multiplex_level = 1;
    // The error lines are part of what is checked, so logging must be on from the start.
    parameters.enable_logging_at_startup = 1;
    parameters.enable_dynamic_components = 1;
    // Kept in a member because the parameters hold only a pointer to it.
    vtable_ = Vtable();
    parameters.default_component_vtable = nullptr;
    parameters.component_vtables = &vtable_;
    parameters.component_vtable_count = 1;
    Worker_LogsinkParameters sink{};
    sink.kind = WORKER_LOGSINK_TYPE_CALLBACK;
    // Lets every record through, so lines also holds unrelated ones; the test therefore looks for
    // exact matches.
    sink.filter.callback = [](void*, std::uint32_t, std::uint32_t) -> std::uint8_t { return 1; };
    sink.callback_sink.callback = &Sink;
    parameters.logsinks = &sink;
    parameters.logsink_count = 1;
    // The runtime listens on separate ports for UDP and for the rest, the bridge on one.
    const std::uint16_t port = runtime_ ? (type.udp ? runtime_->udp_port() : runtime_->port())
                                        : bridge_->port();
    ASSERT_NO_FATAL_FAILURE(Connect(port, "tok", {}, parameters));
    ASSERT_NO_FATAL_FAILURE(AssertConnected());
    // Waits for the far end's side of the connection too, since ReceiveUpdate sends from there.
    if (worker != nullptr) {
      ASSERT_TRUE(worker->WaitConnected());
    } else {
      ASSERT_TRUE(bridge_->WaitReady());
    }
    // Callbacks that ran while connecting did nothing extra, since armed was still kNone.
    target.store(connection_);
  }

  // Returns a copy, so the caller can compare lines without holding the mutex that Sink needs.
  std::vector<std::string> Lines() {
    std::lock_guard lock(seen_mutex);
    return lines;
  }

  // ConnectWorker sets one of these two, and a null runtime_ means the bridge is in use.
  std::unique_ptr<TestRuntime> runtime_;
  std::unique_ptr<TestBridge> bridge_;
};

const Runner kRunners[] = {
    {"UpdateCopy", Callback::kUpdateCopy, true, [](CallbackRefusal& t) { t.SendUpdate(true); }},
    {"DataCopy", Callback::kDataCopy, true, [](CallbackRefusal& t) { t.SendAdd(); }},
    {"RequestCopy", Callback::kRequestCopy, true, [](CallbackRefusal& t) { t.SendRequest(); }},
    {"ResponseCopy", Callback::kResponseCopy, true, [](CallbackRefusal& t) { t.SendResponse(); }},
    {"CreateSerialize", Callback::kCreateSerialize, true,
     [](CallbackRefusal& t) { t.SendCreate(); }},
    {"Flag", Callback::kFlag, true, [](CallbackRefusal& t) { t.AskFlag(); }},
    {"Deserialize", Callback::kDeserialize, false, [](CallbackRefusal& t) { t.ReceiveUpdate(); }},
    {"WriterSerialize", Callback::kWriterSerialize, false,
     [](CallbackRefusal& t) { t.SendUpdate(false); }},
};

TEST_P(CallbackRefusal, CallsOnItsConnectionAreRefusedInsideTheCallback) {
  const Case& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(ConnectWorker(*c.type));
  // Armed only once connected, so that nothing during the setup uses up the one try.
  armed.store(c.runner->callback);
  c.runner->run(*this);
  // Library threads run theirs later: a bounded wait.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // For a callback on the user's thread, run has already cleared armed and the loop ends at once.
  while (armed.load() != Callback::kNone && std::chrono::steady_clock::now() < end) {
    PollOnce(10);
  }
  ASSERT_EQ(armed.load(), Callback::kNone) << "the callback did not run";
  {
    // Held for this block only: the calls below can log, and Sink takes the same mutex.
    std::lock_guard lock(seen_mutex);
    EXPECT_EQ(ran_on == std::this_thread::get_id(), c.runner->on_user_thread);
    for (const std::string& fault : faults) ADD_FAILURE() << fault;
  }
  // The connection is still there and still works.
  EXPECT_EQ(Worker_Connection_IsConnected(connection_), 1);
  const std::uint32_t timeout = 5000;
  // The same call that had to return -1 inside the callback must now be accepted, which shows that
  // the refusal ended with the callback.
  const std::int64_t id = Worker_Connection_SendReserveEntityIdsRequest(connection_, 1, &timeout);
  EXPECT_GE(id, 0);
  // A line logged on a library thread may reach the sink a little later.
  const auto count_of = [this](const std::string& line) {
    int count = 0;
    for (const std::string& l : Lines()) count += l == line ? 1 : 0;
    return count;
  };
  // One deadline shared by all the lines, so several missing ones cost 10 seconds together, not 10
  // each.
  const auto lines_end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (const Forbidden& call : kForbidden) {
    const std::string line = std::string(call.name) + kRefusalRule;
    while (count_of(line) == 0 && std::chrono::steady_clock::now() < lines_end) PollOnce(10);
    // Zero means the call was not refused with its line, two or more that it logged the line
    // again.
    EXPECT_EQ(count_of(line), 1) << "\"" << line << "\"";
  }
}

std::vector<Case> AllCases() {
  std::vector<Case> cases;
  for (const Type& type : kTypes) {
    // Takes the addresses of the array elements themselves, which works because both loops bind
    // references. Eight runners per type: two types would give 16 cases.
    for (const Runner& runner : kRunners) cases.push_back({&type, &runner});
  }
  return cases;
}

// Gives names such as the type's name followed by "_Flag". GoogleTest requires them to be unique
// and made of letters, digits and underscores, which binds the names in both tables.
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  return std::string(info.param.type->name) + "_" + info.param.runner->name;
}

INSTANTIATE_TEST_SUITE_P(EveryConnectionType, CallbackRefusal, ::testing::ValuesIn(AllCases()),
                         CaseName);

}  // namespace
}  // namespace quendalith::testing
