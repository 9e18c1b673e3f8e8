// Sends made inside another connection's callbacks, on a connection whose
// peer reads nothing. Such a send never waits for room (its thread may be
// the one that drains the other connection's queue), so once the send
// queue is full it must be refused rather than queued: callbacks that keep
// sending would otherwise grow the host until the system kills it.
//
// Connection A's far end reads; connection B's stops reading (a paused
// runtime, a bridge that no longer reads its socket, or a relay that drops
// the worker's datagrams). A callback of A (the serialize callback of A's
// updates, on A's writer thread, or A's log sink) sends large updates and
// a log message on B per call, for a fixed count of calls. Counted: the
// process's heap growth, far below what those calls would queue without a
// bound; the updates refused with -1; the error log ops in B's op lists
// naming the refused log messages.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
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

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QW_HEAP_FROM_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QW_HEAP_FROM_SANITIZER 1
#endif
#endif
#ifdef QW_HEAP_FROM_SANITIZER
// The sanitizer runtime's count (GCC ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace quendalith::testing {
namespace {

using namespace worker::c;  // NOLINT: the C API under test
using std::chrono::milliseconds;

// B's send queue, and what each callback call sends on B.
constexpr std::uint32_t kSendQueue = 16;
constexpr std::size_t kLargeUpdate = 256 * 1024;
constexpr int kUpdatesPerCall = 4;
// 400 large updates: some 100 MiB if they were all queued.
constexpr int kCalls = 100;
// B's queue full of large updates is 4 MiB, and the stacks' own buffers
// hold a few more.
constexpr std::int64_t kHeapBound = 32 * 1024 * 1024;
constexpr const char* kRefusedLogMessage = "Worker_Connection_SendLogMessage refused";

// Every block in use on the heap, operator new's and malloc's alike.
std::int64_t HeapInUse() {
#ifdef QW_HEAP_FROM_SANITIZER
  return static_cast<std::int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  const struct mallinfo2 info = ::mallinfo2();
  return static_cast<std::int64_t>(info.uordblks + info.hblkhd);
#endif
}

// A UDP relay on loopback between one worker and its far end. After
// StopReading what the worker sends is dropped (the far end hears nothing
// more, so nothing is acknowledged); what the far end sends still passes.
class DroppingUdpRelay {
 public:
  explicit DroppingUdpRelay(std::uint16_t target) : target_(Loopback(target)) {
    front_ = BoundSocket(&port_);
    back_ = BoundSocket(nullptr);
    thread_ = std::thread([this] { Run(); });
  }
  ~DroppingUdpRelay() {
    stop_.store(true);
    thread_.join();
    ::close(front_);
    ::close(back_);
  }
  DroppingUdpRelay(const DroppingUdpRelay&) = delete;
  DroppingUdpRelay& operator=(const DroppingUdpRelay&) = delete;

  std::uint16_t port() const { return port_; }
  void SetReading(bool reading) { dropping_.store(!reading); }

 private:
  static sockaddr_in Loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }
  static int BoundSocket(std::uint16_t* port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && port != nullptr) {
      *port = ntohs(address.sin_port);
    }
    return fd;
  }

  void Run() {
    std::vector<std::uint8_t> buffer(65536);
    sockaddr_in worker{};
    bool known = false;
    while (!stop_.load()) {
      pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      if (::poll(fds, 2, 10) <= 0) continue;
      for (;;) {
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(front_, buffer.data(), buffer.size(), 0,
                                     reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0) break;
        worker = from;
        known = true;
        if (dropping_.load()) continue;
        ::sendto(back_, buffer.data(), static_cast<std::size_t>(n), 0,
                 reinterpret_cast<const sockaddr*>(&target_), sizeof target_);
      }
      for (;;) {
        const ssize_t n = ::recv(back_, buffer.data(), buffer.size(), 0);
        if (n < 0) break;
        if (!known) continue;
        ::sendto(front_, buffer.data(), static_cast<std::size_t>(n), 0,
                 reinterpret_cast<const sockaddr*>(&worker), sizeof worker);
      }
    }
  }

  const sockaddr_in target_;
  int front_ = -1;
  int back_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> dropping_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One connection with its far end.
