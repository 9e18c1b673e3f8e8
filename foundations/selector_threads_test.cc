/*
 * Checks polls that have to wait: a datagram from another thread ends them, under huge time-outs
 * and under a run of signals. A helper thread either sends the datagram or runs the poll. It is
 * joined before the poll's result is checked, because returning from a test with a joinable
 * std::thread would end the process.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <array>
#include <limits>
#include <optional>
#include <thread>

#include "foundations/selector.h"
#include "foundations/testing/socket.h"

namespace quendalith::shunt::netcore {
namespace {

using namespace testing_support;
using Family = Address::Family;

TEST(SelectThreads, HugeTimeOutWaitsInsteadOfWrapping) {
  // A time-out near 2^64 ms must be capped, not wrapped into a deadline in
  // the past that returns 0 at once.
  UdpSocket socket = BoundUdp(Loopback(Family::IPV4));
  const Address self = socket.local_address().value();
  // The first value is one above the cap of seven days (7 * 86400000 = 604800000 ms), the second
  // the largest the type holds.
  for (std::uint64_t timeout : {std::uint64_t{604800001}, std::numeric_limits<std::uint64_t>::max()}) {
    std::thread sender([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_TRUE(socket.Send(self, Bytes("late")).ok());
    });
    Selector entry;
    entry.udp_socket = &socket;
    entry.wanted = Selector::kReadable;
    auto n = Select(&entry, 1, timeout);
    sender.join();
    ASSERT_TRUE(n.ok()) << n.message();
    EXPECT_EQ(n.value(), 1u);
    // Drains the datagram: left queued, it would make the second round's poll ready at once,
    // without any wait to test.
    std::array<std::uint8_t, 8> buffer{};
    UdpRecvMessage slot{nullptr, buffer, false};
    ASSERT_EQ(socket.Receive({&slot, 1}).value(), 1u);
  }
}

TEST(SelectThreads, SetWakesWhenAnotherThreadSends) {
  UdpSocket a = BoundUdp(Loopback(Family::IPV6));
  UdpSocket b = BoundUdp(Loopback(Family::IPV6));
  Selector entry;
  entry.udp_socket = &a;
  entry.wanted = Selector::kReadable;
  auto set = SelectorSet::Create(&entry, 1);
  ASSERT_TRUE(set.ok());
  std::thread sender([&] { EXPECT_TRUE(b.Send(a.local_address().value(), Bytes("x")).ok()); });
  // Either order of the threads passes: a datagram sent before the poll begins is already queued
  // and makes it return at once.
  auto n = set.value().Select(60000);
  sender.join();
  ASSERT_TRUE(n.ok()) << n.message();
  EXPECT_EQ(n.value(), 1u);
}

std::atomic<int> signals_handled{0};

void CountSignal(int) { signals_handled.fetch_add(1); }

TEST(SelectThreads, SignalsDoNotEndTheWait) {
  // A handler installed without SA_RESTART: poll fails with EINTR, which
  // must resume the wait rather than end it as a failure.
  struct sigaction action {};
  action.sa_handler = &CountSignal;
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  UdpSocket socket = BoundUdp(Loopback(Family::IPV4));
  const Address self = socket.local_address().value();
  std::atomic<bool> polling{false};
  // Written by the poller and read only after the join, so it needs no lock.
  std::optional<Result<std::size_t, ErrorCode>> polled;
  std::thread poller([&] {
    Selector entry;
    entry.udp_socket = &socket;
    entry.wanted = Selector::kReadable;
    polling.store(true);
    polled.emplace(Select(&entry, 1, 60000));
  });
  while (!polling.load()) std::this_thread::yield();
  // Some of these land while the poll waits; none may end it.
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(::pthread_kill(poller.native_handle(), SIGUSR1), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Sent only after the last signal, so a wait that a signal cut short would show as an error or a
  // count of 0.
  ASSERT_TRUE(socket.Send(self, Bytes("done")).ok());
  poller.join();
  ::sigaction(SIGUSR1, &previous, nullptr);

  // Not compared with 20: a signal sent while the same one is still pending merges with it.
  EXPECT_GT(signals_handled.load(), 0);
  ASSERT_TRUE(polled->ok()) << polled->message();
  EXPECT_EQ(polled->value(), 1u);
}

}  // namespace
}  // namespace quendalith::shunt::netcore
