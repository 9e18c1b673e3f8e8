// Log sinks of two or three connections that call each other's connection:
// each sink, on every record it gets, sends a log message on the next
// connection of a ring and asks its status and identity getters. Sinks run
// on whichever thread logs (the user's, the pipeline's, the writer's), so
// two threads are often each inside one connection's sink and calling into
// the other's at once. Nothing of that may hang: the library holds none of
// its locks while a sink runs, and a connection's sink is never entered by
// two threads at once. Every forwarded message reaches its far end, and
// its trace line reaches the sink of its connection, in the order sent.
//
// The far ends start the traffic (the lines the workers log for what they
// receive); the host's thread makes no call on a connection while the
// sinks call it, and waits until each sink has made its calls. A watchdog
// ends the run with a failure when a round makes no progress for 60 s.
//
// Then two connections whose send queues are full while each one's writer
// thread runs a callback of its connection (the serialize callback of an
// update, or a log sink writing the update's traffic lines) that sends on
// the other: each writer is the only thread that drains its own queue, so
// a send that waited there for room would wait for good on both sides.
// Such a send never waits: one that finds the queue full is refused with
// an error log op naming it, and every other one arrives.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quendalith/c_worker.h"
#include "tests/runtime/test_bridge.h"
#include "tests/runtime/test_runtime.h"
#include "tests/support/watchdog.h"
#include "tests/support/end_to_end_types.h"
#include "tests/support/worker_end_to_end.h"

namespace quendalith::testing {
namespace {

using namespace worker::c;  // NOLINT: the C API under test
using std::chrono::milliseconds;

// Calls each sink makes on the next connection, per round.
constexpr int kForwards = 150;
// Messages each far end sends its worker to start the traffic.
constexpr int kKicks = 5;
constexpr int kRounds = 3;
constexpr const char* kTracePrefix = "<LogMessage> entity: none, msg: ";

using Type = EndToEndType;
constexpr const auto& kTypes = kEndToEndTypes;

// Which callback calls the next connection: every sink call (the crossed
// sinks), or in the full-queue case the serialize callback on the writer's
// thread or the first sink call there after it.
enum class Caller { kAnySink, kSerialize, kSinkOnWriter };

// One connection of the ring, with its far end and what its sink saw.
struct Side {
  int index = 0;
  std::unique_ptr<TestRuntime> runtime;
  std::unique_ptr<TestBridge> bridge;
  TestRuntime::Worker* runtime_worker = nullptr;
  Peer peer;
  Worker_Connection* connection = nullptr;
  std::string worker_id;

  // Set before the traffic starts and left alone until every forward is
  // done: the sink reads them.
  Side* next = nullptr;
  std::atomic<bool> forwarding{false};
  std::atomic<int> budget{0};
  std::atomic<int> forwarded{0};  // calls that returned
  std::atomic<int> inside{0};
  std::atomic<bool> entered_twice{false};
  std::mutex mutex;  // for the host's reads: the sink is never entered twice
  std::vector<std::string> lines;
  std::vector<std::string> faults;

