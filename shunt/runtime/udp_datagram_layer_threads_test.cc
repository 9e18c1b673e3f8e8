// Buffered sending from several threads while another flushes: every
// datagram queued is sent exactly once and per-thread order holds.
#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <vector>

#include "foundations/testing/socket.h"
#include "shunt/runtime/udp_datagram_layer.h"

namespace quendalith::shunt::datagram {
namespace {

using netcore::Address;
using netcore::testing_support::BoundUdp;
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

}  // namespace
}  // namespace quendalith::shunt::datagram
