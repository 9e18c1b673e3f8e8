// Test support for the TCP connection layer: a capturing logger, test
// certificates made by the openssl command line (P-256, SHA-256, SAN for
// localhost and 127.0.0.1), a recording callback receiver and a bounded
// loop that drives shards and a server on loopback.
#ifndef QUENDALITH_SHUNT_TCP_TESTING_TCP_H_
#define QUENDALITH_SHUNT_TCP_TESTING_TCP_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "foundations/callback_logsink.h"
#include "foundations/logger.h"
#include "foundations/logsink_config.h"
#include "foundations/testing/openssl.h"
#include "shunt/tcp/tcp_server.h"
#include "shunt/tcp/tcp_shard.h"

namespace quendalith::shunt::connection::testing_support {

struct CapturedLog {
  mutable std::mutex mutex;
  std::vector<std::pair<logging::Level, std::string>> lines;

  bool Contains(logging::Level level, const std::string& text) const {
    std::lock_guard lock(mutex);
    for (const auto& [l, line] : lines) {
      if (l == level && line == text) return true;
    }
    return false;
  }
  bool ContainsPrefix(logging::Level level, const std::string& prefix) const {
    std::lock_guard lock(mutex);
    for (const auto& [l, line] : lines) {
      if (l == level && line.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
};

// A logger that records every "(NetStatus)" line from Debug up.
inline std::unique_ptr<logging::Logger> MakeLogger(CapturedLog* log) {
  logging::LogsinkConfigs configs;
  configs.Add(logging::LogsinkConfig(
      logging::LogFilterDefault(logging::Category::kNetStatus, logging::Level::kDebug),
      qsl::make_unique<logging::CallbackLogsink>([log](const logging::LogData& record) {
        std::lock_guard lock(log->mutex);
        log->lines.emplace_back(record.level, std::string(record.message));
      })));
  return std::make_unique<logging::Logger>(std::move(configs));
}

using quendalith::testing_support::ReadFile;

inline std::string RunCommand(const std::string& command) {
  return quendalith::testing_support::Run(command);
}

// Two self-signed identities, "a" and "b", in a private directory.
class TestCertificates {
 public:
  TestCertificates() {
    char pattern[] = "/tmp/qw_tcp_XXXXXX";
    const char* made = ::mkdtemp(pattern);
    EXPECT_NE(made, nullptr);
    dir_ = made == nullptr ? "/tmp" : made;
    for (const char* name : {"a", "b"}) {
      RunCommand("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -sha256 -nodes"
                 " -days 2 -subj /CN=localhost -addext"
                 " subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
                 Path(name, "key") + " -out " + Path(name, "crt") + " 2>/dev/null");
    }
  }
  ~TestCertificates() { RunCommand("rm -rf " + dir_); }
  std::string Path(const std::string& name, const std::string& kind) const {
    return dir_ + "/" + name + "." + kind;
  }
  std::string Certificate(const std::string& name = "a") const {
    return ReadFile(Path(name, "crt"));
  }
  std::string Key(const std::string& name = "a") const { return ReadFile(Path(name, "key")); }

 private:
  std::string dir_;
};

// Records every event; OnReceive copies the message, as does
// OnReceiveOwned, which also counts the messages handed over.
struct Recorder : TcpShard::Callbacks {
  struct Message {
    std::uint64_t socket;
    std::string bytes;
  };
  std::vector<TcpConnection*> successes;
  std::vector<std::pair<TcpConnection*, ErrorT<ErrorCode>>> failures;
  std::vector<std::pair<TcpConnection*, ErrorT<ErrorCode>>> disconnects;
  std::map<TcpConnection*, std::vector<Message>> received;
  std::vector<std::string> events;  // "success", "receive", "disconnect", "failure"
  std::function<void(TcpConnection*, std::span<const std::uint8_t>, std::uint64_t)> on_receive;
  std::size_t ticks = 0;
  std::size_t owned = 0;

  void OnConnectionSuccess(TcpConnection* connection) override {
    successes.push_back(connection);
    events.push_back("success");
  }
  void OnConnectionFailure(TcpConnection* connection, const ErrorT<ErrorCode>& error) override {
    failures.emplace_back(connection, error);
    events.push_back("failure");
  }
  void OnReceive(TcpConnection* connection, std::span<const std::uint8_t> message,
                 std::uint64_t socket) override {
    received[connection].push_back(
        {socket, std::string(reinterpret_cast<const char*>(message.data()), message.size())});
    events.push_back("receive");
    if (on_receive) on_receive(connection, message, socket);
  }
  void OnReceiveOwned(TcpConnection* connection, ByteBuffer&& message,
                      std::uint64_t socket) override {
    ++owned;
    OnReceive(connection, message.span(), socket);
  }
  void OnDisconnect(TcpConnection* connection, const ErrorT<ErrorCode>& error) override {
    disconnects.emplace_back(connection, error);
    events.push_back("disconnect");
  }
  void OnTick() override { ++ticks; }

  std::size_t MessageCount() const {
    std::size_t n = 0;
    for (const auto& [c, list] : received) n += list.size();
    return n;
  }
};

// Drives the shards and the server (any may be null) until `done` holds or
// `limit` passes; returns whether `done` held. The limit only bounds a
// failing test: nothing is asserted about how long the loop took.
inline bool DriveUntil(std::vector<TcpShard*> shards, TcpServer* server,
                       const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (server != nullptr) server->Process(1, 1);
    for (TcpShard* shard : shards) {
      shard->Tick();
      shard->Process(1, 1);
    }
    if (done()) return true;
  }
  return done();
}

inline ByteBuffer Payload(const std::string& text) {
  return ByteBuffer(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

inline netcore::Address LoopbackV4(std::uint16_t port) {
  return netcore::detail::LoopbackAddress(netcore::Address::Family::IPV4, port);
}

}  // namespace quendalith::shunt::connection::testing_support

#endif  // QUENDALITH_SHUNT_TCP_TESTING_TCP_H_