  // Set before connecting.
  Caller caller = Caller::kAnySink;
  std::uint32_t send_queue_capacity = 0;  // 0: the default
  Worker_ComponentVtable vtable{};        // the default vtable
  // Full-queue case: the writer's thread (learnt by the serialize
  // callback), whether its next sink call there sends, and whether the
  // burst has begun.
  std::atomic<std::thread::id> writer{};
  std::atomic<bool> armed{false};
  std::atomic<bool> started{false};
};

void Fault(Side& side, const std::string& text) {
  std::lock_guard lock(side.mutex);
  if (side.faults.size() < 20) side.faults.push_back(text);
}

// The sinks the calling thread is inside, innermost last: a sink that runs
// inside the next connection's own sink on this thread (it called into
// this one, which wrote here) must not call it: that call is refused.
thread_local std::vector<const Side*> sinks_on_thread;

// Calls on the next connection what a sink of another connection may call.
void Forward(Side& side) {
  Side& next = *side.next;
  for (const Side* outer : sinks_on_thread) {
    if (outer == &next) return;
  }
  const int n = side.budget.fetch_sub(1) - 1;
  if (n < 0) return;
  const std::string text =
      "from " + std::to_string(side.index) + " #" + std::to_string(kForwards - 1 - n);
  Worker_LogMessage message{WORKER_LOG_LEVEL_INFO, "crossed", text.c_str(), nullptr};
  Worker_Connection_SendLogMessage(next.connection, &message);
  if (Worker_Connection_GetConnectionStatusCode(next.connection) !=
          WORKER_CONNECTION_STATUS_CODE_SUCCESS ||
      Worker_Connection_IsConnected(next.connection) != 1) {
    Fault(side, std::string("next connection down: ") +
                    Worker_Connection_GetConnectionStatusDetailString(next.connection));
  }
  if (next.worker_id != Worker_Connection_GetWorkerId(next.connection)) {
    Fault(side, "next connection's worker id");
  }
  std::string flag = "<no answer>";
  Worker_Connection_GetWorkerFlag(next.connection, "mode", &flag, [](void* out, const char* value) {
    *static_cast<std::string*>(out) = value != nullptr ? value : "<unset>";
  });
  if (flag != "test") Fault(side, "next connection's flag \"mode\" is \"" + flag + "\"");
  side.forwarded.fetch_add(1);
}

// The full-queue case: messages each writer's callback sends on the other
// connection, whose send queue holds far fewer.
constexpr int kBurst = 200;
constexpr std::uint32_t kSmallSendQueue = 8;

// Sends the burst on the next connection once the next side has begun its
// own (or a while has passed: a side whose writer never got to its sink
// must not hold this one up for good).
void SendBurst(Side& side) {
  side.started.store(true);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!side.next->started.load() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  for (int n = 0; n < kBurst; ++n) {
    const std::string text = "from " + std::to_string(side.index) + " #" + std::to_string(n);
    Worker_LogMessage message{WORKER_LOG_LEVEL_INFO, "burst", text.c_str(), nullptr};
    Worker_Connection_SendLogMessage(side.next->connection, &message);
    side.forwarded.fetch_add(1);
  }
}

void Sink(void* user_data, const Worker_LogRecord* record) {
  Side& side = *static_cast<Side*>(user_data);
  if (side.caller == Caller::kSinkOnWriter) {
    if (std::this_thread::get_id() == side.writer.load() && side.armed.exchange(false)) {
      SendBurst(side);
    }
    return;
  }
  if (side.inside.fetch_add(1) != 0) side.entered_twice.store(true);
  {
    std::lock_guard lock(side.mutex);
    side.lines.emplace_back(record->content);
  }
  sinks_on_thread.push_back(&side);
  if (side.forwarding.load()) Forward(side);
  sinks_on_thread.pop_back();
  side.inside.fetch_sub(1);
}

struct Case {
  const Type* type;
  int connections;
};

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  return std::string(info.param.type->name) + "_" + std::to_string(info.param.connections) +
         "Connections";
}

// Connections of either case with their far ends, and the checks.
class LinkedConnections : public ::testing::Test {
 protected:
  // The watchdog of the round also guards the Destroy calls: those of a
  // round that failed come here.
  void TearDown() override {
    DestroyAll();
    watchdog_.reset();
  }

  void DestroyAll() {
    // Every forward is done or none was made: no sink calls a connection.
    for (auto& side : sides_) {
      if (side->connection != nullptr) Worker_Connection_Destroy(side->connection);
      side->connection = nullptr;
    }
    sides_.clear();
  }

