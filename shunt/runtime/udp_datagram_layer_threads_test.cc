// Buffered sending from several threads while another flushes: every
// datagram queued is sent exactly once and per-thread order holds. Reports
// of a closed port drawn by one thread cost no other thread a datagram.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "foundations/testing/socket.h"
#include "shunt/runtime/udp_datagram_layer.h"

namespace quendalith::shunt::datagram {
namespace {

using netcore::Address;
using netcore::testing_support::BoundUdp;
using netcore::testing_support::DescriptorOf;
using netcore::testing_support::Loopback;

TEST(UdpDatagramLayerThreads, ConcurrentBufferedSendersAndFlushLoseNothing) {
  UdpDatagramLayer layer =
      UdpDatagramLayer::Create(BoundUdp(Loopback(Address::Family::IPV4)), true).value();
  netcore::UdpSocket peer = BoundUdp(Loopback(Address::Family::IPV4));
  (void)peer.SetRecvBufferSize(4 << 20);
  const Address to = peer.local_address().value();

  constexpr int kThreads = 3;
  constexpr int kPerThread = 150;
  std::atomic<int> senders_done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(i)};
        EXPECT_TRUE(layer.Send(to, bytes).ok());
      }
      senders_done.fetch_add(1);
    });
  }
  threads.emplace_back([&] {
    while (senders_done.load() < kThreads) EXPECT_TRUE(layer.Flush().ok());
    EXPECT_TRUE(layer.Flush().ok());
  });

  // The receiver drains concurrently so the peer's buffer never overflows.
  std::map<int, std::vector<int>> seen;
  int total = 0;
  std::uint8_t buffer[64];
  while (total < kThreads * kPerThread) {
    netcore::UdpRecvMessage slot{nullptr, buffer, false};
    auto n = peer.Receive({&slot, 1});
    ASSERT_TRUE(n.ok()) << n.message();
    ASSERT_EQ(slot.buffer.size(), 2u);
    seen[slot.buffer[0]].push_back(slot.buffer[1]);
    ++total;
  }
  for (auto& t : threads) t.join();
  for (auto& [thread, values] : seen) {
    ASSERT_EQ(values.size(), static_cast<std::size_t>(kPerThread));
    for (int i = 0; i < kPerThread; ++i) EXPECT_EQ(values[i], i);
  }
  EXPECT_EQ(layer.queued(), 0u);
}

// With reports asked for, one thread keeps sending to a closed port while
// two others send to a live peer (one by one, and in batches) and a reader
// takes what comes: whichever thread meets or takes a report, every
// datagram to the peer arrives, and the closed port is counted.
TEST(UdpDatagramLayerThreads, ReportsOfAClosedPortCostOtherSendersNothing) {
  UdpDatagramLayer layer =
      UdpDatagramLayer::Create(BoundUdp(Loopback(Address::Family::IPV4)), false).value();
  layer.ReportPortUnreachable();
  netcore::UdpSocket peer = BoundUdp(Loopback(Address::Family::IPV4));
  (void)peer.SetRecvBufferSize(4 << 20);
  const Address to = peer.local_address().value();
  const Address closed = [] {
    netcore::UdpSocket gone = BoundUdp(Loopback(Address::Family::IPV4));
    return gone.local_address().value();
  }();

  // Each report fails at most two calls (one as it comes, one when an
  // earlier one is taken before it): no caller meets more than the 32
  // retries a run of refusals is given.
  constexpr int kClosed = 16;
  constexpr int kPerThread = 200;
  constexpr int kBatch = 10;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    const std::uint8_t bytes[1] = {0xEE};
    for (int i = 0; i < kClosed; ++i) (void)layer.Send(closed, bytes);
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kPerThread; ++i) {
      const std::uint8_t bytes[2] = {0, static_cast<std::uint8_t>(i)};
      auto sent = layer.Send(to, bytes);
      EXPECT_TRUE(sent.ok()) << sent.message();
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kPerThread; i += kBatch) {
      std::vector<qsl::small_devector<std::uint8_t>> batch;
      for (int j = i; j < i + kBatch; ++j) {
        const std::uint8_t bytes[2] = {1, static_cast<std::uint8_t>(j)};
        batch.emplace_back(std::span<const std::uint8_t>(bytes));
      }
      auto sent = layer.SendBatch(to, batch);
      EXPECT_TRUE(sent.ok()) << sent.message();
    }
  });
  std::thread reader([&] {
    while (!stop.load()) (void)layer.Receive(5);
  });

  // Bounded: a lost datagram ends the wait.
  std::map<int, std::vector<int>> seen;
  std::uint8_t buffer[64];
  for (int total = 0; total < 2 * kPerThread; ++total) {
    pollfd readable{DescriptorOf(peer), POLLIN, 0};
    if (::poll(&readable, 1, 5000) != 1) break;
    netcore::UdpRecvMessage slot{nullptr, buffer, false};
    auto n = peer.Receive({&slot, 1});
    EXPECT_TRUE(n.ok()) << n.message();
    EXPECT_EQ(slot.buffer.size(), 2u);
    if (n.ok() && slot.buffer.size() == 2) seen[slot.buffer[0]].push_back(slot.buffer[1]);
  }
  for (auto& t : threads) t.join();
  stop.store(true);
  reader.join();
  ASSERT_EQ(seen.size(), 2u);
  for (auto& [thread, values] : seen) {
    SCOPED_TRACE(thread == 0 ? "one by one" : "in batches");
    ASSERT_EQ(values.size(), static_cast<std::size_t>(kPerThread));
    for (int i = 0; i < kPerThread; ++i) EXPECT_EQ(values[i], i);
  }
  EXPECT_GE(layer.PortUnreachableReports(&closed), 1u);
  EXPECT_EQ(layer.PortUnreachableReports(&to), 0u);
}

}  // namespace
}  // namespace quendalith::shunt::datagram
