/*
 * Checks the two ways one UDP handle may be shared between threads: Shutdown against a receive
 * that may be blocked, and several senders alongside one receiver. Both tests use blocking sockets
 * and join their threads before the final checks.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "foundations/testing/socket.h"
#include "foundations/udp_socket.h"

namespace quendalith::shunt::netcore {
namespace {

using namespace testing_support;
using Family = Address::Family;

TEST(UdpSocketThreads, ShutdownWakesABlockedReceive) {
  for (Family family : {Family::IPV4, Family::IPV6}) {
    SCOPED_TRACE(static_cast<int>(family));
    UdpSocket socket = BoundUdp(Any(family));
    const std::uint16_t port = socket.local_address().value().port();

    Address source;
    std::array<std::uint8_t, 16> buffer{};
    UdpRecvMessage slot{&source, buffer, false};
    // Starts as an error, so the checks below pass only if the thread really stored a result.
    Result<std::size_t, ErrorCode> received = MakeError(ErrorCode::OTHER, "not run");
    std::thread receiver([&] { received = socket.Receive({&slot, 1}); });
    // Whether the receiver blocks yet or not, the datagram waits for it.
    ASSERT_TRUE(socket.Shutdown().ok());
    // The join also orders the thread's writes to received, slot and source before the reads
    // below.
    receiver.join();

    ASSERT_TRUE(received.ok()) << received.message();
    EXPECT_EQ(received.value(), 1u);
    EXPECT_EQ(slot.buffer.size(), 0u);
    EXPECT_EQ(source.port(), port);
  }
}

TEST(UdpSocketThreads, SendersOnSeveralThreadsWhileOneReceives) {
  UdpSocket receiver = BoundUdp(Loopback(Family::IPV4));
  ASSERT_TRUE(receiver.SetRecvBufferSize(1 << 20).ok());
  const Address to = receiver.local_address().value();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 50;

  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&receiver, &to, t] {
      std::array<std::uint8_t, 2> payload{static_cast<std::uint8_t>(t), 0};
      for (int i = 0; i < kPerThread; ++i) {
        // The payload can be overwritten on each pass, since the system has copied the datagram by
        // the time Send returns.
        payload[1] = static_cast<std::uint8_t>(i);
        UdpSendMessage message{&to, payload};
        // The receiving socket itself sends too: sends and a receive share it.
        EXPECT_EQ(receiver.Send({&message, 1}).value(), 1u);
      }
    });
  }
  // The number expected next from each sender. Datagrams of different senders may mix freely, but
  // sender 2 must show up as (2, 0), (2, 1) and so on.
  std::array<int, kThreads> next{};
  int total = 0;
  std::array<std::array<std::uint8_t, 8>, 16> buffers{};
  // A round takes at most 16 of the 200 datagrams, so at least 13 rounds are needed.
  for (int round = 0; round < 10000 && total < kThreads * kPerThread; ++round) {
    std::array<UdpRecvMessage, 16> slots;
    for (std::size_t i = 0; i < slots.size(); ++i) slots[i] = {nullptr, buffers[i], false};
    auto n = receiver.Receive(slots);
    ASSERT_TRUE(n.ok()) << n.message();
    for (std::size_t i = 0; i < n.value(); ++i) {
      ASSERT_EQ(slots[i].buffer.size(), 2u);
      const int t = slots[i].buffer[0];
      ASSERT_LT(t, kThreads);
      EXPECT_EQ(slots[i].buffer[1], next[t]) << "datagrams of one sender keep their order";
      ++next[t];
      ++total;
    }
  }
  for (auto& s : senders) s.join();
  EXPECT_EQ(total, kThreads * kPerThread);
}

}  // namespace
}  // namespace quendalith::shunt::netcore
