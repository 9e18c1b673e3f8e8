// Callbacks that call back into their own connection: a log sink and a log
// filter that ask every status and identity getter on every record, and
// component vtable callbacks (deserialize on the pipeline thread, serialize
// on the writer thread, copy and free on the user's) that do the same. Each
// connection type connects, carries traffic both ways and then ends: its
// far end goes away, the worker destroys it while connected, a call runs
// out of memory, or a getter runs out of memory inside a log sink on one of
// the library's threads. The library holds none of its locks while a
// callback runs, so none of this may hang; a watchdog ends the run with a
// failure when a case makes no progress for 60 s (a deadlock detector, not a
// timing check). A connection that ran out of memory is closed at once: the
// far end sees its end before Destroy.
//
// Destroy runs user callbacks too: the free callbacks of ops the user never
// polled (received and looped back) and the sink's lines. Those cases leave
// ops unpolled on purpose. And the calls a callback must not make on its
// connection (Destroy, GetOpList, sends, logging switches) are made from a
// sink, a filter and a free callback that Destroy runs: each is refused at
// once with an error line, and the connection goes on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "quendalith/c_schema.h"
#include "quendalith/c_worker.h"
#include "tests/runtime/test_bridge.h"
#include "tests/runtime/test_runtime.h"
#include "tests/support/end_to_end_types.h"
#include "tests/support/watchdog.h"
#include "tests/support/worker_end_to_end.h"

