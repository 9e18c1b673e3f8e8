/*
 * Exercises a simulated lossy datagram link at three levels: a bare channel driven by explicit
 * times, a network of addressed endpoints on a hand-moved clock, and a relay between real loopback
 * sockets. The channel tests push numbered datagrams, pop them by due time and compare arrivals
 * with the channel's own counters. The first two levels never sleep, because time is just a number
 * the test supplies. The relay test runs in real time and retries until something gets through.
 */
#include "tests/support/lossy_network.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

namespace quendalith::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Two bytes, low byte first: 300 becomes {44, 1}. Numbers up to 65535 stay distinct, which covers
// the 2000 in use.
Bytes Numbered(std::uint32_t i) { return {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)}; }
// Reads two bytes unchecked, so it takes only what Numbered built.
std::uint32_t NumberOf(const Bytes& b) { return b[0] | (b[1] << 8); }

// Pushes 2000 numbered datagrams one per millisecond and drains to the end.
std::vector<std::uint32_t> Deliver(const LossyOptions& options, LossyCounters* counters = nullptr) {
  LossyChannel channel(options);
  std::vector<std::uint32_t> out;
  std::uint64_t now = 0;
  for (std::uint32_t i = 0; i < 2000; ++i, ++now) {
    channel.Push(Numbered(i), now);
    for (auto& b : channel.PopDue(now)) out.push_back(NumberOf(b));
  }
  // Delayed datagrams are still queued after the last push. Jumping straight to each due time
  // drains them, and the empty optional ends the loop.
  while (auto due = channel.NextDueMs()) {
    for (auto& b : channel.PopDue(*due)) out.push_back(NumberOf(b));
  }
  if (counters) *counters = channel.counters();
  return out;
}

TEST(LossyChannel, OneSeedReproducesARunAndAnotherSeedDiffers) {
  LossyOptions options{.seed = 7, .loss = 0.1, .duplicate = 0.05, .reorder = 0.1,
                       .min_delay_ms = 1, .max_delay_ms = 20};
  // Each Deliver builds its own channel, so equal results show that the options alone decide the
  // run.
  EXPECT_EQ(Deliver(options), Deliver(options));
  LossyOptions other = options;
  other.seed = 8;
  EXPECT_NE(Deliver(options), Deliver(other));
}

