// TestRuntime: a runtime for tests to connect workers to, built from the
// library's server roles (TCP server and shard, the connection manager's
// server role with negotiation reconciliation and the server instance of the
// TCP protocol). Not part of the shared library.
//
// It listens on 127.0.0.1, port 0 (TLS when given a certificate, security
// type 0 otherwise) for TCP, and on a UDP port of its own for sessions
// (insecure, or DTLS with the same certificate) carrying the KCP or shove
// protocol; it runs one thread for TCP and one for UDP, and accepts workers that
// were added by session token. Each Worker sends raw runtime-to-worker
// messages, records every worker-to-runtime message, and can end the
// connection in the ways a test needs (graceful shutdown with a text, abrupt
// close). Runtime-wide faults: a stalled negotiation (accepts TCP, never
// answers) and a pause (nothing is read, sent or ticked; the client's
// heartbeat time-out fires).
//
// Threads: every method may be called from any test thread. Waits are
// bounded by their time-out.
#ifndef QUENDALITH_TESTS_RUNTIME_TEST_RUNTIME_H_
#define QUENDALITH_TESTS_RUNTIME_TEST_RUNTIME_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "shunt/negotiation/protocol_reconciliator.h"
#include "shunt/runtime/connection_manager.h"

namespace quendalith::testing {

using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;

class TestRuntime {
 public:
  struct Options {
    // PEM; empty for a plain TCP runtime (security type 0).
    std::string certificate;
    std::string private_key;
    // What reconciliation grants; TestLimits() by default.
    std::optional<shunt::ProtocolLimits> limits;
    // Accept TCP connections but never answer a negotiation request.
    bool stall_negotiation = false;
  };

  // How a worker's connection ended, as the runtime saw it.
  struct End {
    bool failed_before_connecting = false;
    shunt::ErrorCode code = shunt::ErrorCode::INVALID_ARGUMENT;
    std::string message;
  };

  class Worker final : public shunt::connection::ConnectionManagerCallbacks {
   public:
    // Sends one runtime-to-worker message (waiting for window room) and,
    // unless told otherwise, flushes it.
    void Send(std::span<const std::uint8_t> message, bool flush = true);
    // The next worker-to-runtime message not yet taken, in arrival order.
    std::optional<Bytes> WaitForMessage(milliseconds timeout = milliseconds(10000));
    bool WaitConnected(milliseconds timeout = milliseconds(10000));
    std::optional<End> WaitForEnd(milliseconds timeout = milliseconds(10000));
    // Graceful shutdown; the worker reads "the server shutdown with
    // message: LOCAL_SHUTDOWN: " + text.
    void Shutdown(const std::string& text);
    // Closes the TCP connection without a shutdown message.
    void Abort();
    // Answers worker messages on the runtime's thread: each message the
    // responder takes (returns true for) is consumed and its replies are
    // sent at once (without waiting for window room); the others stay for
    // WaitForMessage. No responder: every message stays (silence). The
    // message is a view, valid during the call.
    using Responder =
        std::function<bool(std::span<const std::uint8_t> message, std::vector<Bytes>& replies)>;
    void SetResponder(Responder responder);

    // ConnectionManagerCallbacks, on the runtime's thread.
    void OnConnectionSuccess(const shunt::WorkerConfiguration&, std::uint64_t) override;
    void OnConnectionFailure(const ErrorT<shunt::ErrorCode>& error) override;
    void OnDataReady() override;
    void OnDisconnect(const ErrorT<shunt::ErrorCode>& error) override;

   private:
    friend class TestRuntime;
    void Ended(bool before_connecting, const ErrorT<shunt::ErrorCode>& error);
    // Offers one message to the responder, or keeps it (under mutex_).
    void Take(std::span<const std::uint8_t> message, std::vector<Bytes>& replies);

    std::mutex mutex_;
    std::condition_variable cv_;
    shunt::connection::ConnectionManager::Connection handle_;
    bool connected_ = false;
    std::optional<End> end_;
    std::deque<Bytes> received_;
    Responder responder_;
  };

  static shunt::ProtocolLimits TestLimits();

  // Null when the server cannot listen (the reason goes to `error`).
  static std::unique_ptr<TestRuntime> Start(const Options& options, std::string* error = nullptr);
  ~TestRuntime();
  TestRuntime(const TestRuntime&) = delete;
  TestRuntime& operator=(const TestRuntime&) = delete;

  std::uint16_t port() const { return port_; }
  // The UDP port of "ModularKcp" workers (insecure, or DTLS with the
  // runtime's certificate), on 127.0.0.1.
  std::uint16_t udp_port() const { return udp_port_; }

  // A worker the runtime accepts once, for `token`; it gets `configuration`.
  // Owned by the runtime. Waits up to `timeout` for its client.
  Worker& AddWorker(const std::string& token, const shunt::WorkerConfiguration& configuration,
                    milliseconds timeout = milliseconds(30000));

  // While paused the runtime neither reads nor sends nor ticks.
  void SetPaused(bool paused) { paused_.store(paused); }

 public:
  struct Parts;

 private:
  explicit TestRuntime(std::unique_ptr<Parts> parts);
  void Run();
  void ServeShard(std::int64_t budget_us);
  void RunUdp();

  std::unique_ptr<Parts> parts_;
  std::uint16_t port_ = 0;
  std::uint16_t udp_port_ = 0;
  std::mutex workers_mutex_;
  std::vector<std::unique_ptr<Worker>> workers_;
  // After a pass that read this much the shard polls without sleeping this
  // long.
  static constexpr std::int64_t kAwakeAfterTrafficUs = 200;
  static constexpr std::size_t kAwakeAfterReadBytes = 4096;
  std::int64_t awake_until_us_ = 0;  // the runtime thread's
  std::atomic<bool> paused_{false};
  std::atomic<bool> running_{true};
  std::thread thread_;
  std::thread udp_thread_;
};

}  // namespace quendalith::testing

#endif  // QUENDALITH_TESTS_RUNTIME_TEST_RUNTIME_H_