namespace quendalith::testing {
namespace {

using namespace worker::c;  // NOLINT: the C API under test
using std::chrono::milliseconds;

// --- The host's allocator: refuses on the thread that asks it to.

thread_local bool refuse_here = false;

void* Allocate(std::size_t size, void*) {
  if (refuse_here) return nullptr;
  return ::operator new(size, std::nothrow);
}
void Deallocate(void* block, std::size_t, void*) { ::operator delete(block); }

void InstallAllocator() {
  static std::once_flag once;
  std::call_once(once, [] { Worker_Alpha_SetAllocator(&Allocate, &Deallocate, nullptr); });
}

// A flag whose value is too long for a string's inline buffer: a copy of
// it allocates, so a getter asking for it runs out of memory on a refusing
// thread.
constexpr const char* kLongFlag = "motto";
constexpr const char* kLongFlagValue = "a flag value longer than a short string";

// Set by the test: the next sink record on a library thread (not the
// user's) asks for kLongFlag with its allocations refused.
std::atomic<bool> fail_in_sink{false};
std::atomic<bool> failed_in_sink{false};
std::thread::id user_thread;

// --- What the callbacks saw.

// The connection the callbacks ask; null until the future handed it over
// (records before that are only kept) and again once it is destroyed.
std::atomic<Worker_Connection*> asked{nullptr};

struct Seen {
  std::mutex mutex;
  std::string worker_id;  // what GetWorkerId must return
  std::string attribute;  // the first worker attribute, as the user's thread saw it
  std::vector<std::string> lines;
  std::vector<std::string> faults;
  std::map<std::string, int> rounds;  // getter rounds per callback
  // The failures the getters reported inside callbacks, "code detail".
  std::vector<std::string> failures;
};
Seen* seen = nullptr;

void Fault(const std::string& text) {
  std::lock_guard lock(seen->mutex);
  if (seen->faults.size() < 20) seen->faults.push_back(text);
}

// Every status and identity getter, from inside a callback named `where`.
void AskGetters(const char* where) {
  Worker_Connection* connection = asked.load(std::memory_order_acquire);
  if (connection == nullptr) return;
  const std::uint8_t code = Worker_Connection_GetConnectionStatusCode(connection);
  const std::uint8_t connected = Worker_Connection_IsConnected(connection);
  const char* detail = Worker_Connection_GetConnectionStatusDetailString(connection);
  const char* id = Worker_Connection_GetWorkerId(connection);
  const Worker_WorkerAttributes* attributes = Worker_Connection_GetWorkerAttributes(connection);
  std::string flag = "<no answer>";
  Worker_Connection_GetWorkerFlag(connection, "mode", &flag, [](void* out, const char* value) {
    *static_cast<std::string*>(out) = value != nullptr ? value : "<unset>";
  });
  const std::string at = std::string(where) + ": ";
  if (detail == nullptr || id == nullptr || attributes == nullptr) {
    return Fault(at + "a getter returned null");
  }
  // A failure is latched for good: what follows it agrees.
  if (code != WORKER_CONNECTION_STATUS_CODE_SUCCESS) {
    if (connected != 0) Fault(at + "connected after status " + std::to_string(code));
    if (std::strncmp(detail, "Disconnected: ", 14) != 0) {
      Fault(at + "status " + std::to_string(code) + " with detail \"" + detail + "\"");
    }
  }
  std::lock_guard lock(seen->mutex);
  if (id != seen->worker_id) Fault(at + "worker id \"" + id + "\"");
  if (attributes->attribute_count == 0) {
    Fault(at + "no worker attributes");
  } else if (!seen->attribute.empty() && seen->attribute != attributes->attributes[0]) {
    Fault(at + "first worker attribute \"" + attributes->attributes[0] + "\"");
  }
  // Without memory on this thread the flag's copy fails (and so does the
  // connection); otherwise the flag the far end set is there.
  if (!refuse_here && flag != "test") Fault(at + "flag \"mode\" is \"" + flag + "\"");
  ++seen->rounds[where];
  if (code != WORKER_CONNECTION_STATUS_CODE_SUCCESS && seen->failures.size() < 1000) {
    seen->failures.push_back(std::to_string(code) + " " + detail);
  }
}

// Where the calls a callback must not make are tried next: set by the test,
// cleared by the callback that tries them.
enum class Forbidden { kNowhere, kSink, kFilter, kFree };
std::atomic<Forbidden> try_forbidden{Forbidden::kNowhere};
// The refusal's error line starts with the function's name.
constexpr const char* kRefusalRule =
    " called from inside a log sink, log filter or vtable callback of its connection, where only "
    "the status and identity getters may be called: the call is refused";

// Every call that belongs to the user's thread, made once from inside the
// callback `where`: each must return at once, doing nothing.
void TryForbiddenCalls(Forbidden where) {
  Forbidden expected = where;
  if (!try_forbidden.compare_exchange_strong(expected, Forbidden::kNowhere)) return;
  Worker_Connection* connection = asked.load(std::memory_order_acquire);
  if (connection == nullptr) return;
  Worker_OpList* ops = Worker_Connection_GetOpList(connection, 0);
  if (ops == nullptr || ops->op_count != 0) Fault("GetOpList from a callback returned ops");
  Worker_OpList_Destroy(ops);
  Worker_ComponentUpdate update{};
  update.component_id = kComponent;
  update.schema_type = Schema_CreateComponentUpdate();
  if (Worker_Connection_SendComponentUpdate(connection, kEntity, &update, nullptr) != -1) {
    Fault("SendComponentUpdate from a callback was not refused");
  }
  if (update.schema_type != nullptr) Fault("a refused send kept its schema object");
  if (Worker_Connection_SendReserveEntityIdsRequest(connection, 1, nullptr) != -1) {
    Fault("SendReserveEntityIdsRequest from a callback was not refused");
  }
  Worker_LogMessage log{WORKER_LOG_LEVEL_INFO, "reentrant", "from a callback", nullptr};
  Worker_Connection_SendLogMessage(connection, &log);
  Worker_Connection_DisableLogging(connection);
  Worker_Connection_EnableLogging(connection);
  Worker_Connection_SetProtocolLoggingEnabled(connection, 1);
  Worker_Connection_Alpha_Flush(connection);
  Worker_Connection_Destroy(connection);
  std::lock_guard lock(seen->mutex);
  ++seen->rounds["forbidden"];
}

std::uint8_t Filter(void*, std::uint32_t, std::uint32_t) {
  AskGetters("filter");
  TryForbiddenCalls(Forbidden::kFilter);
  return 1;
}

// Out of memory inside the sink, on a library thread.
void FailInSink() {
  Worker_Connection* connection = asked.load(std::memory_order_acquire);
  if (connection == nullptr || std::this_thread::get_id() == user_thread ||
      !fail_in_sink.exchange(false)) {
    return;
  }
  std::string flag = "<no answer>";
  refuse_here = true;
  Worker_Connection_GetWorkerFlag(connection, kLongFlag, &flag, [](void* out, const char* value) {
    *static_cast<std::string*>(out) = value != nullptr ? value : "<unset>";
  });
  refuse_here = false;
  if (flag != "<no answer>") Fault("sink: the flag's copy did not run out of memory");
  failed_in_sink.store(true);
}

void Sink(void*, const Worker_LogRecord* record) {
  {
    std::lock_guard lock(seen->mutex);
    seen->lines.emplace_back(record->content);
  }
  AskGetters("sink");
  TryForbiddenCalls(Forbidden::kSink);
  FailInSink();
}

// The vtable's handles: a number standing for the user's own object.
struct Handle {
  int value = 0;
};

Worker_ComponentVtable GettersVtable() {
  Worker_ComponentVtable vtable{};
  vtable.component_id = kComponent;
  vtable.component_data_free = [](std::uint32_t, void*, Worker_ComponentDataHandle* handle) {
    AskGetters("free");
    delete static_cast<Handle*>(handle);
  };
  vtable.component_data_copy = [](std::uint32_t, void*,
                                  Worker_ComponentDataHandle* handle) -> void* {
    AskGetters("copy");
    return new Handle(*static_cast<Handle*>(handle));
  };
  vtable.component_data_deserialize = [](std::uint32_t, void*, Schema_ComponentData*,
                                         Worker_ComponentDataHandle** out) -> std::uint8_t {
    AskGetters("deserialize");
    *out = new Handle{1};
    return 1;
  };
  vtable.component_update_free = [](std::uint32_t, void*, Worker_ComponentUpdateHandle* handle) {
    AskGetters("free");
    TryForbiddenCalls(Forbidden::kFree);
    delete static_cast<Handle*>(handle);
  };
  vtable.component_update_copy = [](std::uint32_t, void*,
                                    Worker_ComponentUpdateHandle* handle) -> void* {
    AskGetters("copy");
    return new Handle(*static_cast<Handle*>(handle));
  };
  vtable.component_update_deserialize = [](std::uint32_t, void*, Schema_ComponentUpdate*,
                                           Worker_ComponentUpdateHandle** out) -> std::uint8_t {
    AskGetters("deserialize");
    *out = new Handle{2};
    return 1;
  };
  vtable.component_update_serialize = [](std::uint32_t, void*, Worker_ComponentUpdateHandle* handle,
                                         Schema_ComponentUpdate** out) {
    AskGetters("serialize");
    *out = Schema_CreateComponentUpdate();
    Schema_AddInt64(Schema_GetComponentUpdateFields(*out), 2, static_cast<Handle*>(handle)->value);
  };
  return vtable;
}

// --- Cases.

using Type = EndToEndType;
constexpr const auto& kTypes = kEndToEndTypes;

enum class Ending { kPeerGone, kDestroyed, kOutOfMemory, kOutOfMemoryInSink };

struct Case {
  const Type* type;
  Ending ending;
};

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  static const char* const kEnding[] = {"PeerGone", "Destroyed", "OutOfMemory",
                                       "OutOfMemoryInSink"};
  return std::string(info.param.type->name) + "_" + kEnding[static_cast<int>(info.param.ending)];
}

class ReentrantCallbacks : public WorkerEndToEnd, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    InstallAllocator();
    seen = &callbacks_;
    user_thread = std::this_thread::get_id();
    fail_in_sink.store(false);
    failed_in_sink.store(false);
  }
  void TearDown() override {
    fail_in_sink.store(false);
    DestroyConnection();
    asked.store(nullptr);
    try_forbidden.store(Forbidden::kNowhere);
    runtime_.reset();
    bridge_.reset();
    seen = nullptr;
  }

  void StartFarEnd(const Type& type) {
    std::string error;
    if (!type.bridge) {
      runtime_ = TestRuntime::Start(TestRuntime::Options{}, &error);
      ASSERT_NE(runtime_, nullptr) << error;
      return;
    }
    TestBridge::Options options;
    if (type.bridge_transport == 0) {
      shunt::LegacyKcpSettings kcp;
      kcp.multiplex_level = 1;
      kcp.security_type = 0;
      options.kcp = kcp;
    } else {
      options.transport_type = type.bridge_transport;
    }
    options.flags.emplace_back(kLongFlag, kLongFlagValue);
    bridge_ = TestBridge::Start(options, &error);
    ASSERT_NE(bridge_, nullptr) << error;
    peer_ = Peer::Of(*bridge_);
  }

  void ConnectWorker(const Type& type) {
    ASSERT_NO_FATAL_FAILURE(StartFarEnd(type));
    TestRuntime::Worker*& worker = runtime_worker_;
    if (runtime_) {
      shunt::WorkerConfiguration configuration;
      configuration.worker_id = "reentrant-worker";
      configuration.worker_layers.push_back("physics");
      configuration.worker_flags.emplace("mode", "test");
      configuration.worker_flags.emplace(kLongFlag, kLongFlagValue);
      worker = &runtime_->AddWorker("tok", configuration);
      peer_ = Peer::Of(*worker);
    }
    callbacks_.worker_id = runtime_ ? "reentrant-worker" : "legacy-worker";
    Worker_ConnectionParameters parameters = BaseParameters();
    parameters.network.connection_type = type.connection_type;
    parameters.network.modular_tcp.security_type = WORKER_NETWORK_SECURITY_TYPE_INSECURE;
    parameters.network.modular_kcp.security_type = WORKER_NETWORK_SECURITY_TYPE_INSECURE;
    parameters.network.kcp.security_type = WORKER_NETWORK_SECURITY_TYPE_INSECURE;
    parameters.network.kcp.multiplex_level = 1;
    parameters.network.kcp.enable_erasure_codec = 0;
    parameters.network.tcp.multiplex_level = 1;
    parameters.enable_logging_at_startup = 1;
    vtable_ = GettersVtable();
    parameters.default_component_vtable = nullptr;
    parameters.component_vtables = &vtable_;
    parameters.component_vtable_count = 1;
    Worker_LogsinkParameters sink{};
    sink.kind = WORKER_LOGSINK_TYPE_CALLBACK;
    sink.filter.callback = &Filter;
    sink.callback_sink.callback = &Sink;
    parameters.logsinks = &sink;
    parameters.logsink_count = 1;
    ASSERT_NO_FATAL_FAILURE(Connect(type.udp && runtime_ ? runtime_->udp_port()
                                    : runtime_           ? runtime_->port()
                                                         : bridge_->port(),
                                    "tok", {}, parameters));
    ASSERT_NO_FATAL_FAILURE(AssertConnected());
    const Worker_WorkerAttributes* attributes = Worker_Connection_GetWorkerAttributes(connection_);
    ASSERT_GT(attributes->attribute_count, 0u);
    {
      std::lock_guard lock(callbacks_.mutex);
      callbacks_.attribute = attributes->attributes[0];
    }
    asked.store(connection_, std::memory_order_release);
    if (worker != nullptr) {
      ASSERT_TRUE(worker->WaitConnected());
    } else {
      ASSERT_TRUE(bridge_->WaitReady());
    }
  }

  // Data in both directions through the vtable: the far end's component
  // (deserialize), the worker's update (serialize), ops freed and copied.
  void Traffic() {
    SendEnvelope(2, WireMessage().Varint(1, kEntity));
    SendEnvelope(4, AddComponentBody("lantern"));
    SendEnvelope(8, ComponentStateBody("lantern"));
    ASSERT_TRUE(WaitForOp(WORKER_OP_TYPE_COMPONENT_UPDATE));
    Worker_ComponentUpdate update{};
    update.component_id = kComponent;
    Handle mine{7};  // the library works on its copy
    update.user_handle = &mine;
    ASSERT_EQ(Worker_Connection_SendComponentUpdate(connection_, kEntity, &update, nullptr), 0);
    Worker_LogMessage log{WORKER_LOG_LEVEL_INFO, "reentrant", "while the callbacks ask", nullptr};
    Worker_Connection_SendLogMessage(connection_, &log);
    Bytes keep;
    bool update_arrived = false;
    for (int i = 0; i < 5 && !update_arrived; ++i) {
      const auto field = NextMessage(keep);
      if (!field) break;
      update_arrived = field->number == 4;
    }
    EXPECT_TRUE(update_arrived) << "the worker's update did not reach the far end";
    PollOnce();
  }

  std::vector<std::string> Lines() {
    std::lock_guard lock(callbacks_.mutex);
    return callbacks_.lines;
  }
  int Rounds(const char* where) {
    std::lock_guard lock(callbacks_.mutex);
    return callbacks_.rounds[where];
  }
  // Waits (bounded) until the callback `where` has run `count` getter rounds.
  bool WaitForRounds(const char* where, int count) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Rounds(where) < count) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
  }
  // Faults and rounds are checked once the connection is gone.
  void ExpectNoFaults() {
    std::lock_guard lock(callbacks_.mutex);
    for (const std::string& fault : callbacks_.faults) ADD_FAILURE() << fault;
  }
  // Waits (bounded) for a line starting with `start`: a line logged while
  // another thread writes the sinks is written by that thread, which may
  // finish after the op that followed the line was polled.
  bool SawLineStarting(const std::string& start) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      for (const std::string& line : Lines()) {
        if (line.rfind(start, 0) == 0) return true;
      }
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(milliseconds(5));
    }
  }

  // The far end saw the connection end (a bounded wait): a connection that
  // failed is closed at once, not when it is destroyed.
  void ExpectFarEndSawTheEnd() {
    const bool ended = runtime_worker_ != nullptr
                           ? runtime_worker_->WaitForEnd(milliseconds(20000)).has_value()
                           : bridge_->WaitForEnd(milliseconds(20000)).has_value();
    EXPECT_TRUE(ended) << "the far end still holds the session of a failed connection";
  }

  // After an out-of-memory failure: status 2 everywhere, the session closed.
  void ExpectOutOfMemoryEnd() {
    EXPECT_EQ(Worker_Connection_GetConnectionStatusCode(connection_),
              WORKER_CONNECTION_STATUS_CODE_INTERNAL_ERROR);
    ExpectDisconnect(WORKER_CONNECTION_STATUS_CODE_INTERNAL_ERROR, "Disconnected: out of memory");
    ExpectFarEndSawTheEnd();
    std::lock_guard lock(callbacks_.mutex);
    ASSERT_FALSE(callbacks_.failures.empty());
    for (const std::string& failure : callbacks_.failures) {
      EXPECT_EQ(failure, "2 Disconnected: out of memory");
    }
  }

  Seen callbacks_;
  TestRuntime::Worker* runtime_worker_ = nullptr;  // the runtime's session
  std::unique_ptr<TestRuntime> runtime_;
  std::unique_ptr<TestBridge> bridge_;
};

