// Shards and the server on their own threads, the owner creating
// connections and several writers sending on them concurrently.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shunt/tcp/tcp_server.h"
#include "shunt/tcp/tcp_shard.h"
#include "shunt/tcp/tcp_test_support.h"
#include "shunt/tcp/tcp_threads_test_support.h"

namespace quendalith::shunt::connection {
namespace {

using namespace testing_support;

// Per connection and socket, the messages in arrival order.
struct LockedRecorder : LockedRecorderBase {
  std::map<TcpConnection*, std::map<std::uint64_t, std::vector<std::string>>> received;

  void OnReceive(TcpConnection* connection, std::span<const std::uint8_t> message,
                 std::uint64_t socket) override {
    std::lock_guard lock(mutex);
    received[connection][socket].emplace_back(reinterpret_cast<const char*>(message.data()),
                                              message.size());
    ++count;
  }
};

TEST(TcpShardThreads, ConcurrentWritersKeepEveryStreamInOrder) {
  TestCertificates certificates;
  LockedRecorder client_events;
  LockedRecorder server_events;
  ShardsOnThreads shards(certificates, client_events, server_events);
  ASSERT_TRUE(shards.ok()) << shards.error();
  TcpShard& client = shards.client();
  const netcore::Address address = shards.address();

  // Created from this thread while the shard runs.
  std::vector<TcpConnection*> connections;
  for (bool tls : {false, true}) {
    TcpShard::ClientParameters client_parameters;
    client_parameters.security = tls ? 1 : 0;
    client_parameters.trusted_certificate = certificates.Certificate("a");
    client_parameters.socket_count = 3;
    client_parameters.timeout_ms = 60000;
    connections.push_back(client.CreateClientConnection(address, client_parameters));
    connections.back()->InitiateConnection();
  }
  ASSERT_TRUE(client_events.WaitFor([&] { return client_events.successes.size() == 2; }));
  ASSERT_TRUE(server_events.WaitFor([&] { return server_events.successes.size() == 2; }));

  constexpr int kWriters = 4;
  constexpr int kMessages = 150;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kMessages; ++i) {
        for (TcpConnection* connection : connections) {
          // Writer w owns stream w; streams 0 and 3 share socket 0.
          const std::string text = std::to_string(w) + ":" + std::to_string(i);
          EXPECT_TRUE(connection->Write(w, Payload(text)).ok());
        }
      }
    });
  }
  for (auto& writer : writers) writer.join();
  const std::size_t expected = 2u * kWriters * kMessages;
  EXPECT_TRUE(server_events.WaitFor([&] { return server_events.count == expected; }));
  {
    std::lock_guard lock(server_events.mutex);
    EXPECT_EQ(server_events.count, expected);
    for (auto& [connection, sockets] : server_events.received) {
      std::map<int, int> next;
      for (auto& [socket, messages] : sockets) {
        for (const std::string& text : messages) {
          const int w = std::stoi(text.substr(0, text.find(':')));
          const int i = std::stoi(text.substr(text.find(':') + 1));
          EXPECT_EQ(i, next[w]++) << "writer " << w;
        }
      }
    }
  }
  for (TcpConnection* connection : connections) connection->RequestShutdown();
  EXPECT_TRUE(server_events.WaitFor([&] { return server_events.disconnects == 2; }));
  EXPECT_TRUE(client_events.WaitFor([&] { return client_events.disconnects == 2; }));
  for (TcpConnection* connection : connections) connection->KillConnection();
  shards.Stop();
}

// Writers mixing short frames, frames longer than a TLS record and frames
// as large as the runtime's batches on the shared sockets of a secured
// connection, from the client or from the server (whose large frames go
// through its sealing thread): each writer's frames arrive whole and in
// order.
void MixedWritersKeepTheirOrder(bool from_server) {
  TestCertificates certificates;
  LockedRecorder client_events;
  LockedRecorder server_events;
  ShardsOnThreads shards(certificates, client_events, server_events);
  ASSERT_TRUE(shards.ok()) << shards.error();
  TcpShard& client = shards.client();
  const netcore::Address address = shards.address();

  TcpShard::ClientParameters client_parameters;
  client_parameters.security = 1;
  client_parameters.trusted_certificate = certificates.Certificate("a");
  client_parameters.socket_count = 2;
  client_parameters.timeout_ms = 60000;
  TcpConnection* connection = client.CreateClientConnection(address, client_parameters);
  connection->InitiateConnection();
  ASSERT_TRUE(client_events.WaitFor([&] { return client_events.successes.size() == 1; }));
  ASSERT_TRUE(server_events.WaitFor([&] { return server_events.successes.size() == 1; }));

  // Writers 0 and 2 share socket 0, 1 and 3 socket 1. Every third frame is
  // longer than a record, every fifth as large as the batches the sealing
  // thread takes; the text up to the first '.' says whose it is.
  constexpr int kWriters = 4;
  constexpr int kMessages = 60;
  const auto padding = [](int w, int i) -> std::size_t {
    const auto writer = static_cast<std::size_t>(w);
    if (i % 5 == 0) return 70000 + 1000 * writer;
    return i % 3 == 0 ? 20000 + 1000 * writer : 0;
  };
  TcpConnection* writing = connection;
  LockedRecorder* receiving = &server_events;
  if (from_server) {
    std::lock_guard lock(server_events.mutex);
    writing = server_events.successes[0];
    receiving = &client_events;
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kMessages; ++i) {
        std::string text = std::to_string(w) + ":" + std::to_string(i) + ".";
        text.append(padding(w, i), 'x');
        EXPECT_TRUE(writing->Write(w, Payload(text)).ok());
      }
    });
  }
  for (auto& writer : writers) writer.join();
  const std::size_t expected = static_cast<std::size_t>(kWriters) * kMessages;
  EXPECT_TRUE(receiving->WaitFor([&] { return receiving->count == expected; }));
  {
    std::lock_guard lock(receiving->mutex);
    EXPECT_EQ(receiving->count, expected);
    for (auto& [receiving_connection, sockets] : receiving->received) {
      std::map<int, int> next;
      for (auto& [socket, messages] : sockets) {
        for (const std::string& text : messages) {
          const std::size_t colon = text.find(':');
          const std::size_t dot = text.find('.');
          const int w = std::stoi(text.substr(0, colon));
          const int i = std::stoi(text.substr(colon + 1, dot - colon - 1));
          EXPECT_EQ(static_cast<int>(socket), w % 2);
          EXPECT_EQ(i, next[w]++) << "writer " << w;
          EXPECT_EQ(text.size(), dot + 1 + padding(w, i));
        }
      }
    }
  }
  connection->RequestShutdown();
  EXPECT_TRUE(server_events.WaitFor([&] { return server_events.disconnects == 1; }));
  EXPECT_TRUE(client_events.WaitFor([&] { return client_events.disconnects == 1; }));
  connection->KillConnection();
  shards.Stop();
}

TEST(TcpShardThreads, MixedFrameSizesFromASecuredClientKeepEachWritersOrder) {
  MixedWritersKeepTheirOrder(false);
}

TEST(TcpShardThreads, MixedFrameSizesFromASecuredServerKeepEachWritersOrder) {
  MixedWritersKeepTheirOrder(true);
}

}  // namespace
}  // namespace quendalith::shunt::connection