  void StartSide(Side& side, const Type& type) {
    std::string error;
    if (!type.bridge) {
      side.runtime = TestRuntime::Start(TestRuntime::Options{}, &error);
      ASSERT_NE(side.runtime, nullptr) << error;
      shunt::WorkerConfiguration configuration;
      configuration.worker_id = "crossed-" + std::to_string(side.index);
      configuration.worker_layers.push_back("physics");
      configuration.worker_flags.emplace("mode", "test");
      side.runtime_worker = &side.runtime->AddWorker("tok", configuration);
      side.peer = Peer::Of(*side.runtime_worker);
      side.worker_id = configuration.worker_id;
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
      options.worker_id = "crossed-" + std::to_string(side.index);
      options.flags.emplace_back("mode", "test");
      side.bridge = TestBridge::Start(options, &error);
      ASSERT_NE(side.bridge, nullptr) << error;
      side.peer = Peer::Of(*side.bridge);
      side.worker_id = options.worker_id;
    }

    Worker_ConnectionParameters parameters = Worker_DefaultConnectionParameters();
    parameters.network.connection_timeout_millis = 10000;
    parameters.built_in_metrics_report_period_millis = 0;
    parameters.send_queue_capacity = side.send_queue_capacity;
    // Room for a log op per refused send of the full-queue case.
    parameters.log_message_queue_capacity = 1024;
    parameters.default_component_vtable = &side.vtable;
    parameters.network.connection_type = type.connection_type;
    parameters.network.modular_tcp.security_type = WORKER_NETWORK_SECURITY_TYPE_INSECURE;
    parameters.network.modular_kcp.security_type = WORKER_NETWORK_SECURITY_TYPE_INSECURE;
    parameters.network.kcp.security_type = WORKER_NETWORK_SECURITY_TYPE_INSECURE;
    parameters.network.kcp.multiplex_level = 1;
    parameters.network.kcp.enable_erasure_codec = 0;
    parameters.network.tcp.multiplex_level = 1;
    parameters.enable_logging_at_startup = 1;
    // Every category but the per-packet traces, from Debug up.
    Worker_LogsinkParameters sink{};
    sink.kind = WORKER_LOGSINK_TYPE_CALLBACK;
    sink.filter.categories = 0x3f;
    sink.filter.level = WORKER_LOG_LEVEL_DEBUG;
    sink.callback_sink.callback = &Sink;
    sink.callback_sink.user_data = &side;
    parameters.logsinks = &sink;
    parameters.logsink_count = 1;

    const std::uint16_t port = side.runtime ? (type.udp ? side.runtime->udp_port()
                                                        : side.runtime->port())
                                            : side.bridge->port();
    Worker_ConnectionFuture* future =
        Worker_Test_ConnectDirectAsync("127.0.0.1", port, "tok", nullptr, 0, &parameters);
    ASSERT_NE(future, nullptr);
    side.connection = Worker_ConnectionFuture_Get(future, nullptr);
    Worker_ConnectionFuture_Destroy(future);
    ASSERT_NE(side.connection, nullptr);
    ASSERT_EQ(Worker_Connection_GetConnectionStatusCode(side.connection),
              WORKER_CONNECTION_STATUS_CODE_SUCCESS)
        << Worker_Connection_GetConnectionStatusDetailString(side.connection);
    if (side.runtime_worker != nullptr) {
      ASSERT_TRUE(side.runtime_worker->WaitConnected());
    } else {
      ASSERT_TRUE(side.bridge->WaitReady());
    }
  }

  // Waits (bounded) until every sink has made all its calls; the far ends
  // keep the traffic going meanwhile.
  bool WaitForForwards() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int kick = kKicks;; ++kick) {
      for (auto& side : sides_) (void)side->peer.SendEnvelope(2, WireMessage().Varint(1, kEntity + kick));
      bool all = true;
      for (auto& side : sides_) all = all && side->forwarded.load() == kForwards;
      if (all) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(milliseconds(5));
    }
  }

  // The sink of `side` got the trace of every message its predecessor
  // sent on its connection, in order. A trace logged while another thread
  // was inside the sink is written by that thread, so the last ones may
  // still be on their way: a bounded wait.
  void ExpectTraces(Side& side, int from) {
    const std::string prefix = std::string(kTracePrefix) + "from " + std::to_string(from) + " #";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int next = 0;
    for (;;) {
      next = 0;
      {
        std::lock_guard lock(side.mutex);
        for (const std::string& line : side.lines) {
          if (line.rfind(prefix, 0) != 0) continue;
          ASSERT_EQ(line, prefix + std::to_string(next)) << "connection " << side.index;
          ++next;
        }
      }
      if (next == kForwards || std::chrono::steady_clock::now() > end) break;
      std::this_thread::sleep_for(milliseconds(5));
    }
    EXPECT_EQ(next, kForwards) << "connection " << side.index << ": traces written";
  }

  // The far end of `side` got `arriving` (all by default) of the `count`
  // messages its predecessor sent, each once. Sends from different threads
  // leave in no set order (each sending thread has its own part of the
  // send queue), so only the set is checked.
  void ExpectArrived(Side& side, int from, int count = kForwards, int arriving = -1) {
    if (arriving < 0) arriving = count;
    const std::string prefix = "from " + std::to_string(from) + " #";
    std::vector<int> seen(count, 0);
    for (int n = 0; n < arriving;) {
      Bytes keep;
      const auto field = side.peer.NextMessage(keep);
      ASSERT_TRUE(field) << "connection " << side.index << ": " << arriving - n
                         << " messages did not arrive";
      if (field->number != 6) continue;  // 6: log message
      const std::size_t at = field->bytes.find(prefix);
      ASSERT_NE(at, std::string_view::npos) << "connection " << side.index;
      const int number = std::atoi(std::string(field->bytes.substr(at + prefix.size(), 8)).c_str());
      ASSERT_TRUE(number >= 0 && number < count) << "connection " << side.index;
      EXPECT_EQ(++seen[number], 1) << "connection " << side.index << ": message " << number;
      ++n;
    }
  }

  std::vector<std::unique_ptr<Side>> sides_;
  std::unique_ptr<Watchdog> watchdog_;
};

