#include "shunt/runtime/socket_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "foundations/testing/socket.h"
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

// A fake clock for tick durations: each session-manager tick advances it
// by the duration the test sets.
std::int64_t fake_now = 0;
std::int64_t FakeClock() { return fake_now; }

struct Loop {
  Loop()
      : layer(UdpDatagramLayer::Create(BoundUdp(Loopback(Address::Family::IPV4)), false).value()),
        peer(BoundUdp(Loopback(Address::Family::IPV4))),
        to(layer.local_address().value()) {}
  void Send(const Bytes& bytes) { ASSERT_TRUE(peer.Send(to, bytes).ok()); }
  UdpDatagramLayer layer;
  netcore::UdpSocket peer;
  Address to;
};

double Gauge(InternalMetrics& metrics, const char* key) {
  for (const auto& g : metrics.GetMetricSamples(0).gauges) {
    if (std::string_view(g.key) == key) return g.value;
  }
  return -1;
}

TEST(SocketRead, SkipsTruncatedDatagramsAndEndsQuietly) {
  Loop loop;
  loop.Send({1});
  loop.Send(Bytes(3000, 1));
  loop.Send({2});
  auto a = detail::SocketRead(loop.layer, std::nullopt);
  ASSERT_TRUE(a.ok() && *a);
  EXPECT_EQ((*a)->bytes.size(), 1u);
  auto b = detail::SocketRead(loop.layer, std::nullopt);  // the 3000 bytes are skipped
  ASSERT_TRUE(b.ok() && *b);
  EXPECT_EQ((*b)->bytes[0], 2);
  auto none = detail::SocketRead(loop.layer, std::nullopt);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  auto timed = detail::SocketRead(loop.layer, 1);
  ASSERT_TRUE(timed.ok());
  EXPECT_FALSE(*timed);
}

TEST(SocketDriver, TicksThenFeedsEveryDatagramButOversizedOnes) {
  Loop loop;
  InternalMetrics metrics;
  RecordingSessionManager manager;
  SocketDriver driver(loop.layer, manager, metrics);
  for (std::uint8_t i = 0; i < 20; ++i) loop.Send(i == 10 ? Bytes(2049, i) : Bytes{i, i});
  // Bounded: each pass reads whatever has arrived; loopback delivery is
  // immediate, but allow a few passes.
  for (int pass = 0; pass < 100 && manager.count() < 19; ++pass) driver(10000, 1);
  EXPECT_GE(manager.ticks, 1);
  ASSERT_EQ(manager.datagrams.size(), 19u);
  std::uint8_t expected = 0;
  for (const Bytes& d : manager.datagrams) {
    if (expected == 10) ++expected;
    EXPECT_EQ(d, (Bytes{expected, expected}));
    ++expected;
  }
  EXPECT_EQ(manager.senders[0], loop.peer.local_address().value());
  // Idle, no wait: the pass ticks and returns at once.
  const int ticks = manager.ticks;
  driver(10000, 0);
  EXPECT_EQ(manager.ticks, ticks + 1);
}

