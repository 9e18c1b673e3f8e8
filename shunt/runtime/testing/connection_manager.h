// Test doubles around the connection manager: a server end (TCP server,
// shard and a server-role manager on 127.0.0.1, port 0) that peers are
// announced on, a recording receiver of connection events, and settings
// for a TCP client. Pump() drives the server once; RunThread() drives it on
// a thread of its own until the object is destroyed.
#ifndef QUENDALITH_SHUNT_RUNTIME_TESTING_CONNECTION_MANAGER_H_
#define QUENDALITH_SHUNT_RUNTIME_TESTING_CONNECTION_MANAGER_H_

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundations/callback_logsink.h"
#include "foundations/logger.h"
#include "foundations/logsink_config.h"
#include "foundations/resolve_address.h"
#include "shunt/protocol_factory/protocol_factory.h"
#include "shunt/runtime/connection_manager.h"
#include "shunt/runtime/tcp_connector.h"
#include "shunt/runtime/testing/protocol_limits.h"
#include "shunt/tcp/tcp_server.h"

namespace quendalith::shunt::connection::testing {

using Bytes = std::vector<std::uint8_t>;

// Turns text into message bytes, with no terminating zero added.
inline Bytes B(std::string_view text) { return Bytes(text.begin(), text.end()); }

struct Event {
  enum Kind { kSuccess, kFailure, kDisconnect } kind;
  // A success carries this value only as a filler, so check kind before reading the code.
  ErrorCode code = ErrorCode::INVALID_ARGUMENT;
  std::string message;
};

// Records events; received messages are drained from `handle` (set it
// before the peer connects) on every data report.
class RecordingPeer final : public ConnectionManagerCallbacks {
 public:
  void OnConnectionSuccess(const WorkerConfiguration& configuration, std::uint64_t) override {
    {
      // The configuration and the event are stored under one lock, so a reader who finds the
      // success event through events() also gets the matching result from configuration().
      std::lock_guard<std::mutex> lock(mutex_);
      configuration_ = configuration;
      events_.push_back({Event::kSuccess, ErrorCode::INVALID_ARGUMENT, ""});
    }
    // Called after the lock is released, so the hook may call events(), received() or
    // configuration(); under the lock those calls would deadlock.
    if (on_success) on_success();
    cv_.notify_all();
  }
  void OnConnectionFailure(const ErrorT<ErrorCode>& error) override {
    Add({Event::kFailure, error.code, std::string(error.message)});
  }
  void OnDataReady() override {
    {
      // Held for the whole drain, so SetHandle cannot replace the handle between two messages: it
      // waits until the loop has ended.
      std::lock_guard<std::mutex> handle_lock(handle_mutex_);
      // The loop runs until nothing is left, because one data report may stand for several
      // messages.
      while (auto message = handle.ReceiveRaw()) {
        // Taken for each message and inside handle_mutex_. Code that ever needs both locks must
        // take them in this order, or it can deadlock with this loop.
        std::lock_guard<std::mutex> lock(mutex_);
        received_.emplace_back(message->begin(), message->end());
      }
    }
    cv_.notify_all();
  }
  // Sets `handle` so that the thread reporting data sees it.
  void SetHandle(ConnectionManager::Connection connection) {
    std::lock_guard<std::mutex> handle_lock(handle_mutex_);
    handle = std::move(connection);
  }
  void OnDisconnect(const ErrorT<ErrorCode>& error) override {
    Add({Event::kDisconnect, error.code, std::string(error.message)});
  }

  // Returns a copy made under the lock, so a test can walk through it while further events arrive.
  std::vector<Event> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::vector<Bytes> received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  WorkerConfiguration configuration() {
    std::lock_guard<std::mutex> lock(mutex_);
    return configuration_;
  }

  // Using this member directly takes no lock. Do so only when no data report or SetHandle call can
  // run at the same time.
  ConnectionManager::Connection handle;
  std::function<void()> on_success;

