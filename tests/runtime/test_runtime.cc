#include "tests/runtime/test_runtime.h"

#include "foundations/logger.h"
#include "foundations/monotonic_micros.h"
#include "foundations/resolve_address.h"
#include "shunt/protocol_factory/protocol_factory.h"
#include "shunt/runtime/testing/protocol_limits.h"
#include "foundations/udp_socket.h"
#include "shunt/datagram/session_manager.h"
#include "shunt/datagram/shard_coordinator.h"
#include "shunt/runtime/datagram_connector.h"
#include "shunt/runtime/socket_driver.h"
#include "shunt/runtime/udp_datagram_layer.h"
#include "shunt/runtime/tcp_connector.h"
#include "shunt/tcp/tcp_server.h"

namespace quendalith::testing {

using shunt::ErrorCode;
using shunt::connection::ConnectionManager;
using shunt::connection::TcpConnection;
using shunt::connection::TcpServer;
using shunt::connection::TcpShard;

namespace {

constexpr std::uint64_t kMaxMessageSize = 1 << 24;
constexpr std::uint32_t kUdpSocketBufferBytes = 4 << 20;
// The longest the UDP thread sleeps, so that stopping and pausing are seen soon.
constexpr std::int64_t kUdpLongestWaitUs = 10000;

// Takes every TCP connection and never answers: a stalled negotiation.
class SilentReceiver final : public TcpShard::Callbacks {
 public:
  void OnConnectionSuccess(TcpConnection*) override {}
  void OnConnectionFailure(TcpConnection*, const ErrorT<ErrorCode>&) override {}
  void OnReceive(TcpConnection*, std::span<const std::uint8_t>, std::uint64_t) override {}
  void OnDisconnect(TcpConnection*, const ErrorT<ErrorCode>&) override {}
  void OnTick() override {}
};

}  // namespace

struct TestRuntime::Parts {
  explicit Parts(const shunt::ProtocolLimits& limits)
      : logger(std::make_shared<logging::Logger>(logging::LogsinkConfigs{})),
        reconciliator(limits),
        coordinator(metrics, global_state),
        shard(*logger, metrics, kMaxMessageSize),
        manager(factory, &reconciliator, coordinator,
                shunt::connection::TcpConnector::Create(shard), *logger, metrics) {}