struct Side {
  std::unique_ptr<TestRuntime> runtime;
  std::unique_ptr<TestBridge> bridge;
  std::unique_ptr<DroppingUdpRelay> relay;
  Worker_Connection* connection = nullptr;

  // Whether the far end reads what the worker sends.
  void SetReading(bool reading) {
    if (relay != nullptr) {
      relay->SetReading(reading);
    } else if (runtime != nullptr) {
      runtime->SetPaused(!reading);
    } else if (bridge != nullptr) {
      bridge->SetReading(reading);
    }
  }
};

// Which callback of A sends on B.
enum class Caller { kSerialize, kSink };

// What A's callbacks send on B, and how it went.
struct Sender {
  std::atomic<Worker_Connection*> target{nullptr};  // null: nothing is sent
  std::atomic<int> calls_left{0};
  std::atomic<int> calls{0};
  std::atomic<int> queued{0};
  std::atomic<int> refused{0};
  std::atomic<int> unexpected{0};  // results other than 0 and -1
};

void SendOnTarget(Sender& sender) {
  Worker_Connection* target = sender.target.load();
  if (target == nullptr || sender.calls_left.fetch_sub(1) <= 0) return;
  static const std::vector<std::uint8_t> payload(kLargeUpdate, 0x5a);
  const Worker_UpdateParameters no_loopback{WORKER_COMPONENT_UPDATE_LOOPBACK_NONE};
  for (int i = 0; i < kUpdatesPerCall; ++i) {
    Schema_ComponentUpdate* schema = Schema_CreateComponentUpdate();
    Schema_AddBytes(Schema_GetComponentUpdateFields(schema), 1, payload.data(),
                    static_cast<std::uint32_t>(payload.size()));
    Worker_ComponentUpdate update{nullptr, kComponent, schema, nullptr};
    const int result =
        Worker_Connection_SendComponentUpdate(target, kEntity, &update, &no_loopback);
    (result == 0 ? sender.queued : result == -1 ? sender.refused : sender.unexpected).fetch_add(1);
  }
  Worker_LogMessage message{WORKER_LOG_LEVEL_INFO, "foreign", "sent from another connection",
                            nullptr};
  Worker_Connection_SendLogMessage(target, &message);
  sender.calls.fetch_add(1);
}

void Sink(void* user_data, const Worker_LogRecord*) {
  SendOnTarget(*static_cast<Sender*>(user_data));
}

// A's updates carry a user handle only: A's writer serialises them, and
// its serialize callback sends on B. The handle stands for the user's
// object and is neither copied nor freed.
Worker_ComponentVtable SerializingVtable(Sender& sender) {
  Worker_ComponentVtable vtable{};
  vtable.user_data = &sender;
  vtable.component_update_copy = [](std::uint32_t, void*,
                                    Worker_ComponentUpdateHandle* handle) -> void* {
    return handle;
  };
  vtable.component_update_free = [](std::uint32_t, void*, Worker_ComponentUpdateHandle*) {};
  vtable.component_update_serialize = [](std::uint32_t, void* user_data,
                                         Worker_ComponentUpdateHandle*,
                                         Schema_ComponentUpdate** out) {
    *out = Schema_CreateComponentUpdate();
    SendOnTarget(*static_cast<Sender*>(user_data));
  };
  return vtable;
}

struct Case {
  const EndToEndType* type;
  Caller caller;
};

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  return std::string(info.param.type->name) +
         (info.param.caller == Caller::kSerialize ? "_SerializeCallback" : "_LogSink");
}

void PrintTo(const Case& c, std::ostream* out) { *out << CaseName({c, 0}); }

class BoundedForeignSends : public ::testing::TestWithParam<Case> {
 protected:
  void TearDown() override {
    // B's far end reads again first: a KCP connection whose peer hears
    // nothing would take seconds to give its shutdown up.
    b_.SetReading(true);
    for (Side* side : {&b_, &a_}) {
      if (side->connection != nullptr) Worker_Connection_Destroy(side->connection);
      side->connection = nullptr;
    }
  }