 private:
  void Add(Event event) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(std::move(event));
    }
    cv_.notify_all();
  }

  std::mutex handle_mutex_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::vector<Bytes> received_;
  WorkerConfiguration configuration_;
};

// Every line a logger writes.
struct LogLines {
  std::mutex mutex;
  std::vector<std::string> lines;

  // The sink points back to this object, so the object must outlive the logger. Only the text of a
  // record is kept, not its level or categories.
  std::shared_ptr<logging::Logger> MakeLogger() {
    logging::LogsinkConfigs configs;
    configs.Add(logging::LogsinkConfig(
        logging::LogFilterDefault(logging::Categories(logging::Category::kNetStatus) |
                                      logging::Category::kNet | logging::Category::kSent |
                                      logging::Category::kReceived,
                                  logging::Level::kDebug),
        qsl::make_unique<logging::CallbackLogsink>([this](const logging::LogData& record) {
          std::lock_guard<std::mutex> lock(mutex);
          lines.emplace_back(record.message);
        })));
    return std::make_shared<logging::Logger>(std::move(configs));
  }
  int Count(std::string_view needle) {
    std::lock_guard<std::mutex> lock(mutex);
    int n = 0;
    // Counts lines, not occurrences: a line that contains the needle twice adds 1. An empty needle
    // matches each line.
    for (const auto& l : lines) n += l.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }
};

// A TCP client's request: one socket, short shutdown deadlines, heartbeats
// as given (absent groups when 0).
inline ClientConnectionParameters TcpClientParameters(const std::string& token,
                                                      std::uint64_t heartbeat_interval_ms = 0,
                                                      std::uint64_t heartbeat_timeout_ms = 0) {
  ClientConnectionParameters p;
  p.session_token = token;
  // An emplace without arguments creates the group with its default values. The group is then
  // present in the request, unlike one left empty.
  p.requested_settings.tcp_settings.emplace();
  p.requested_settings.flow_control.emplace();
  p.requested_settings.general_upstream.emplace();
  p.requested_settings.general_upstream->shutdown_timeout_ms = 300;
  p.requested_settings.general_downstream.emplace();
  p.requested_settings.general_downstream->shutdown_timeout_ms = 300;
  // An interval of 0 leaves out both heartbeat groups and ignores the timeout. Otherwise both
  // directions get the same pair, so a caller who gives an interval should give a timeout too: it
  // defaults to 0.
  if (heartbeat_interval_ms != 0) {
    p.requested_settings.heartbeating_upstream =
        HeartbeatParameters{heartbeat_interval_ms, heartbeat_timeout_ms};
    p.requested_settings.heartbeating_downstream =
        HeartbeatParameters{heartbeat_interval_ms, heartbeat_timeout_ms};
  }
  p.connection_timeout_ms = 5000;
  return p;
}

inline WorkerConfiguration TestWorker(const std::string& id) {
  WorkerConfiguration c;
  c.worker_entity_id = 42;
  c.worker_id = qsl::string(id);
  // The second layer is derived from the id: for "w1" the layers are "physics" and "workerId:w1".
  c.worker_layers = {qsl::string("physics"), qsl::string(("workerId:" + id).c_str())};
  c.worker_flags.emplace("speed", "fast");
  return c;
}

// 1048576 bytes. The shard and the TCP server are both given this value, so that they agree on the
// largest message.
inline constexpr std::uint64_t kMaxMessage = 1 << 20;

