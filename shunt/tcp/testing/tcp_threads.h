// For threaded TCP tests: a client shard and a server with its shard, each
// driven on a thread of its own until stopped, and a wait on state that
// shard threads change under a mutex.
#ifndef QUENDALITH_SHUNT_TCP_TESTING_TCP_THREADS_H_
#define QUENDALITH_SHUNT_TCP_TESTING_TCP_THREADS_H_

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shunt/tcp/testing/tcp.h"

namespace quendalith::shunt::connection::testing_support {

// Polls `done` under `mutex` for up to a minute; its last answer.
template <typename F>
bool WaitUnderLock(std::mutex& mutex, F done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    {
      std::lock_guard lock(mutex);
      if (done()) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::lock_guard lock(mutex);
  return done();
}

// Callbacks from shard threads, read by the test thread under `mutex`;
// what a test records of received messages is its own.
struct LockedRecorderBase : TcpShard::Callbacks {
  std::mutex mutex;
  std::vector<TcpConnection*> successes;
  std::size_t failures = 0;
  std::size_t disconnects = 0;
  std::size_t count = 0;  // messages received

  void OnConnectionSuccess(TcpConnection* connection) override {
    std::lock_guard lock(mutex);
    successes.push_back(connection);
  }
  void OnConnectionFailure(TcpConnection*, const ErrorT<ErrorCode>&) override {
    std::lock_guard lock(mutex);
    ++failures;
  }
  void OnDisconnect(TcpConnection*, const ErrorT<ErrorCode>&) override {
    std::lock_guard lock(mutex);
    ++disconnects;
  }
  void OnTick() override {}

  template <typename F>
  bool WaitFor(F done) {
    return WaitUnderLock(mutex, done);
  }
};

// The server listens on 127.0.0.1 with certificate "a". Its callbacks and
// the client's must outlive this; connections are killed before Stop.
class ShardsOnThreads {
 public:
  ShardsOnThreads(TestCertificates& certificates, TcpShard::Callbacks& client_events,
                  TcpShard::Callbacks& server_events)
      : logger_(MakeLogger(&log_)),
        client_(*logger_, client_metrics_, 1 << 20),
        server_shard_(*logger_, server_metrics_, 1 << 20) {
    client_.SetCallbacks(client_events);
    server_shard_.SetCallbacks(server_events);
    TcpServer::ServerParameters parameters;
    parameters.certificate = certificates.Certificate("a");
    parameters.private_key = certificates.Key("a");
    auto server = TcpServer::Create(parameters, LoopbackV4(0), {&server_shard_}, *logger_,
                                    server_metrics_, 1 << 20);
    if (!server.ok()) {
      error_ = server.message();
      return;
    }
    server_ = std::move(server.value());
    server_thread_ = std::thread([this] {
      while (!stop_) {
        server_->Process(1, 1);
        server_shard_.Tick();
        server_shard_.Process(1, 1);
      }
    });
    client_thread_ = std::thread([this] {
      while (!stop_) {
        client_.Tick();
        client_.Process(1, 1);
      }
    });
  }
  ~ShardsOnThreads() { Stop(); }
  ShardsOnThreads(const ShardsOnThreads&) = delete;
  ShardsOnThreads& operator=(const ShardsOnThreads&) = delete;

  bool ok() const { return server_ != nullptr; }
  const std::string& error() const { return error_; }
  TcpShard& client() { return client_; }
  netcore::Address address() const { return server_->local_address().value(); }
  void Stop() {
    stop_ = true;
    if (server_thread_.joinable()) server_thread_.join();
    if (client_thread_.joinable()) client_thread_.join();
  }

 private:
  CapturedLog log_;
  std::unique_ptr<logging::Logger> logger_;
  InternalMetrics client_metrics_;
  InternalMetrics server_metrics_;
  TcpShard client_;
  TcpShard server_shard_;
  qsl::unique_ptr<TcpServer> server_;
  std::string error_;
  std::atomic<bool> stop_{false};
  std::thread server_thread_;
  std::thread client_thread_;
};

}  // namespace quendalith::shunt::connection::testing_support

#endif  // QUENDALITH_SHUNT_TCP_TESTING_TCP_THREADS_H_