class CrossedLogSinks : public LinkedConnections, public ::testing::WithParamInterface<Case> {};

TEST_P(CrossedLogSinks, SinksThatCallEachOthersConnectionsNeitherHangNorLoseLines) {
  const Case& c = GetParam();
  for (int round = 0; round < kRounds; ++round) {
    watchdog_ = std::make_unique<Watchdog>(CaseName({c, 0}) + " round " + std::to_string(round));
    for (int i = 0; i < c.connections; ++i) {
      sides_.push_back(std::make_unique<Side>());
      sides_.back()->index = i;
    }
    for (auto& side : sides_) ASSERT_NO_FATAL_FAILURE(StartSide(*side, *c.type));
    for (int i = 0; i < c.connections; ++i) {
      Side& side = *sides_[i];
      side.next = sides_[(i + 1) % c.connections].get();
      side.budget.store(kForwards);
      side.forwarding.store(true);
    }
    // The workers log what they receive, on their library threads.
    for (auto& side : sides_) {
      for (int k = 0; k < kKicks; ++k) {
        ASSERT_TRUE(side->peer.SendEnvelope(2, WireMessage().Varint(1, kEntity + k)));
      }
    }
    ASSERT_TRUE(WaitForForwards()) << "the sinks did not make all their calls (deadlocked?)";
    for (auto& side : sides_) side->forwarding.store(false);

    for (int i = 0; i < c.connections; ++i) {
      Side& side = *sides_[i];
      const int from = (i + c.connections - 1) % c.connections;
      EXPECT_EQ(Worker_Connection_GetConnectionStatusCode(side.connection),
                WORKER_CONNECTION_STATUS_CODE_SUCCESS)
          << Worker_Connection_GetConnectionStatusDetailString(side.connection);
      ASSERT_NO_FATAL_FAILURE(ExpectArrived(side, from));
      ASSERT_NO_FATAL_FAILURE(ExpectTraces(side, from));
      EXPECT_FALSE(side.entered_twice.load()) << "connection " << i << ": sink entered twice";
      std::lock_guard lock(side.mutex);
      for (const std::string& fault : side.faults) ADD_FAILURE() << fault;
    }
    DestroyAll();
    watchdog_.reset();
    if (HasFailure()) return;
  }
}