TEST(LossyChannel, CountsMatchWhatArrives) {
  struct Case {
    const char* name;
    LossyOptions options;
  };
  Case cases[] = {
      {"perfect", {.seed = 1}},
      {"loss", {.seed = 2, .loss = 0.3}},
      {"duplicates", {.seed = 3, .duplicate = 0.2}},
      {"reorder", {.seed = 4, .reorder = 0.3, .reorder_delay_ms = 10}},
      {"all", {.seed = 5, .loss = 0.1, .duplicate = 0.1, .reorder = 0.1, .max_delay_ms = 30}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LossyCounters counters;
    auto out = Deliver(c.options, &counters);
    EXPECT_EQ(counters.sent, 2000u);
    EXPECT_EQ(counters.delivered, out.size());
    // With 600 dropped and none duplicated, 1400 must arrive.
    EXPECT_EQ(out.size(), counters.sent - counters.dropped + counters.duplicated);
    // Equal neighbours still count as sorted, so duplicates alone do not break the order, and gaps
    // from loss do not either.
    bool in_order = std::is_sorted(out.begin(), out.end());
    EXPECT_EQ(in_order, c.options.reorder == 0 && c.options.max_delay_ms == 0);
    if (c.options.loss > 0) {
      EXPECT_GT(counters.dropped, 0u);
    }
    if (c.options.duplicate > 0) {
      EXPECT_GT(counters.duplicated, 0u);
    }
  }
}

TEST(LossyChannel, NothingIsDeliveredBeforeItsDelay) {
  // Equal bounds fix the delay at 10 ms: pushed at 100, due at exactly 110 and not at 109.
  LossyChannel channel({.seed = 1, .min_delay_ms = 10, .max_delay_ms = 10});
  channel.Push(Numbered(1), 100);
  EXPECT_TRUE(channel.PopDue(109).empty());
  EXPECT_EQ(channel.NextDueMs(), 110u);
  EXPECT_EQ(channel.PopDue(110).size(), 1u);
}

TEST(LossyNetwork, EndpointsExchangeByAddressOnAManualClock) {
  std::uint64_t now = 0;
  // The clock reads `now` by reference, so assigning to it moves the network's time.
  LossyNetwork network({.seed = 1, .min_delay_ms = 5, .max_delay_ms = 5}, [&] { return now; });
  auto a_address = shunt::netcore::detail::LoopbackAddress(shunt::netcore::Address::Family::IPV4, 4000);
  auto b_address = shunt::netcore::detail::LoopbackAddress(shunt::netcore::Address::Family::IPV4, 4001);
  // The 100 is this endpoint's message limit, which the 101-byte send below exceeds by one.
  auto a = network.CreateEndpoint(a_address, 100);
  auto b = network.CreateEndpoint(b_address);
  Bytes payload{1, 2, 3};
  ASSERT_TRUE(a->Send(b_address, payload).ok());
  EXPECT_EQ(a->Send(b_address, Bytes(101)).error().code, shunt::netcore::ErrorCode::MESSAGE_TOO_LARGE);
  EXPECT_EQ(b->Receive(std::nullopt).error().code, shunt::netcore::ErrorCode::WOULD_BLOCK);
  now = 5;
  // The datagram is due now, but its sender must not see it.
  EXPECT_EQ(a->Receive(std::nullopt).error().code, shunt::netcore::ErrorCode::WOULD_BLOCK);
  auto got = b->Receive(std::nullopt);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got->sender, a_address);
  EXPECT_EQ(Bytes(got->bytes.begin(), got->bytes.end()), payload);
  ASSERT_TRUE(b->Shutdown().ok());
  EXPECT_EQ(b->Receive(1000).error().code, shunt::netcore::ErrorCode::SHUT_DOWN);
}

TEST(LossyUdpRelay, CarriesBothWaysOnLoopbackAndDropsWhatItIsTold) {
  auto socket = [](std::uint16_t* port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    // The zeroed port lets the kernel pick a free one, which getsockname then reads back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    *port = ntohs(a.sin_port);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  };
  std::uint16_t server_port = 0, client_port = 0;
  int server = socket(&server_port);
  int client = socket(&client_port);
  LossyUdpRelay relay({.seed = 3, .loss = 0.5}, server_port);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(relay.port());
  // Half are lost: send until one gets through, then answer it.
  char buffer[16];
  // Holds the address the server saw, so the answer returns through the relay instead of going
  // straight to the client.
  sockaddr_in from{};
  socklen_t from_length = sizeof from;
  ssize_t n = -1;
  // A timed-out receive gives -1 and triggers another send: at most 50 tries of 200 ms, about 10
  // seconds.
  for (int i = 0; i < 50 && n < 0; ++i) {
    ::sendto(client, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    timeval tv{0, 200000};
    ::setsockopt(server, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    n = ::recvfrom(server, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
  }
  ASSERT_EQ(n, 4);
  ssize_t back = -1;
  for (int i = 0; i < 50 && back < 0; ++i) {
    ::sendto(server, "pong", 4, 0, reinterpret_cast<sockaddr*>(&from), from_length);
    timeval tv{0, 200000};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    back = ::recv(client, buffer, sizeof buffer, 0);
  }
  ASSERT_EQ(back, 4);
  EXPECT_EQ(std::string(buffer, 4), "pong");
  EXPECT_GE(relay.upstream_counters().sent, 1u);
  ::close(server);
  ::close(client);
}

}  // namespace
}  // namespace quendalith::testing
