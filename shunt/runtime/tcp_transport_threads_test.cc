// A TCP transport under a core with several senders at once, over a plain
// and a secured connection whose shards run on their own threads: runs
// whose flushes are written after the core's mutex is let go, single
// messages, and payloads the protocol sends from ticks. On each socket
// every frame arrives once, in the order the core's mutex gave.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "shunt/runtime/connection_test_support.h"
#include "shunt/runtime/tcp_transport.h"
#include "shunt/tcp/tcp_test_support.h"

namespace quendalith::shunt::connection {
namespace {

using namespace testing_support;
using testing::Bytes;
using testing::CoreFixture;

// Callbacks from a shard thread, read by the test thread under a mutex.
struct LockedRecorder : TcpShard::Callbacks {
  std::mutex mutex;
  std::vector<TcpConnection*> successes;
  std::size_t disconnects = 0;
  std::map<std::uint64_t, std::vector<Bytes>> received;  // per socket
  std::size_t count = 0;

  void OnConnectionSuccess(TcpConnection* connection) override {
    std::lock_guard lock(mutex);
    successes.push_back(connection);
  }
  void OnConnectionFailure(TcpConnection*, const ErrorT<ErrorCode>&) override {}
  void OnReceive(TcpConnection*, std::span<const std::uint8_t> message,
                 std::uint64_t socket) override {
    std::lock_guard lock(mutex);
    // Without the connection header.
    received[socket].emplace_back(message.begin() + 1, message.end());
    ++count;
  }
  void OnDisconnect(TcpConnection*, const ErrorT<ErrorCode>&) override {
    std::lock_guard lock(mutex);
    ++disconnects;
  }
  void OnTick() override {}

  template <typename F>
  bool WaitFor(F done) {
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
};

// A message: its source, a two-byte sequence number and its stream.
Bytes Message(std::uint8_t source, int i, std::uint8_t stream) {
  return Bytes{source, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8), stream};
}

TEST(TcpTransportThreads, ConcurrentSendersKeepEverySocketInOrder) {
  TestCertificates certificates;
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "secured" : "plain");
    CapturedLog log;
    auto logger = MakeLogger(&log);
    InternalMetrics client_metrics, server_metrics;
    TcpShard client(*logger, client_metrics, 1 << 20);
    TcpShard server_shard(*logger, server_metrics, 1 << 20);
    LockedRecorder client_events, server_events;
    client.SetCallbacks(client_events);
    server_shard.SetCallbacks(server_events);
    TcpServer::ServerParameters parameters;
    parameters.certificate = certificates.Certificate("a");
    parameters.private_key = certificates.Key("a");
    auto server = TcpServer::Create(parameters, LoopbackV4(0), {&server_shard}, *logger,
                                    server_metrics, 1 << 20);
    ASSERT_TRUE(server.ok()) << server.message();

    TcpShard::ClientParameters client_parameters;
    client_parameters.security = tls ? 1 : 0;
    client_parameters.trusted_certificate = certificates.Certificate("a");
    client_parameters.socket_count = 2;
    client_parameters.timeout_ms = 60000;
    TcpConnection* connection =
        client.CreateClientConnection(server.value()->local_address().value(), client_parameters);

    std::atomic<bool> stop{false};
    std::thread server_thread([&] {
      while (!stop) {
        server.value()->Process(1, 1);
        server_shard.Tick();
        server_shard.Process(1, 1);
      }
    });
    std::thread client_thread([&] {
      while (!stop) {
        client.Tick();
        client.Process(1, 1);
      }
    });

    CoreFixture f(/*window=*/1000000);
    f.core.transport() = qsl::make_unique<TcpTransport>(connection);
    f.core.transport()->Initiate();
    ASSERT_TRUE(client_events.WaitFor([&] { return client_events.successes.size() == 1; }));
    f.protocol->hand_on_every = 5;

    constexpr int kRuns = 60;
    constexpr int kPerRun = 16;
    constexpr int kSingles = 300;
    constexpr int kTicks = 20000;  // at most, while the other senders run
    // Ticks send a payload of their own under the core's mutex, as a
    // protocol does with credits; recorded with the messages.
    int ticked = 0;
    std::atomic<int> senders_left{2};
    f.protocol->on_update = [&](testing::TestProtocol& p) {
      if (ticked == kTicks) return;
      const Bytes b = Message(3, ticked, static_cast<std::uint8_t>(ticked % 2));
      ++ticked;
      p.sent.push_back(b);
      p.interface().SendPayload(qsl::small_devector<std::uint8_t>(std::span<const std::uint8_t>(b)),
                                3, b[3]);
      p.interface().ScheduleUpdateMicros(0);
    };
    f.protocol->interface().ScheduleUpdateMicros(0);

    std::vector<std::thread> threads;
    threads.emplace_back([&] {
      for (int run = 0; run < kRuns; ++run) {
        std::vector<Bytes> bytes;
        for (int i = 0; i < kPerRun; ++i) {
          bytes.push_back(Message(1, run * kPerRun + i, static_cast<std::uint8_t>(i % 3)));
        }
        std::vector<RawSend> raw;
        for (const Bytes& b : bytes) raw.push_back(RawSend{b, b[3]});
        f.core.SendRawMessages(raw, true);
      }
      --senders_left;
    });
    threads.emplace_back([&] {
      for (int i = 0; i < kSingles; ++i) f.core.SendRawMessage(Message(2, i, 1), 1, true);
      --senders_left;
    });
    threads.emplace_back([&] {
      for (int i = 0; i < kTicks && senders_left.load() != 0; ++i) {
        f.core.Tick();
        f.core.Flush();
      }
    });
    for (auto& t : threads) t.join();
    f.protocol->on_update = nullptr;

    const std::size_t total = f.protocol->sent.size();
    EXPECT_GE(total, std::size_t{kRuns * kPerRun + kSingles});
    EXPECT_TRUE(server_events.WaitFor([&] { return server_events.count == total; }));
    {
      std::lock_guard lock(server_events.mutex);
      for (std::uint64_t socket : {0, 1}) {
        std::vector<Bytes> expected;
        for (const Bytes& b : f.protocol->sent) {
          if (b[3] % 2 == socket) expected.push_back(b);
        }
        EXPECT_EQ(server_events.received[socket], expected) << "socket " << socket;
      }
    }
    f.core.transport().reset();  // the shard kills the connection
    EXPECT_TRUE(server_events.WaitFor([&] { return server_events.disconnects == 1; }));
    stop = true;
    server_thread.join();
    client_thread.join();
  }
}

}  // namespace
}  // namespace quendalith::shunt::connection