std::vector<Case> AllCases() {
  std::vector<Case> cases;
  for (const Type& type : kTypes) {
    for (int connections : {2, 3}) cases.push_back({&type, connections});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryConnectionType, CrossedLogSinks, ::testing::ValuesIn(AllCases()),
                         CaseName);

// --- Callbacks on the writer threads that send into each other's full queue.

struct FullQueueCase {
  const Type* type;
  Caller caller;
};

std::string FullQueueCaseName(const ::testing::TestParamInfo<FullQueueCase>& info) {
  return std::string(info.param.type->name) +
         (info.param.caller == Caller::kSerialize ? "_SerializeCallbacks" : "_SinksOnWriters");
}

// The update whose serialisation on the writer starts the burst: the
// handle stands for the user's object and is neither copied nor freed.
Worker_ComponentVtable BurstVtable(Side& side) {
  Worker_ComponentVtable vtable{};
  vtable.user_data = &side;
  vtable.component_update_copy = [](std::uint32_t, void*,
                                    Worker_ComponentUpdateHandle* handle) -> void* {
    return handle;
  };
  vtable.component_update_free = [](std::uint32_t, void*, Worker_ComponentUpdateHandle*) {};
  vtable.component_update_serialize = [](std::uint32_t, void* user_data,
                                         Worker_ComponentUpdateHandle*,
                                         Schema_ComponentUpdate** out) {
    *out = Schema_CreateComponentUpdate();
    Side& side = *static_cast<Side*>(user_data);
    if (side.caller == Caller::kSerialize) {
      SendBurst(side);
      return;
    }
    // The update's traffic lines come next on this thread.
    side.writer.store(std::this_thread::get_id());
    side.armed.store(true);
  };
  return vtable;
}

class FullSendQueues : public LinkedConnections,
                       public ::testing::WithParamInterface<FullQueueCase> {};

TEST_P(FullSendQueues, WriterCallbacksThatSendIntoEachOthersFullQueueDoNotHang) {
  const FullQueueCase& c = GetParam();
  watchdog_ = std::make_unique<Watchdog>(FullQueueCaseName({c, 0}));
  for (int i = 0; i < 2; ++i) {
    sides_.push_back(std::make_unique<Side>());
    Side& side = *sides_.back();
    side.index = i;
    side.caller = c.caller;
    side.send_queue_capacity = kSmallSendQueue;
    side.vtable = BurstVtable(side);
  }
  for (auto& side : sides_) ASSERT_NO_FATAL_FAILURE(StartSide(*side, *c.type));
  sides_[0]->next = sides_[1].get();
  sides_[1]->next = sides_[0].get();

  static int token = 0;
  const Worker_UpdateParameters no_loopback{WORKER_COMPONENT_UPDATE_LOOPBACK_NONE};
  for (auto& side : sides_) {
    Worker_ComponentUpdate update{nullptr, kComponent, nullptr, &token};
    ASSERT_EQ(Worker_Connection_SendComponentUpdate(side->connection, kEntity, &update,
                                                    &no_loopback),
              0);
  }
  // A sink on the writer's thread: its traffic line of an update sent now
  // may be written by another thread that was logging then, so another
  // update follows until the sink has run there. A hang here is the
  // deadlock: the watchdog ends the run.
  for (;;) {
    bool all = true;
    for (auto& side : sides_) {
      if (side->forwarded.load() == kBurst) continue;
      all = false;
      if (c.caller == Caller::kSinkOnWriter && !side->started.load()) {
        Worker_ComponentUpdate kick{nullptr, kComponent, Schema_CreateComponentUpdate(), nullptr};
        ASSERT_EQ(Worker_Connection_SendComponentUpdate(side->connection, kEntity, &kick,
                                                        &no_loopback),
                  0);
      }
    }
    if (all) break;
    std::this_thread::sleep_for(milliseconds(5));
  }
  for (int i = 0; i < 2; ++i) {
    Side& side = *sides_[i];
    EXPECT_EQ(Worker_Connection_GetConnectionStatusCode(side.connection),
              WORKER_CONNECTION_STATUS_CODE_SUCCESS)
        << Worker_Connection_GetConnectionStatusDetailString(side.connection);
    // The burst has ended: each refusal's log op is queued already.
    int refused = 0;
    Worker_OpList* ops = Worker_Connection_GetOpList(side.connection, 0);
    for (std::uint32_t k = 0; k < ops->op_count; ++k) {
      const Worker_Op& op = ops->ops[k];
      if (op.op_type == WORKER_OP_TYPE_LOG_MESSAGE &&
          std::string(op.op.log_message.message).rfind("Worker_Connection_SendLogMessage refused",
                                                        0) == 0) {
        ++refused;
      }
    }
    Worker_OpList_Destroy(ops);
    ASSERT_NO_FATAL_FAILURE(ExpectArrived(side, 1 - i, kBurst, kBurst - refused));
  }
}

std::vector<FullQueueCase> FullQueueCases() {
  std::vector<FullQueueCase> cases;
  for (const Type& type : kTypes) {
    for (Caller caller : {Caller::kSerialize, Caller::kSinkOnWriter}) cases.push_back({&type, caller});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryConnectionType, FullSendQueues, ::testing::ValuesIn(FullQueueCases()),
                         FullQueueCaseName);

}  // namespace
}  // namespace quendalith::testing
