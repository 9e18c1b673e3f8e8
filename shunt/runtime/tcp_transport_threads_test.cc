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

#include "shunt/runtime/testing/connection.h"
#include "shunt/runtime/tcp_transport.h"
#include "shunt/tcp/testing/tcp.h"
#include "shunt/tcp/testing/tcp_threads.h"

namespace quendalith::shunt::connection {
namespace {

using namespace testing_support;
using testing::Bytes;
using testing::CoreFixture;

// Per socket, the messages in arrival order.
struct LockedRecorder : LockedRecorderBase {
  std::map<std::uint64_t, std::vector<Bytes>> received;

  void OnReceive(TcpConnection*, std::span<const std::uint8_t> message,
                 std::uint64_t socket) override {
    std::lock_guard lock(mutex);
    // Without the connection header.
    received[socket].emplace_back(message.begin() + 1, message.end());
    ++count;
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
    LockedRecorder client_events, server_events;
    ShardsOnThreads shards(certificates, client_events, server_events);
    ASSERT_TRUE(shards.ok()) << shards.error();

    TcpShard::ClientParameters client_parameters;
    client_parameters.security = tls ? 1 : 0;
    client_parameters.trusted_certificate = certificates.Certificate("a");
    client_parameters.socket_count = 2;
    client_parameters.timeout_ms = 60000;
    TcpConnection* connection =
        shards.client().CreateClientConnection(shards.address(), client_parameters);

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
    shards.Stop();
  }
}

}  // namespace
}  // namespace quendalith::shunt::connection