TEST_P(ReentrantCallbacks, GettersAnswerFromEveryCallbackUntilTheConnectionEnds) {
  const Case& c = GetParam();
  Watchdog watchdog(CaseName({c, 0}));
  ASSERT_NO_FATAL_FAILURE(ConnectWorker(*c.type));
  ASSERT_NO_FATAL_FAILURE(Traffic());

  switch (c.ending) {
    case Ending::kPeerGone: {
      // The runtime ends the worker's session (a UDP session of a runtime
      // that just vanished would only time out); the bridge goes away.
      if (runtime_worker_ != nullptr) runtime_worker_->Shutdown("going away");
      bridge_.reset();
      const auto op = WaitForOp(WORKER_OP_TYPE_DISCONNECT, milliseconds(30000));
      ASSERT_TRUE(op) << "no disconnect op";
      EXPECT_NE(op->status, WORKER_CONNECTION_STATUS_CODE_SUCCESS);
      EXPECT_EQ(op->text, Worker_Connection_GetConnectionStatusDetailString(connection_));
      EXPECT_TRUE(SawLineStarting("shutting down with code "));
      // The callbacks that ran after the latch saw the failure as it stays.
      std::lock_guard lock(callbacks_.mutex);
      ASSERT_FALSE(callbacks_.failures.empty());
      const std::string final_status = std::to_string(op->status) + " " + op->text;
      for (const std::string& failure : callbacks_.failures) EXPECT_EQ(failure, final_status);
      break;
    }
    case Ending::kDestroyed:
      DestroyConnection();
      asked.store(nullptr);
      EXPECT_TRUE(SawLineStarting("<Connection> destroyed"));
      EXPECT_TRUE(SawLineStarting(
          "shutting down with code LOCAL_SHUTDOWN: connection shut down locally"));
      break;
    case Ending::kOutOfMemory: {
      Worker_LogMessage log{WORKER_LOG_LEVEL_INFO, "reentrant", "without memory", nullptr};
      refuse_here = true;
      Worker_Connection_SendLogMessage(connection_, &log);
      refuse_here = false;
      ExpectOutOfMemoryEnd();
      break;
    }
    case Ending::kOutOfMemoryInSink: {
      // Traffic makes the library's threads log; the first of their lines
      // fails in the sink. The stack must not be closed there (that thread
      // may hold the stack's locks), but it must be closed.
      fail_in_sink.store(true);
      for (int i = 0; i < 50 && !failed_in_sink.load(); ++i) {
        // The session may end between the check and the send.
        (void)peer_.SendEnvelope(8, ComponentStateBody("lantern " + std::to_string(i)));
        // Not polled: the disconnect op is for ExpectOutOfMemoryEnd.
        std::this_thread::sleep_for(milliseconds(20));
      }
      ASSERT_TRUE(failed_in_sink.load()) << "no sink record on a library thread";
      ExpectOutOfMemoryEnd();
      break;
    }
  }
  DestroyConnection();
  asked.store(nullptr);

  std::lock_guard lock(callbacks_.mutex);
  for (const std::string& fault : callbacks_.faults) ADD_FAILURE() << fault;
  EXPECT_FALSE(callbacks_.lines.empty());
  for (const char* where : {"sink", "filter", "deserialize", "serialize", "copy", "free"}) {
    EXPECT_GT(callbacks_.rounds[where], 0) << "no getter round from the " << where << " callback";
  }
}

