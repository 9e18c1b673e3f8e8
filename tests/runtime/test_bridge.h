// TestBridge: a bridge for tests to connect legacy-stack workers to
// (connection type "Tcp"), built from the library's server roles: the TCP
// transport listening on 127.0.0.1 (port 0) and the bridge session in the
// server role, which delta-encodes what it sends and decodes what it
// receives with the settings of the configuration it sent first. Not part
// of the shared library.
//
// It accepts one worker on a thread of its own: sends the initial
// configuration (a ToWorker holding configuration_update), takes the
// worker-ready message and its token, then records every worker message.
// Tests send ToWorker messages, wait for FromWorker messages, and end the
// connection (Close: the transport is shut down, the worker sees the
// peer's close).
//
// Threads: every method may be called from any test thread. Waits are
// bounded by their time-out.
#ifndef QUENDALITH_TESTS_RUNTIME_TEST_BRIDGE_H_
#define QUENDALITH_TESTS_RUNTIME_TEST_BRIDGE_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundations/logger.h"
#include "shunt/legacy/legacy_client.h"

namespace quendalith::testing {

class TestBridge {
 public:
  using Bytes = std::vector<std::uint8_t>;
  using milliseconds = std::chrono::milliseconds;

  struct Options {
    std::string worker_id = "legacy-worker";
    std::vector<std::string> attributes = {"physics"};
    std::vector<std::pair<std::string, std::string>> flags = {{"mode", "test"}};
    // Delta settings sent to the worker (field 7 and the per-component map);
    // 0 leaves the default out (the worker then reads "none").
    std::uint32_t component_diff_default = 0;
    std::map<std::uint32_t, std::uint32_t> component_diff_settings;
    std::uint8_t multiplex_level = 1;
    // The server transport: 2 TCP, 1 RakNet.
    std::uint8_t transport_type = 2;
    // Sent instead of the configuration when set (a broken first message).
    std::optional<Bytes> first_message;
    // The new bridge of a migration: the worker arrives configured, so no
    // configuration is sent and no worker-ready message awaited (the
    // caches take the delta settings above); ready once accepted.
    bool migration_target = false;
    // Count worker messages without keeping them (benchmarks).
    bool count_only = false;
    // Serve the legacy "Kcp" transport with these settings instead of TCP.
    std::optional<shunt::LegacyKcpSettings> kcp;
    // PEM certificate and private key of the bridge's DTLS side ("Kcp" with
    // security_type 1); workers trust the certificate.
    std::string certificate;
    std::string private_key;
  };

  // Null when the bridge cannot listen (the reason goes to `error`).
  static std::unique_ptr<TestBridge> Start(const Options& options, std::string* error = nullptr);
  ~TestBridge();
  TestBridge(const TestBridge&) = delete;
  TestBridge& operator=(const TestBridge&) = delete;

  std::uint16_t port() const { return port_; }

  // True once the worker-ready message arrived; its token (empty without a
  // session) goes to `token`.
  bool WaitReady(milliseconds timeout = milliseconds(10000), std::string* token = nullptr);
  // One ToWorker message on `stream` (the session's caches apply).
  bool Send(const Bytes& message, std::uint64_t stream = 0);
  // The next FromWorker message not yet taken (delta-decoded), in order.
  std::optional<Bytes> WaitForMessage(milliseconds timeout = milliseconds(10000));
  // How the connection ended, once it has.
  std::optional<std::string> WaitForEnd(milliseconds timeout = milliseconds(10000));
  // Worker messages received so far (kept or not).
  std::uint64_t received_count() const { return received_count_.load(); }
  // Plays the old bridge of a migration: sends change_bridge naming
  // `host`:`port` on stream 0 and keeps recording the worker's messages
  // until its last message has come on every stream; then answers with
  // last_msg_from_old_bridge on each stream and ends ("migrated").
  bool ChangeBridge(std::uint16_t port, const std::string& host = "127.0.0.1");
  // "Kcp" bridges: one datagram payload straight onto the KCP session,
  // past the bridge's own KCP streams (a hostile peer's raw segments);
  // false on any other transport or before a worker is accepted.
  bool SendRawKcpDatagram(const Bytes& payload);
  // While false the bridge takes nothing from the worker: over "Tcp" its
  // sockets are no longer read, so their buffers fill and the worker's
  // writes wait (a peer that stops reading).
  void SetReading(bool reading) { reading_.store(reading); }
  // Shuts the transport down: the worker sees the peer close.
  void Close();
  // Half-closes (the worker sees the peer close once it has read
  // everything) and waits for the worker's own close, so that nothing sent
  // is lost to a reset; then shuts down.
  void CloseGracefully(milliseconds timeout = milliseconds(10000));
  // The bridge's session (its caches), for tests.
  shunt::legacy::Connection& session() { return *session_; }

  // The initial configuration the options describe.
  static Bytes ConfigurationMessage(const Options& options);

 private:
  TestBridge() = default;
  void Run(Options options);
  // Configuration out, worker-ready in; false (and the end recorded) on failure.
  bool Greet(const Options& options);
  void Receive(const Options& options);

  logging::Logger logger_{logging::LogsinkConfigs{}};
  InternalMetrics metrics_;
  qsl::unique_ptr<shunt::legacy::Connection> session_;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::mutex send_mutex_;  // one sender on the transport at a time
  std::condition_variable changed_;
  bool ready_ = false;
  std::string token_;
  std::deque<Bytes> received_;
  std::atomic<std::uint64_t> received_count_{0};
  std::atomic<bool> reading_{true};
  std::atomic<bool> closed_{false};
  std::optional<std::string> end_;
  std::thread thread_;
};

}  // namespace quendalith::testing

#endif  // QUENDALITH_TESTS_RUNTIME_TEST_BRIDGE_H_