// A complete server in one object. Member order matters: the manager is built from the factory,
// reconciliator, coordinator and shard declared above it, and the TCP server holds a pointer to
// the shard. Destruction runs the other way, so the server goes first and the shard after the
// manager.
class ServerEnd {
 public:
  ServerEnd()
      : logger_(std::make_shared<logging::Logger>(logging::LogsinkConfigs{})),
        reconciliator_(TestProtocolLimits(1 << 24)),
        coordinator_(metrics_, global_state_),
        shard_(*logger_, metrics_, kMaxMessage),
        manager_(factory_, &reconciliator_, coordinator_, TcpConnector::Create(shard_), *logger_,
                 metrics_) {
    // Set before the server is created, so the manager already admits connections when the first
    // client can reach the port.
    manager_.AllowNewIncomingConnections(true, 5000);
    auto bind = ResolveAddress("127.0.0.1", 0, 0);
    EXPECT_TRUE(bind.ok());
    auto server = TcpServer::Create({}, *bind, {&shard_}, *logger_, metrics_, kMaxMessage);
    EXPECT_TRUE(server.ok()) << (server ? "" : server.message());
    server_ = std::move(server.value());
    // Binding to port 0 lets the system choose a free port, so the real number has to be read back
    // from the server. Tests that run side by side therefore do not compete for a port.
    port_ = server_->local_address()->port();
  }
  // Stops the thread before the members it uses are destroyed. Destroying a std::thread that is
  // still joinable would also end the process.
  ~ServerEnd() { Stop(); }
  // Joins the thread of RunThread; release the peers' handles after it.
  void Stop() {
    // The flag must be cleared before the join, or the loop would never end. A second call, or one
    // without RunThread before it, finds nothing to join and returns.
    running_.store(false);
    if (thread_.joinable()) thread_.join();
  }

  std::uint16_t port() const { return port_; }
  netcore::Address address() const { return *ResolveAddress("127.0.0.1", port_, 0); }

  // Announces `peer` for `token`; the peer's handle is set.
  void Announce(RecordingPeer& peer, const std::string& token, const WorkerConfiguration& worker,
                std::uint64_t timeout_ms = 5000) {
    auto handle = coordinator_.AnnounceServerConnection(
        qsl::string(token), worker, {}, peer, logger_, std::make_shared<InternalMetrics>(),
        timeout_ms);
    // On failure this returns from Announce only: the test is marked as failed, but the caller
    // goes on with a peer whose handle was not set.
    ASSERT_TRUE(handle.ok()) << handle.message();
    // The handle is set only after the announcement, so let the client connect after Announce has
    // returned; otherwise a first data report could find no handle to drain.
    peer.SetHandle(std::move(handle.value()));
  }

  // For tests that drive the server from their own thread. Do not mix it with a running RunThread,
  // as two threads would then drive the same server and shard.
  void Pump() {
    server_->Process(1, 0);
    shard_.Tick();
    shard_.Process(1, 0);
  }
  void RunThread() {
    // Set before the thread starts, because the loop could otherwise read false and end at once.
    // Call Stop before starting again: assigning to a thread that is still joinable ends the
    // process.
    running_.store(true);
    thread_ = std::thread([this] {
      while (running_.load()) {
        server_->Process(1, 1);
        shard_.Tick();
        shard_.Process(1, 1);
      }
    });
  }

  ConnectionManager& manager() { return manager_; }

 private:
  std::shared_ptr<logging::Logger> logger_;
  InternalMetrics metrics_;
  GlobalProtocolState global_state_;
  protocol::ProtocolFactoryImpl factory_;
  ProtocolReconciliator reconciliator_;
  ConnectionManager::ShardCoordinator coordinator_;
  TcpShard shard_;
  ConnectionManager manager_;
  qsl::unique_ptr<TcpServer> server_;
  std::uint16_t port_ = 0;
  std::atomic<bool> running_{false};
  std::thread thread_;
};

// Repeats `step` until `done` holds or 10 s pass; false on time-out.
template <typename Step, typename Done>
bool PumpUntil(Step&& step, Done&& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The condition is tested before the first step, so nothing runs if it already holds, and again
  // after each step before the deadline is looked at. A step is not interrupted, so one that
  // blocks can stretch the wait beyond 10 s.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    step();
  }
  return true;
}

}  // namespace quendalith::shunt::connection::testing

#endif  // QUENDALITH_SHUNT_RUNTIME_TESTING_CONNECTION_MANAGER_H_