  void StartSide(Side& side, const std::string& worker_id,
                 Worker_ConnectionParameters parameters) {
    const EndToEndType& type = *GetParam().type;
    std::string error;
    std::uint16_t port = 0;
    TestRuntime::Worker* runtime_worker = nullptr;
    if (!type.bridge) {
      side.runtime = TestRuntime::Start(TestRuntime::Options{}, &error);
      ASSERT_NE(side.runtime, nullptr) << error;
      shunt::WorkerConfiguration configuration;
      configuration.worker_id = worker_id;
      configuration.worker_layers.push_back("physics");
      runtime_worker = &side.runtime->AddWorker("tok", configuration);
      port = type.udp ? side.runtime->udp_port() : side.runtime->port();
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
      options.worker_id = worker_id;
      options.count_only = true;
      side.bridge = TestBridge::Start(options, &error);
      ASSERT_NE(side.bridge, nullptr) << error;
      port = side.bridge->port();
    }
    if (type.udp) {
      side.relay = std::make_unique<DroppingUdpRelay>(port);
      port = side.relay->port();
    }

    parameters.network.connection_timeout_millis = 10000;
    parameters.built_in_metrics_report_period_millis = 0;
    parameters.network.connection_type = type.connection_type;
    parameters.network.modular_tcp.security_type = WORKER_NETWORK_SECURITY_TYPE_INSECURE;
    parameters.network.modular_kcp.security_type = WORKER_NETWORK_SECURITY_TYPE_INSECURE;
    parameters.network.kcp.security_type = WORKER_NETWORK_SECURITY_TYPE_INSECURE;
    parameters.network.kcp.multiplex_level = 1;
    parameters.network.kcp.enable_erasure_codec = 0;
    parameters.network.tcp.multiplex_level = 1;
    Worker_ConnectionFuture* future =
        Worker_Test_ConnectDirectAsync("127.0.0.1", port, "tok", nullptr, 0, &parameters);
    ASSERT_NE(future, nullptr);
    side.connection = Worker_ConnectionFuture_Get(future, nullptr);
    Worker_ConnectionFuture_Destroy(future);
    ASSERT_NE(side.connection, nullptr);
    ASSERT_EQ(Worker_Connection_GetConnectionStatusCode(side.connection),
              WORKER_CONNECTION_STATUS_CODE_SUCCESS)
        << Worker_Connection_GetConnectionStatusDetailString(side.connection);
    if (runtime_worker != nullptr) {
      ASSERT_TRUE(runtime_worker->WaitConnected());
    } else {
      ASSERT_TRUE(side.bridge->WaitReady());
    }
  }

  // Polls `connection` once without waiting; counts the log ops that hold
  // `text`.
  static int PollCounting(Worker_Connection* connection, const char* text) {
    int count = 0;
    Worker_OpList* ops = Worker_Connection_GetOpList(connection, 0);
    for (std::uint32_t i = 0; i < ops->op_count; ++i) {
      const Worker_Op& op = ops->ops[i];
      if (op.op_type == WORKER_OP_TYPE_LOG_MESSAGE &&
          std::string(op.op.log_message.message).find(text) != std::string::npos) {
        ++count;
      }
    }
    Worker_OpList_Destroy(ops);
    return count;
  }

  Side a_;
  Side b_;
  Sender sender_;
  Worker_ComponentVtable a_vtable_{};
  Worker_ComponentVtable b_vtable_{};  // all null: B's updates carry schema objects
};