  std::shared_ptr<logging::Logger> logger;
  InternalMetrics metrics;
  shunt::connection::GlobalProtocolState global_state;
  shunt::protocol::ProtocolFactoryImpl factory;
  shunt::connection::ProtocolReconciliator reconciliator;
  ConnectionManager::ShardCoordinator coordinator;
  TcpShard shard;
  ConnectionManager manager;
  SilentReceiver silent;
  qsl::unique_ptr<TcpServer> server;
  // UDP side: one session manager on its own socket, its connection
  // manager sharing the announcements.
  qsl::unique_ptr<shunt::datagram::UdpDatagramLayer> udp_layer;
  qsl::unique_ptr<shunt::datagram::ShardCoordinator> udp_coordinator;
  qsl::unique_ptr<shunt::datagram::SessionManager> sessions;
  qsl::unique_ptr<ConnectionManager> udp_manager;
  qsl::unique_ptr<shunt::datagram::SocketDriver> udp_driver;
};

namespace {

// Binds a UDP socket on 127.0.0.1 and builds the session manager's server
// role over it (DTLS with the runtime's certificate when it has one).
std::string StartUdp(TestRuntime::Parts& parts, const TestRuntime::Options& options,
                     const shunt::netcore::Address& bind) {
  auto socket = shunt::netcore::UdpSocket::Create(bind.family());
  if (!socket) return std::string(socket.message());
  // Room for a worker's whole burst: the default buffer holds under a
  // hundred loopback datagrams and the rest would wait for a resend.
  (void)socket->SetRecvBufferSize(kUdpSocketBufferBytes);
  (void)socket->SetSendBufferSize(kUdpSocketBufferBytes);
  if (auto r = socket->Bind(bind); !r) return std::string(r.message());
  auto layer = shunt::datagram::UdpDatagramLayer::Create(std::move(*socket), false);
  if (!layer) return std::string(layer.message());
  parts.udp_layer = qsl::make_unique<shunt::datagram::UdpDatagramLayer>(std::move(*layer));
  parts.udp_coordinator =
      qsl::make_unique<shunt::datagram::ShardCoordinator>(*parts.udp_layer, *parts.logger, parts.metrics);
  shunt::datagram::SessionManager::Parameters parameters;
  if (!options.certificate.empty()) {
    parameters.certificate = qsl::string(options.certificate);
    parameters.private_key = qsl::string(options.private_key);
  }
  parts.sessions = qsl::make_unique<shunt::datagram::SessionManager>(
      parameters, *parts.udp_coordinator, *parts.udp_layer, *parts.logger, parts.metrics);
  parts.udp_manager = qsl::make_unique<ConnectionManager>(
      parts.factory, &parts.reconciliator, parts.coordinator,
      shunt::connection::DatagramConnector::Create(*parts.sessions), *parts.logger, parts.metrics);
  parts.udp_manager->AllowNewIncomingConnections(true, 30000);
  parts.udp_driver =
      qsl::make_unique<shunt::datagram::SocketDriver>(*parts.udp_layer, *parts.sessions, parts.metrics);
  return {};
}

}  // namespace

shunt::ProtocolLimits TestRuntime::TestLimits() {
  return shunt::connection::testing::TestProtocolLimits(kMaxMessageSize);
}

std::unique_ptr<TestRuntime> TestRuntime::Start(const Options& options, std::string* error) {
  auto parts = std::make_unique<Parts>(options.limits.value_or(TestLimits()));
  parts->manager.AllowNewIncomingConnections(true, 30000);
  if (options.stall_negotiation) parts->shard.SetCallbacks(parts->silent);
  auto bind = shunt::ResolveAddress("127.0.0.1", 0, 0);
  TcpServer::ServerParameters server_parameters;
  server_parameters.certificate = qsl::string(options.certificate);
  server_parameters.private_key = qsl::string(options.private_key);
  auto server = bind ? TcpServer::Create(server_parameters, *bind, {&parts->shard}, *parts->logger,
                                         parts->metrics, kMaxMessageSize)
                     : Result<qsl::unique_ptr<TcpServer>, ErrorCode>(bind.error());
  if (!server) {
    if (error != nullptr) *error = std::string(server.message());
    return nullptr;
  }
  parts->server = std::move(server.value());
  auto local = parts->server->local_address();
  if (!local) {
    if (error != nullptr) *error = std::string(local.message());
    return nullptr;
  }
  if (std::string failed = StartUdp(*parts, options, *bind); !failed.empty()) {
    if (error != nullptr) *error = failed;
    return nullptr;
  }
  auto udp_local = parts->udp_layer->local_address();
  std::unique_ptr<TestRuntime> runtime(new TestRuntime(std::move(parts)));
  runtime->port_ = local->port();
  if (udp_local) runtime->udp_port_ = udp_local->port();
  runtime->thread_ = std::thread([r = runtime.get()] { r->Run(); });
  runtime->udp_thread_ = std::thread([r = runtime.get()] { r->RunUdp(); });
  return runtime;
}

TestRuntime::TestRuntime(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

TestRuntime::~TestRuntime() {
  running_.store(false);
  if (thread_.joinable()) thread_.join();
  if (udp_thread_.joinable()) udp_thread_.join();
}

void TestRuntime::Run() {
  while (running_.load()) {
    if (paused_.load()) {
      std::this_thread::sleep_for(milliseconds(1));
      continue;
    }
    // One non-blocking pass for the listener and handshakes: a blocking
    // one would leave the connected workers' sockets unread meanwhile.
    parts_->server->Process(0, 0);
    parts_->shard.Tick();
    ServeShard(1000);
  }
}

// Polls the workers' sockets for `budget_us`. After a pass that read a
// batch's worth the shard polls without sleeping for a while, so that on
// loopback a worker's next write does not also pay this thread's wake-up
// (a remote runtime's wake-ups cost the worker nothing). It spins rather
// than yields: on a core that other threads keep busy a yield would hand
// the core over for their whole time slice.
void TestRuntime::ServeShard(std::int64_t budget_us) {
  using quendalith::MonotonicMicros;
  const std::int64_t end = MonotonicMicros() + budget_us;
  for (std::int64_t now = MonotonicMicros(); now < end; now = MonotonicMicros()) {
    const std::int64_t wait_us = now < awake_until_us_ ? 0 : end - now;
    parts_->shard.ProcessOnce(static_cast<std::uint64_t>(wait_us));
    if (parts_->shard.read_last_pass() >= kAwakeAfterReadBytes) {
      awake_until_us_ = MonotonicMicros() + kAwakeAfterTrafficUs;
    }
  }
}

// The UDP shard has a thread of its own and sleeps as the client runtime's
// does: until a datagram, a wake-up or the next deadline of its sessions
// and connections (ticking at least every 1 ms while datagrams arrive).
void TestRuntime::RunUdp() {
  while (running_.load()) {
    if (paused_.load()) {
      std::this_thread::sleep_for(milliseconds(1));
      continue;
    }
    parts_->udp_driver->WaitingPass(1, kUdpLongestWaitUs);
  }
}

TestRuntime::Worker& TestRuntime::AddWorker(const std::string& token,
                                            const shunt::WorkerConfiguration& configuration,
                                            milliseconds timeout) {
  auto worker = std::make_unique<Worker>();
  auto handle = parts_->coordinator.AnnounceServerConnection(
      qsl::string(token), configuration, {}, *worker, parts_->logger,
      std::make_shared<InternalMetrics>(), static_cast<std::uint64_t>(timeout.count()));
  {
    std::lock_guard<std::mutex> lock(worker->mutex_);
    if (handle) worker->handle_ = std::move(handle.value());
  }
  std::lock_guard<std::mutex> lock(workers_mutex_);
  workers_.push_back(std::move(worker));
  return *workers_.back();
}

// --- Worker

// The handle is set before the worker is returned and never changes; the
// calls below take no lock of ours, since a blocking send waits for the
// runtime thread, which takes it to report data.
void TestRuntime::Worker::Send(std::span<const std::uint8_t> message, bool flush) {
  handle_.SendRaw(message, 0, true);
  if (flush) handle_.Flush();
}

void TestRuntime::Worker::Shutdown(const std::string& text) {
  handle_.RequestShutdown({ErrorCode::LOCAL_SHUTDOWN, qsl::string(text)});
}

void TestRuntime::Worker::Abort() {
  handle_.AbortTransport();
}

std::optional<Bytes> TestRuntime::Worker::WaitForMessage(milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!cv_.wait_for(lock, timeout, [this] { return !received_.empty(); })) return std::nullopt;
  Bytes message = std::move(received_.front());
  received_.pop_front();
  return message;
}

bool TestRuntime::Worker::WaitConnected(milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, timeout, [this] { return connected_; });
}

