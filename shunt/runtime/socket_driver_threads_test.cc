// The sharded driver as the runtime runs it: a reader thread and one
// thread per shard, all at once, for a bounded number of datagrams.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "foundations/testing/socket.h"
#include "shunt/runtime/socket_driver.h"
#include "shunt/runtime/testing/socket_driver.h"
#include "shunt/runtime/udp_datagram_layer.h"

namespace quendalith::shunt::datagram {
namespace {

using netcore::Address;
using netcore::testing_support::BoundUdp;
using netcore::testing_support::Loopback;
using testing::Bytes;
using testing::FirstByteCoordinator;
using testing::RecordingSessionManager;

TEST(ShardedSocketDriverThreads, ReaderAndShardTasksMoveDatagramsForManySessions) {
  UdpDatagramLayer layer =
      UdpDatagramLayer::Create(BoundUdp(Loopback(Address::Family::IPV4)), false).value();
  netcore::UdpSocket peer = BoundUdp(Loopback(Address::Family::IPV4));
  const Address to = layer.local_address().value();
  InternalMetrics metrics;
  FirstByteCoordinator coordinator;
  constexpr int kShards = 3;
  RecordingSessionManager managers[kShards];
  qsl::vector<SessionManagerInterface*> list = {&managers[0], &managers[1], &managers[2]};
  auto driver = ShardedSocketDriver::Create(layer, coordinator, 4096, list, metrics).value();

  constexpr int kSessions = 30;
  constexpr int kPerSession = 20;
  std::atomic<bool> running{true};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    while (running) driver->SocketRead(5, 1);
  });
  for (int s = 0; s < kShards; ++s) {
    threads.emplace_back([&, s] {
      while (running) driver->ShardRead(s, 10, 1);
    });
  }
  auto delivered = [&] {
    std::size_t total = 0;
    for (auto& m : managers) total += m.count();
    return total;
  };
  // One round per session at a time, waiting (bounded) for each round to be
  // delivered so the socket's receive buffer never overflows.
  for (int i = 0; i < kPerSession; ++i) {
    for (int session = 0; session < kSessions; ++session) {
      const Bytes d = {static_cast<std::uint8_t>(session), static_cast<std::uint8_t>(i)};
      ASSERT_TRUE(peer.Send(to, d).ok());
    }
    const std::size_t want = static_cast<std::size_t>((i + 1) * kSessions);
    for (int spin = 0; spin < 5000 && delivered() < want; ++spin) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  running = false;
  for (auto& t : threads) t.join();

  for (int s = 0; s < kShards; ++s) {
    std::vector<int> next(kSessions, 0);
    ASSERT_EQ(managers[s].datagrams.size(), static_cast<std::size_t>(kSessions / kShards * kPerSession));
    for (const Bytes& d : managers[s].datagrams) {
      EXPECT_EQ(d[0] % kShards, s);              // the shard that owns the session
      EXPECT_EQ(d[1], next[d[0]]++);             // in order per session
    }
  }
}

// A waiting pass ticks when the manager's deadline is due or its wake
// event fired, then feeds datagrams and waits for more until the next
// deadline; only a wake-up ends a wait for a far deadline.
TEST(SocketDriver, WaitingPassTicksOnDeadlinesAndWakeUpsAndFeedsDatagrams) {
  UdpDatagramLayer layer =
      UdpDatagramLayer::Create(BoundUdp(Loopback(Address::Family::IPV4)), false).value();
  netcore::UdpSocket peer = BoundUdp(Loopback(Address::Family::IPV4));
  const Address to = layer.local_address().value();
  InternalMetrics metrics;
  RecordingSessionManager manager;
  manager.waiting = true;
  ASSERT_TRUE(manager.wake.valid());
  SocketDriver driver(layer, manager, metrics);
  // Every deadline due at once: a tick per pass, and the datagrams that
  // came are fed.
  manager.next_delay_us = 0;
  driver.WaitingPass(1);
  driver.WaitingPass(1);
  EXPECT_EQ(manager.ticks, 2);
  ASSERT_TRUE(peer.Send(to, Bytes{7, 7}).ok());
  ASSERT_TRUE(peer.Send(to, Bytes{8}).ok());
  for (int pass = 0; pass < 100000 && manager.count() < 2; ++pass) driver.WaitingPass(1);
  ASSERT_EQ(manager.datagrams.size(), 2u);
  EXPECT_EQ(manager.datagrams[0], (Bytes{7, 7}));
  EXPECT_EQ(manager.datagrams[1], (Bytes{8}));
  // A far deadline (an hour): each pass ticks (the first because the last
  // deadline was due, the second for the wake-up that ended the first's
  // wait), then waits until the next wake-up. A lost wake-up hangs here.
  constexpr std::int64_t kHour = 3600000000;
  manager.next_delay_us = kHour;
  const int ticks = manager.ticks;
  std::thread waker([&] {
    for (int target = ticks + 1; target <= ticks + 2; ++target) {
      while (manager.ticks < target) std::this_thread::yield();
      manager.wake.Wake();
    }
  });
  driver.WaitingPass(1, kHour);
  EXPECT_EQ(manager.ticks, ticks + 1);
  driver.WaitingPass(1, kHour);
  waker.join();
  EXPECT_EQ(manager.ticks, ticks + 2);
}

}  // namespace
}  // namespace quendalith::shunt::datagram