TEST_P(BoundedForeignSends, SendsPastAFullQueueAreRefusedWhileThePeerReadsNothing) {
  const Case& c = GetParam();
  const Watchdog watchdog(CaseName({c, 0}));

  Worker_ConnectionParameters b_parameters = Worker_DefaultConnectionParameters();
  b_parameters.send_queue_capacity = kSendQueue;
  b_parameters.default_component_vtable = &b_vtable_;
  ASSERT_NO_FATAL_FAILURE(StartSide(b_, "stalled", b_parameters));

  Worker_ConnectionParameters a_parameters = Worker_DefaultConnectionParameters();
  Worker_LogsinkParameters sink{};
  if (c.caller == Caller::kSerialize) {
    a_vtable_ = SerializingVtable(sender_);
  } else {
    // Every line A logs, from Debug up, reaches the sink: A's own sends
    // trace theirs.
    sink.kind = WORKER_LOGSINK_TYPE_CALLBACK;
    sink.filter.categories = 0x3f;
    sink.filter.level = WORKER_LOG_LEVEL_DEBUG;
    sink.callback_sink.callback = &Sink;
    sink.callback_sink.user_data = &sender_;
    a_parameters.logsinks = &sink;
    a_parameters.logsink_count = 1;
    a_parameters.enable_logging_at_startup = 1;
  }
  a_parameters.default_component_vtable = &a_vtable_;
  ASSERT_NO_FATAL_FAILURE(StartSide(a_, "sending", a_parameters));

  b_.SetReading(false);
  const std::int64_t before = HeapInUse();
  std::int64_t peak = before;
  int refused_logs = 0;
  sender_.calls_left.store(kCalls);
  sender_.target.store(b_.connection);

  // A's updates drive its callbacks until they have made every call; A's
  // far end reads them. The heap's peak is taken meanwhile.
  static int token = 0;
  const Worker_UpdateParameters no_loopback{WORKER_COMPONENT_UPDATE_LOOPBACK_NONE};
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (sender_.calls.load() < kCalls && std::chrono::steady_clock::now() < end) {
    Worker_ComponentUpdate update{nullptr, kComponent,
                                  c.caller == Caller::kSink ? Schema_CreateComponentUpdate() : nullptr,
                                  c.caller == Caller::kSerialize ? &token : nullptr};
    ASSERT_EQ(Worker_Connection_SendComponentUpdate(a_.connection, kEntity, &update, &no_loopback),
              0);
    (void)PollCounting(a_.connection, kRefusedLogMessage);
    refused_logs += PollCounting(b_.connection, kRefusedLogMessage);
    peak = std::max(peak, HeapInUse());
    std::this_thread::sleep_for(milliseconds(1));
  }
  ASSERT_EQ(sender_.calls.load(), kCalls) << "A's callbacks did not make every call";
  peak = std::max(peak, HeapInUse());
  refused_logs += PollCounting(b_.connection, kRefusedLogMessage);

  const std::int64_t growth = peak - before;
  RecordProperty("heap_growth_bytes", std::to_string(growth));
  RecordProperty("updates_queued", sender_.queued.load());
  RecordProperty("updates_refused", sender_.refused.load());
  RecordProperty("refused_log_ops", refused_logs);
  EXPECT_LT(growth, kHeapBound) << "the heap grew by " << growth / (1024 * 1024) << " MiB ("
                                << sender_.queued.load() << " of "
                                << kCalls * kUpdatesPerCall << " large updates queued on B)";
  EXPECT_GT(sender_.refused.load(), 0) << "no update on B was refused";
  EXPECT_GT(refused_logs, 0) << "no error log op in B's op lists names a refused log message";
  EXPECT_EQ(sender_.unexpected.load(), 0);
  // The peer stalled, it did not go: B is still up.
  EXPECT_EQ(Worker_Connection_GetConnectionStatusCode(b_.connection),
            WORKER_CONNECTION_STATUS_CODE_SUCCESS)
      << Worker_Connection_GetConnectionStatusDetailString(b_.connection);
}

std::vector<Case> AllCases() {
  std::vector<Case> cases;
  for (const EndToEndType& type : kEndToEndTypes) {
    for (Caller caller : {Caller::kSerialize, Caller::kSink}) cases.push_back({&type, caller});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryConnectionType, BoundedForeignSends, ::testing::ValuesIn(AllCases()),
                         CaseName);

}  // namespace
}  // namespace quendalith::testing