TEST(SocketDriver, ReadsForTheLongerOfTheIntervalAndTheTick) {
  // The fake clock moves 10 ms per datagram handled, and the tick takes
  // what the case says: a pass handles datagrams until its deadline.
  struct Case {
    const char* name;
    std::int64_t tick_ms;
    std::uint64_t interval_ms;
    std::size_t per_pass;
  };
  const Case cases[] = {
      {"interval longer than the tick", 0, 10, 1},
      {"tick of 30 ms, interval 10 ms", 30, 10, 3},
      {"interval of 50 ms", 5, 50, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Loop loop;
    InternalMetrics metrics;
    RecordingSessionManager manager;
    manager.on_tick = [&] { fake_now += c.tick_ms; };
    SocketDriver driver(loop.layer, manager, metrics, &FakeClock);
    for (std::uint8_t i = 0; i < 20; ++i) loop.Send({i});
    manager.on_input = [] { fake_now += 10; };
    std::size_t before = 0;
    for (int pass = 0; pass < 3; ++pass) {
      driver(c.interval_ms, 1);
      const std::size_t now_count = manager.count();
      EXPECT_EQ(now_count - before, c.per_pass) << "pass " << pass;
      before = now_count;
      fake_now += 1000;  // between passes
    }
  }
}

// Drivers end their read passes by this clock: one stepping by the kernel
// tick (the coarse clock, often 4 ms) stretches a 1 ms pass to the next
// tick and delays the session manager's timers by as much.
TEST(TimedTick, DefaultClockStepsByTheMillisecond) {
  InternalMetrics metrics;
  TimedTick tick(metrics);
  std::int64_t smallest = std::numeric_limits<std::int64_t>::max();
  std::int64_t last = tick.Now();
  int steps = 0;
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (steps < 20 && std::chrono::steady_clock::now() < guard) {
    const std::int64_t now = tick.Now();
    if (now == last) continue;
    smallest = std::min(smallest, now - last);
    last = now;
    ++steps;
  }
  EXPECT_EQ(smallest, 1);
}

TEST(TimedTick, GaugeSumsTheLastDurationOfLiveDrivers) {
  InternalMetrics metrics;
  TimedTick::EnableMetrics(metrics);
  RecordingSessionManager manager;
  std::int64_t step = 0;
  manager.on_tick = [&] { fake_now += step; };
  auto first = std::make_unique<TimedTick>(metrics, &FakeClock);
  auto second = std::make_unique<TimedTick>(metrics, &FakeClock);
  step = 3;
  EXPECT_EQ(first->Tick(manager), 3u);
  step = 5;
  EXPECT_EQ(second->Tick(manager), 5u);
  EXPECT_EQ(Gauge(metrics, "total_tick_duration_ms"), 8);
  step = 1;
  first->Tick(manager);
  EXPECT_EQ(Gauge(metrics, "total_tick_duration_ms"), 6);
  second.reset();
  EXPECT_EQ(Gauge(metrics, "total_tick_duration_ms"), 1);
  first.reset();
  EXPECT_EQ(Gauge(metrics, "total_tick_duration_ms"), 0);
}

TEST(ShardedSocketDriver, RefusesToRunWithoutShards) {
  Loop loop;
  InternalMetrics metrics;
  FirstByteCoordinator coordinator;
  auto driver = ShardedSocketDriver::Create(loop.layer, coordinator, 8, {}, metrics);
  ASSERT_FALSE(driver.ok());
  EXPECT_EQ(driver.error().code, shunt::ErrorCode::INVALID_ARGUMENT);
  EXPECT_EQ(driver.message(), "unsupported transport");
  // The constructor itself drops what it cannot route instead of dividing
  // by zero.
  ShardedSocketDriver empty(loop.layer, coordinator, 8, {}, metrics);
  loop.Send({1});
  empty.SocketRead(1000, 1);
}

TEST(ShardedSocketDriver, RoutesBySessionIdAndDropsWhatNoShardCanTake) {
  Loop loop;
  InternalMetrics metrics;
  FirstByteCoordinator coordinator;
  RecordingSessionManager managers[4];
  qsl::vector<SessionManagerInterface*> list = {&managers[0], &managers[1], &managers[2],
                                                &managers[3]};
  auto driver = ShardedSocketDriver::Create(loop.layer, coordinator, /*capacity=*/2, list,
                                            metrics).value();
  // Session 10 -> shard 2 (three of them: the third finds the queue full);
  // 0xff has no session; 2049 bytes never arrive; 5 -> shard 1.
  const Bytes datagrams[] = {{10, 1}, {0xff}, {10, 2}, Bytes(2049, 10), {10, 3}, {5, 1}};
  for (const Bytes& d : datagrams) loop.Send(d);
  for (int i = 0; i < 5; ++i) driver->SocketRead(1000, 1);  // the long one is skipped within a read
  EXPECT_EQ(driver->queued(2), 2u);
  EXPECT_EQ(driver->queued(1), 1u);
  for (std::uint64_t s = 0; s < 4; ++s) driver->ShardRead(s, 10000, 0);
  EXPECT_EQ(managers[2].datagrams, (std::vector<Bytes>{{10, 1}, {10, 2}}));
  EXPECT_EQ(managers[2].routed_ids, (std::vector<std::uint64_t>{10, 10}));
  EXPECT_EQ(managers[1].datagrams, (std::vector<Bytes>{{5, 1}}));
  EXPECT_TRUE(managers[0].datagrams.empty());
  EXPECT_TRUE(managers[3].datagrams.empty());
  for (auto& m : managers) EXPECT_EQ(m.ticks, 1);
}

}  // namespace
}  // namespace quendalith::shunt::datagram