// Destroy with ops the user never polled: updates looped back by the
// worker's own sends and updates received from the far end. Their free
// callbacks run inside Destroy, each asking every getter (the identity
// texts, attributes and flags included) and latching the status; one of
// them also tries every call a callback may not make (Destroy again among
// them), which must be refused.
// One case per connection type, each ending with Destroy.
class ReentrantCallbacksAtDestroy : public ReentrantCallbacks {};

TEST_P(ReentrantCallbacksAtDestroy, DestroyFreesUnpolledOpsWhileTheGettersAnswer) {
  const Case& c = GetParam();
  Watchdog watchdog(CaseName({c, 0}) + " with unpolled ops");
  ASSERT_NO_FATAL_FAILURE(ConnectWorker(*c.type));
  ASSERT_NO_FATAL_FAILURE(Traffic());
  constexpr int kLooped = 3;
  constexpr int kReceived = 3;
  for (int i = 0; i < kLooped; ++i) {
    Worker_ComponentUpdate update{};
    update.component_id = kComponent;
    Handle mine{10 + i};
    update.user_handle = &mine;
    ASSERT_EQ(Worker_Connection_SendComponentUpdate(connection_, kEntity, &update, nullptr), 0);
  }
  // Received updates reach the pipeline (deserialize runs) but are not
  // polled.
  const int deserialized = Rounds("deserialize");
  for (int i = 0; i < kReceived; ++i) SendEnvelope(8, ComponentStateBody("unpolled"));
  ASSERT_TRUE(WaitForRounds("deserialize", deserialized + kReceived))
      << "the far end's updates did not reach the pipeline";
  const int freed = Rounds("free");
  try_forbidden.store(Forbidden::kFree);
  DestroyConnection();
  asked.store(nullptr);
  EXPECT_GE(Rounds("free"), freed + kLooped + kReceived);
  EXPECT_EQ(Rounds("forbidden"), 1);
  EXPECT_TRUE(SawLineStarting(std::string("Worker_Connection_Destroy") + kRefusalRule));
  EXPECT_TRUE(SawLineStarting(std::string("Worker_Connection_GetOpList") + kRefusalRule));
  ExpectNoFaults();
}