std::optional<TestRuntime::End> TestRuntime::Worker::WaitForEnd(milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!cv_.wait_for(lock, timeout, [this] { return end_.has_value(); })) return std::nullopt;
  return end_;
}

void TestRuntime::Worker::OnConnectionSuccess(const shunt::WorkerConfiguration&, std::uint64_t) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connected_ = true;
  }
  cv_.notify_all();
}

void TestRuntime::Worker::OnConnectionFailure(const ErrorT<ErrorCode>& error) { Ended(true, error); }

void TestRuntime::Worker::OnDisconnect(const ErrorT<ErrorCode>& error) { Ended(false, error); }

void TestRuntime::Worker::Ended(bool before_connecting, const ErrorT<ErrorCode>& error) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    end_ = End{before_connecting, error.code, std::string(error.message)};
  }
  cv_.notify_all();
}

void TestRuntime::Worker::SetResponder(Responder responder) {
  std::lock_guard<std::mutex> lock(mutex_);
  responder_ = std::move(responder);
}

void TestRuntime::Worker::Take(std::span<const std::uint8_t> message,
                               std::vector<Bytes>& replies) {
  replies.clear();
  if (responder_ && responder_(message, replies)) {
    for (const Bytes& reply : replies) handle_.SendRaw(reply, 0, false);
    if (!replies.empty()) handle_.Flush();
    return;
  }
  received_.emplace_back(message.begin(), message.end());
}

void TestRuntime::Worker::OnDataReady() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Taken in runs, as views where the protocol keeps them: a message the
    // responder consumes is neither copied nor given a block of its own.
    constexpr std::size_t kRun = 256;
    std::vector<Bytes> replies;
    qsl::vector<std::span<const std::uint8_t>> views;
    bool views_kept = true;
    while (views_kept) {
      views.clear();
      views_kept = handle_.ReceiveRawViews(views, kRun);
      if (views.empty()) break;
      for (const auto& message : views) Take(message, replies);
      handle_.ReleaseViews();
    }
    if (!views_kept) {
      qsl::vector<qsl::small_devector<std::uint8_t>> run;
      while (handle_.ReceiveRawBatch(run, kRun) != 0) {
        for (const auto& message : run) Take(std::span(message.data(), message.size()), replies);
        run.clear();
      }
    }
  }
  cv_.notify_all();
}

}  // namespace quendalith::testing
