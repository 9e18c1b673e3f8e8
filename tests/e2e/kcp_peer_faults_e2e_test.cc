// The KCP connection types through the C API when the far end misbehaves or
// leaves: the legacy "Kcp" type against the test bridge (directly, or
// through a relay on 127.0.0.1 that can go quiet or vanish), and both KCP
// types left at DTLS against a far end without it, or with a security type
// other than the far end's, or with nothing at the port.
//
// The Destroy cases bound Destroy's duration, as a regression guard only:
// the close budget is 30 s, and each bound is far below it while leaving a
// loaded machine room.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundations/testing/counting_allocator.h"
#include "quendalith/c_schema.h"
#include "quendalith/c_worker.h"
#include "tests/runtime/test_bridge.h"
#include "tests/runtime/test_certificate.h"
#include "tests/runtime/test_runtime.h"
#include "tests/runtime/wire_message.h"
#include "tests/support/worker_end_to_end.h"

namespace quendalith::testing {
namespace {

using namespace worker::c;  // NOLINT: the C API under test
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr auto kDestroyBound = std::chrono::seconds(5);

// The allocator every case runs on, installed before anything of the
// library runs: threads of earlier cases may still be ending when a case
// arms a failure, and the record must not be swapped under them. Never
// destroyed, for the same reason.
testing_support::CountingAllocator& Allocations() {
  static testing_support::CountingAllocator* const allocator =
      new testing_support::CountingAllocator();
  return *allocator;
}
[[maybe_unused]] const bool kAllocatorInstalled = (Allocations(), true);

// A UDP relay on 127.0.0.1 between one worker and the bridge. Quiet: it
// drops everything both ways, its sockets stay open. Vanish: it closes the
// socket the worker sends to, so the system answers the worker's next
// datagram with "port unreachable", as for a bridge process that ended.
// Refuse, then Answer: the same for a while, then the socket is bound to
// its port again and relaying goes on with the same bridge session.
class SwitchRelay {
 public:
  explicit SwitchRelay(std::uint16_t bridge_port) {
    front_ = BoundLoopbackSocket(&port_);
    up_ = BoundLoopbackSocket(nullptr);
    bridge_ = Loopback(bridge_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~SwitchRelay() { Vanish(); }
  SwitchRelay(const SwitchRelay&) = delete;
  SwitchRelay& operator=(const SwitchRelay&) = delete;

  std::uint16_t port() const { return port_; }
  void GoQuiet() { quiet_ = true; }
  // Both return once the relay's thread has made the change; false when it
  // did not within 10 s (or could not bind the port again).
  bool Refuse() { return Switch(true); }
  bool Answer() { return Switch(false); }
  void Vanish() {
    if (!thread_.joinable()) return;
    stop_ = true;
    thread_.join();
    if (front_ >= 0) ::close(front_);
    ::close(up_);
  }

 private:
  static sockaddr_in Loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  // Bound to `*port` (0: any, then set to the one bound); -1 when the
  // bind fails.
  static int BoundLoopbackSocket(std::uint16_t* port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a = Loopback(port != nullptr ? *port : 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    socklen_t length = sizeof a;
    (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    if (port != nullptr) *port = ntohs(a.sin_port);
    return fd;
  }

  bool Switch(bool refusing) {
    refusing_ = refusing;
    const auto deadline = steady_clock::now() + std::chrono::seconds(10);
    while (steady_clock::now() < deadline) {
      if (refused_ == refusing) return true;
      std::this_thread::sleep_for(milliseconds(1));
    }
    return false;
  }

  void Run() {
    std::vector<std::uint8_t> buffer(65536);
    sockaddr_in worker{};
    bool have_worker = false;
    while (!stop_) {
      if (refusing_ != refused_) {
        if (refusing_) {
          ::close(front_);
          front_ = -1;
          refused_ = true;
        } else {
          std::uint16_t port = port_;
          front_ = BoundLoopbackSocket(&port);
          if (front_ >= 0) refused_ = false;
        }
      }
      pollfd fds[] = {{front_, POLLIN, 0}, {up_, POLLIN, 0}};
      (void)::poll(fds, 2, 5);
      for (; front_ >= 0;) {
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(front_, buffer.data(), buffer.size(), 0,
                                     reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0) break;
        worker = from;
        have_worker = true;
        if (quiet_) continue;
        (void)::sendto(up_, buffer.data(), static_cast<std::size_t>(n), 0,
                       reinterpret_cast<const sockaddr*>(&bridge_), sizeof bridge_);
      }
      for (;;) {
        const ssize_t n = ::recv(up_, buffer.data(), buffer.size(), 0);
        if (n < 0) break;
        if (quiet_ || !have_worker || front_ < 0) continue;
        (void)::sendto(front_, buffer.data(), static_cast<std::size_t>(n), 0,
                       reinterpret_cast<const sockaddr*>(&worker), sizeof worker);
      }
    }
  }

  int front_ = -1;
  int up_ = -1;
  std::uint16_t port_ = 0;
  sockaddr_in bridge_{};
  std::atomic<bool> quiet_{false};
  std::atomic<bool> refusing_{false};  // asked for
  std::atomic<bool> refused_{false};   // done: the port is closed
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Log lines of the worker's callback sink.
struct LogLines {
  static void Record(void* user, const Worker_LogRecord* record) {
    auto* self = static_cast<LogLines*>(user);
    std::lock_guard lock(self->mutex);
    self->lines.emplace_back(record->content);
  }
  std::size_t Containing(const std::string& text) {
    std::lock_guard lock(mutex);
    std::size_t count = 0;
    for (const auto& line : lines) count += line.find(text) != std::string::npos ? 1 : 0;
    return count;
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

class KcpPeerFaults : public WorkerEndToEnd {
 protected:
  void TearDown() override {
    WorkerEndToEnd::TearDown();
    // The worker is gone: the bridge's own close need not wait for it.
    if (bridge_) bridge_->session().LimitShutdown(Timeout(0));
    bridge_.reset();
    relay_.reset();
  }

  static TestBridge::Options InsecureKcpBridge() {
    TestBridge::Options options;
    shunt::LegacyKcpSettings kcp;
    kcp.multiplex_level = 1;
    kcp.security_type = 0;
    // The bridge pings only when asked to: its pings would make the worker
    // allocate answers while a case arms a refused allocation.
    kcp.heartbeat_interval_ms = 600000;
    options.kcp = kcp;
    return options;
  }

  Worker_ConnectionParameters KcpParameters() {
    Worker_ConnectionParameters parameters = BaseParameters();
    parameters.network.connection_type = WORKER_NETWORK_CONNECTION_TYPE_KCP;
    parameters.network.kcp.multiplex_level = 1;
    parameters.network.kcp.security_type = WORKER_NETWORK_SECURITY_TYPE_INSECURE;
    parameters.network.kcp.enable_erasure_codec = 0;
    return parameters;
  }

  // A worker on "Kcp" connected to a fresh bridge, through a relay when asked.
  void ConnectWorker(const Worker_ConnectionParameters& parameters, bool through_relay) {
    std::string error;
    bridge_ = TestBridge::Start(InsecureKcpBridge(), &error);
    ASSERT_NE(bridge_, nullptr) << error;
    peer_ = Peer::Of(*bridge_);
    std::uint16_t port = bridge_->port();
    if (through_relay) {
      relay_ = std::make_unique<SwitchRelay>(port);
      port = relay_->port();
    }
    ASSERT_NO_FATAL_FAILURE(Connect(port, "tok", {}, parameters));
    ASSERT_NO_FATAL_FAILURE(AssertConnected());
    ASSERT_TRUE(bridge_->WaitReady(milliseconds(10000)));
  }

  // Polls op lists until a metrics op reports `key` at `value`; false when
  // none did within 20 s.
  bool WaitForGauge(const std::string& key, double value) {
    const auto deadline = steady_clock::now() + std::chrono::seconds(20);
    while (steady_clock::now() < deadline) {
      Worker_OpList* ops = Worker_Connection_GetOpList(connection_, 10);
      if (ops == nullptr) return false;
      bool seen = false;
      for (std::uint32_t i = 0; i < ops->op_count; ++i) {
        if (ops->ops[i].op_type != WORKER_OP_TYPE_METRICS) continue;
        const Worker_Metrics& metrics = ops->ops[i].op.metrics.metrics;
        for (std::uint32_t g = 0; g < metrics.gauge_metric_count; ++g) {
          if (metrics.gauge_metrics[g].key == key) seen = metrics.gauge_metrics[g].value == value;
        }
      }
      Worker_OpList_Destroy(ops);
      if (seen) return true;
    }
    return false;
  }

  // Waits until every update sent is with the transport. The send queue's
  // gauge counts what the writer thread has not taken yet; the batch it
  // took last may still be on its way to the transport when the gauge
  // reads 0 (with the writer slowed down, a tail of a few updates was),
  // so it is read again after a moment's grace.
  bool WaitForTransportToHoldEverything() {
    if (!WaitForGauge("connection_send_queue_size", 0)) return false;
    std::this_thread::sleep_for(milliseconds(200));
    return WaitForGauge("connection_send_queue_size", 0);
  }

  // How long Worker_Connection_Destroy took.
  steady_clock::duration TimedDestroy() {
    const auto start = steady_clock::now();
    Worker_Connection_Destroy(connection_);
    connection_ = nullptr;
    return steady_clock::now() - start;
  }

  std::unique_ptr<TestBridge> bridge_;
  std::unique_ptr<SwitchRelay> relay_;
};

// The bridge's port closed (its process ended): the worker's close used to
// wait out the whole 30 s budget for acknowledgements that cannot come.
TEST_F(KcpPeerFaults, DestroyEndsAtOnceWhenTheBridgePortIsClosed) {
  ConnectWorker(KcpParameters(), true);
  relay_->Vanish();
  EXPECT_LT(TimedDestroy(), kDestroyBound);
}

// A bridge that went silent (its socket open, nothing answered) for the
// heartbeat time-out: the close used to wait out its budget regardless.
TEST_F(KcpPeerFaults, DestroyEndsOnceASilentBridgeTimesOut) {
  Worker_ConnectionParameters parameters = KcpParameters();
  // Short enough to keep the case quick, long enough that a loaded machine
  // does not time the live connection out before it goes quiet.
  parameters.network.kcp.heartbeat.interval_millis = 150;
  parameters.network.kcp.heartbeat.timeout_millis = 1500;
  ConnectWorker(parameters, true);
  relay_->GoQuiet();
  EXPECT_LT(TimedDestroy(), kDestroyBound);
}

// The same with the default heartbeat (60 s time-out): the close used to
// wait out its whole 30 s budget. It now ends once the bridge has not
// answered it for a second or so.
TEST_F(KcpPeerFaults, DestroyEndsSoonWhenTheBridgeGoesSilentUnderTheDefaultHeartbeat) {
  ConnectWorker(KcpParameters(), true);
  relay_->GoQuiet();
  EXPECT_LT(TimedDestroy(), std::chrono::seconds(10));
}

// No memory for the close message ("CF", two bytes): the bridge is never
// told, so waiting for its answer used to run out the whole budget.
TEST_F(KcpPeerFaults, DestroyEndsAtOnceWithoutMemoryForTheCloseMessage) {
  ConnectWorker(KcpParameters(), false);
  const std::int64_t failures = Allocations().failures();
  Allocations().FailNextAllocationOf(2);
  EXPECT_LT(TimedDestroy(), kDestroyBound);
  EXPECT_EQ(Allocations().failures(), failures + 1);
}

// A live bridge that acknowledges: the close stays graceful, and every
// message sent before Destroy reaches the bridge, in order.
TEST_F(KcpPeerFaults, DestroyDeliversEverythingToALiveBridge) {
  Worker_ConnectionParameters parameters = KcpParameters();
  parameters.enable_dynamic_components = 1;
  parameters.built_in_metrics_report_period_millis = 10;
  ConnectWorker(parameters, false);
  SendEnvelope(2, WireMessage().Varint(1, kEntity));  // the entity the updates are about
  ASSERT_TRUE(WaitForOp(WORKER_OP_TYPE_ADD_ENTITY));
  constexpr int kUpdates = 200;
  const std::string padding(300, '.');
  for (int i = 0; i < kUpdates; ++i) {
    ASSERT_NO_FATAL_FAILURE(SendBytesUpdate("u-" + std::to_string(i) + padding));
  }
  // Destroy does not wait for the connection's own send queue: it starts
  // once every update is with the transport, whose close is under test.
  ASSERT_TRUE(WaitForTransportToHoldEverything());
  EXPECT_LT(TimedDestroy(), kDestroyBound);
  std::vector<std::string> received;
  while (received.size() < static_cast<std::size_t>(kUpdates)) {
    auto message = bridge_->WaitForMessage(milliseconds(10000));
    if (!message) break;
    if (auto value = UpdateValue(*message)) received.push_back(*value);
  }
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kUpdates));
  for (int i = 0; i < kUpdates; ++i) EXPECT_EQ(received[i], "u-" + std::to_string(i) + padding);
  EXPECT_TRUE(bridge_->WaitForEnd(milliseconds(10000)));
}

// The bridge's port refused the worker's datagrams for a while ("port
// unreachable"), then the bridge answered again: Destroy closes gracefully,
// delivering everything, instead of taking the old refusal for a bridge
// that is gone.
TEST_F(KcpPeerFaults, DestroyClosesGracefullyOnceARefusingBridgeAnswersAgain) {
  Worker_ConnectionParameters parameters = KcpParameters();
  parameters.enable_dynamic_components = 1;
  parameters.built_in_metrics_report_period_millis = 10;
  ConnectWorker(parameters, true);
  SendEnvelope(2, WireMessage().Varint(1, kEntity));
  ASSERT_TRUE(WaitForOp(WORKER_OP_TYPE_ADD_ENTITY));
  ASSERT_TRUE(relay_->Refuse());
  // Sent, and retransmitted, into the closed port: each try is refused.
  ASSERT_NO_FATAL_FAILURE(SendBytesUpdate("refused"));
  std::this_thread::sleep_for(milliseconds(300));
  ASSERT_TRUE(relay_->Answer());
  // The bridge answers again: the refused update reaches it.
  std::optional<std::string> first;
  for (int i = 0; i < 100 && !first; ++i) {
    auto message = bridge_->WaitForMessage(milliseconds(10000));
    if (!message) break;
    first = UpdateValue(*message);
  }
  ASSERT_EQ(first, "refused");
  constexpr int kUpdates = 50;
  for (int i = 0; i < kUpdates; ++i) {
    ASSERT_NO_FATAL_FAILURE(SendBytesUpdate("u-" + std::to_string(i)));
  }
  ASSERT_TRUE(WaitForTransportToHoldEverything());
  EXPECT_LT(TimedDestroy(), kDestroyBound);
  std::vector<std::string> received;
  while (received.size() < static_cast<std::size_t>(kUpdates)) {
    auto message = bridge_->WaitForMessage(milliseconds(10000));
    if (!message) break;
    if (auto value = UpdateValue(*message)) received.push_back(*value);
  }
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kUpdates));
  for (int i = 0; i < kUpdates; ++i) EXPECT_EQ(received[i], "u-" + std::to_string(i));
  EXPECT_TRUE(bridge_->WaitForEnd(milliseconds(10000)));
}

// Junk datagrams at a live session are dropped and counted in the metric
// "kcp_invalid_datagrams"; the log gets a bounded number of lines (it used
// to get one Error line per datagram).
TEST_F(KcpPeerFaults, JunkDatagramsAreCountedAndLoggedRateLimited) {
  LogLines log;
  Worker_LogsinkParameters sink{};
  sink.kind = WORKER_LOGSINK_TYPE_CALLBACK;
  sink.filter.categories = 0xff;
  sink.filter.level = WORKER_LOG_LEVEL_WARN;
  sink.callback_sink.callback = &LogLines::Record;
  sink.callback_sink.user_data = &log;
  Worker_ConnectionParameters parameters = KcpParameters();
  parameters.logsink_count = 1;
  parameters.logsinks = &sink;
  parameters.enable_logging_at_startup = 1;
  parameters.built_in_metrics_report_period_millis = 50;
  ConnectWorker(parameters, false);

  // In batches the worker's receive buffer holds, each counted before the
  // next leaves, so that none is lost however loaded the machine.
  constexpr int kBatches = 20;
  constexpr int kBatch = 100;
  const Bytes bad_stream = {0xFF, 0xFF, 0xFF, 0x7F, 1, 2, 3};  // no such stream
  const Bytes too_short = {0xFF, 0xFF};                          // no stream index at all
  for (int batch = 1; batch <= kBatches; ++batch) {
    for (int i = 0; i < kBatch; ++i) {
      ASSERT_TRUE(bridge_->SendRawKcpDatagram(i % 2 == 0 ? bad_stream : too_short));
    }
    ASSERT_TRUE(WaitForGauge("kcp_invalid_datagrams", batch * kBatch)) << "batch " << batch;
  }
  const std::size_t lines = log.Containing("invalid KCP packet");
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 25u);
  EXPECT_EQ(Worker_Connection_IsConnected(connection_), 1);
  DestroyConnection();  // before the sink's target goes
}

// A worker left at DTLS, the default, against a far end without it: the
// status says what to change, for both KCP types.
TEST_F(KcpPeerFaults, DtlsWithoutACertificateHintsAtTheInsecureType) {
  const std::string hint =
      "failed to read X509 certificate (the connection's security_type is TLS, the default, which "
      "runs DTLS over UDP: set it to WORKER_NETWORK_SECURITY_TYPE_INSECURE for a peer without "
      "DTLS, or give the peer's certificate)";
  {
    SCOPED_TRACE("Kcp");
    std::string error;
    bridge_ = TestBridge::Start(InsecureKcpBridge(), &error);
    ASSERT_NE(bridge_, nullptr) << error;
    Worker_ConnectionParameters parameters = BaseParameters();
    parameters.network.connection_type = WORKER_NETWORK_CONNECTION_TYPE_KCP;
    parameters.network.connection_timeout_millis = 3000;
    ASSERT_NO_FATAL_FAILURE(Connect(bridge_->port(), "tok", {}, parameters));
    EXPECT_EQ(Worker_Connection_GetConnectionStatusCode(connection_),
              WORKER_CONNECTION_STATUS_CODE_INTERNAL_ERROR);
    const std::string detail = Worker_Connection_GetConnectionStatusDetailString(connection_);
    EXPECT_NE(detail.find(hint), std::string::npos) << detail;
    DestroyConnection();
  }
  {
    SCOPED_TRACE("ModularKcp");
    auto runtime = TestRuntime::Start(TestRuntime::Options{});
    ASSERT_NE(runtime, nullptr);
    Worker_ConnectionParameters parameters = BaseParameters();
    parameters.network.connection_type = WORKER_NETWORK_CONNECTION_TYPE_MODULAR_KCP;
    parameters.network.connection_timeout_millis = 3000;
    ASSERT_NO_FATAL_FAILURE(Connect(runtime->udp_port(), "tok", {}, parameters));
    EXPECT_EQ(Worker_Connection_GetConnectionStatusCode(connection_),
              WORKER_CONNECTION_STATUS_CODE_INTERNAL_ERROR);
    const std::string detail = Worker_Connection_GetConnectionStatusDetailString(connection_);
    EXPECT_NE(detail.find(hint), std::string::npos) << detail;
    DestroyConnection();
  }
}

// A UDP port of 127.0.0.1 that nothing listens at (it was bound, then
// closed); 0 when none could be bound.
std::uint16_t ClosedUdpPort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0;
  ::close(fd);
  return bound ? ntohs(a.sin_port) : 0;
}

// A connect that times out says what the worker saw. A worker whose
// security type differs from the peer's (DTLS against an insecure peer, or
// the reverse) hears nothing it can read: the text says what to check. (An
// insecure worker against the test runtime with a certificate connects:
// that runtime also takes insecure sessions.) With nothing at the port the
// system answers each datagram with "port unreachable", and the text says
// that instead, for both KCP types and both security types. Status 5 each.
TEST_F(KcpPeerFaults, ConnectTimeOutSaysWhatWasSeen) {
  const std::string hint =
      "; check that the worker's security type (DTLS or insecure) matches the peer's";
  const std::string unreachable = "; the peer's port was unreachable (nothing listens there)";
  TestCertificate certificate;
  ASSERT_TRUE(certificate.ok) << "openssl could not make a certificate";
  enum class Peer { kNone, kInsecure, kDtls };
  struct Case {
    const char* name;
    std::uint8_t connection_type;
    std::uint8_t worker_security;
    Peer peer;
  };
  constexpr std::uint8_t kKcp = WORKER_NETWORK_CONNECTION_TYPE_KCP;
  constexpr std::uint8_t kModularKcp = WORKER_NETWORK_CONNECTION_TYPE_MODULAR_KCP;
  constexpr std::uint8_t kDtls = WORKER_NETWORK_SECURITY_TYPE_TLS;
  constexpr std::uint8_t kInsecure = WORKER_NETWORK_SECURITY_TYPE_INSECURE;
  const Case cases[] = {
      {"Kcp, DTLS worker, insecure bridge", kKcp, kDtls, Peer::kInsecure},
      {"Kcp, insecure worker, DTLS bridge", kKcp, kInsecure, Peer::kDtls},
      {"ModularKcp, DTLS worker, insecure runtime", kModularKcp, kDtls, Peer::kInsecure},
      {"Kcp, insecure worker, nothing at the port", kKcp, kInsecure, Peer::kNone},
      {"Kcp, DTLS worker, nothing at the port", kKcp, kDtls, Peer::kNone},
      {"ModularKcp, insecure worker, nothing at the port", kModularKcp, kInsecure, Peer::kNone},
      {"ModularKcp, DTLS worker, nothing at the port", kModularKcp, kDtls, Peer::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool dtls_worker = c.worker_security == kDtls;
    Worker_ConnectionParameters parameters = BaseParameters();
    parameters.network.connection_type = c.connection_type;
    parameters.network.connection_timeout_millis = 2000;
    parameters.network.kcp.multiplex_level = 1;
    parameters.network.kcp.security_type = c.worker_security;
    parameters.network.modular_kcp.security_type = c.worker_security;
    std::unique_ptr<TestRuntime> runtime;
    std::uint16_t port = 0;
    if (c.peer == Peer::kNone) {
      port = ClosedUdpPort();
    } else if (c.connection_type == kKcp) {
      TestBridge::Options options = InsecureKcpBridge();
      if (c.peer == Peer::kDtls) {
        options.kcp->security_type = 1;
        options.certificate = certificate.certificate;
        options.private_key = certificate.key;
      }
      std::string error;
      bridge_ = TestBridge::Start(options, &error);
      ASSERT_NE(bridge_, nullptr) << error;
      port = bridge_->port();
    } else {
      runtime = TestRuntime::Start(TestRuntime::Options{});
      ASSERT_NE(runtime, nullptr);
      port = runtime->udp_port();
    }
    ASSERT_NE(port, 0);
    ASSERT_NO_FATAL_FAILURE(Connect(port, "tok", dtls_worker ? certificate.certificate : "",
                                    parameters));
    EXPECT_EQ(Worker_Connection_GetConnectionStatusCode(connection_),
              WORKER_CONNECTION_STATUS_CODE_TIMEOUT);
    const std::string detail = Worker_Connection_GetConnectionStatusDetailString(connection_);
    const std::string& ending = c.peer == Peer::kNone ? unreachable : hint;
    const std::string& not_said = c.peer == Peer::kNone ? hint : unreachable;
    EXPECT_EQ(detail.rfind("Connection failed: ", 0), 0u) << detail;
    EXPECT_TRUE(detail.size() > ending.size() &&
                detail.compare(detail.size() - ending.size(), ending.size(), ending) == 0)
        << detail;
    EXPECT_EQ(detail.find(not_said), std::string::npos) << detail;
    DestroyConnection();
    if (bridge_) bridge_->session().LimitShutdown(Timeout(0));
    bridge_.reset();
  }
}

}  // namespace
}  // namespace quendalith::testing