// A sink and a filter that call what belongs to the user's thread: every
// call is refused at once (no hang, no abort), each logs its error once,
// and the connection stays up and usable.
TEST_P(ReentrantCallbacksAtDestroy, CallsForbiddenInsideSinksAndFiltersAreRefused) {
  const Case& c = GetParam();
  Watchdog watchdog(CaseName({c, 0}) + " with forbidden calls");
  ASSERT_NO_FATAL_FAILURE(ConnectWorker(*c.type));
  for (Forbidden where : {Forbidden::kSink, Forbidden::kFilter}) {
    try_forbidden.store(where);
    // Lines to log: a log message sent by the user's thread.
    Worker_LogMessage log{WORKER_LOG_LEVEL_INFO, "reentrant", "a line to log", nullptr};
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (try_forbidden.load() != Forbidden::kNowhere && std::chrono::steady_clock::now() < end) {
      Worker_Connection_SendLogMessage(connection_, &log);
      PollOnce(10);
    }
    ASSERT_EQ(try_forbidden.load(), Forbidden::kNowhere) << "no callback tried the calls";
  }
  EXPECT_EQ(Rounds("forbidden"), 2);
  EXPECT_EQ(Worker_Connection_IsConnected(connection_), 1);
  // The connection still carries traffic both ways.
  ASSERT_NO_FATAL_FAILURE(Traffic());
  for (const char* call :
       {"Worker_Connection_Destroy", "Worker_Connection_GetOpList",
        "Worker_Connection_SendComponentUpdate", "Worker_Connection_SendReserveEntityIdsRequest",
        "Worker_Connection_SendLogMessage", "Worker_Connection_DisableLogging",
        "Worker_Connection_EnableLogging", "Worker_Connection_SetProtocolLoggingEnabled",
        "Worker_Connection_Alpha_Flush"}) {
    const std::string line = std::string(call) + kRefusalRule;
    EXPECT_TRUE(SawLineStarting(line)) << "no line \"" << line << "\"";
    int count = 0;
    for (const std::string& seen_line : Lines()) count += seen_line == line ? 1 : 0;
    EXPECT_EQ(count, 1) << call << ": logged once per connection";
  }
  DestroyConnection();
  asked.store(nullptr);
  ExpectNoFaults();
}

std::vector<Case> AllCases() {
  std::vector<Case> cases;
  for (const Type& type : kTypes) {
    for (Ending ending : {Ending::kPeerGone, Ending::kDestroyed, Ending::kOutOfMemory,
                          Ending::kOutOfMemoryInSink}) {
      cases.push_back({&type, ending});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryConnectionType, ReentrantCallbacks, ::testing::ValuesIn(AllCases()),
                         CaseName);

std::vector<Case> DestroyCases() {
  std::vector<Case> cases;
  for (const Type& type : kTypes) cases.push_back({&type, Ending::kDestroyed});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryConnectionType, ReentrantCallbacksAtDestroy,
                         ::testing::ValuesIn(DestroyCases()), CaseName);

}  // namespace
}  // namespace quendalith::testing
