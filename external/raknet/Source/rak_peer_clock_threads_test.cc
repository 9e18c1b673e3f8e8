// The update cycle's timers (regular ping, keep-alive ping, close of
// half-open entries) on a clock stepped by the test, across the wrap of the
// 32-bit millisecond time.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "external/raknet/Source/get_time.h"
#include "external/raknet/Source/internal_packet.h"
#include "external/raknet/Source/message_layouts.h"
#include "external/raknet/Source/rak_peer.h"
#include "external/raknet/Source/testing/clock_offset.h"
#include "external/raknet/Source/testing/peer_harness.h"
#include "external/raknet/Source/testing/udp_relay.h"

namespace RakNet {
namespace {

using testing::PeerHarness;

// Counts the connected pings a peer receives, by reliability.
class PingCounter : public PluginInterface2 {
 public:
  bool UsesReliabilityLayer() const override { return true; }
  void OnInternalPacket(InternalPacket* message, std::uint32_t, const SystemAddress&, TimeMS,
                        int is_send) override {
    if (is_send != 0 || message->data == nullptr || message->data[0] != ConnectedPing) return;
    (message->reliability == Reliable ? reliable : unreliable).fetch_add(1);
  }
  std::atomic<int> reliable{0};
  std::atomic<int> unreliable{0};
};

// Polls `done` every millisecond for up to `limit_ms` of real time (a hang
// guard: the library clock is the one the test steps).
template <typename Done>
bool Eventually(Done done, std::uint32_t limit_ms = 5000) {
  for (std::uint32_t waited = 0; waited < limit_ms; ++waited) {
    if (done()) return true;
    RakSleep(1);
  }
  return done();
}

constexpr TimeUS kWrapUs = (TimeUS{1} << 32) * 1000;

// Puts the library clock `lead_ms` before the 32-bit millisecond wrap; the
// test then steps it forward. The offset goes back to 0 afterwards, when no
// peer of the test is left.
class ClockWrap : public ::testing::Test {
 protected:
  void StartBeforeWrap(std::uint32_t lead_ms) {
    SetClockOffsetForTesting(0);
    SetClockOffsetForTesting(kWrapUs - std::uint64_t{lead_ms} * 1000 - GetTimeUS());
  }
  static void Step(std::uint32_t ms) {
    SetClockOffsetForTesting(ClockOffsetForTesting() + std::uint64_t{ms} * 1000);
  }
  static bool Wrapped() { return GetTimeUS() >= kWrapUs; }
  void TearDown() override { SetClockOffsetForTesting(0); }

  // A connected pair; the server counts the pings the client sends.
  void Connect(std::unique_ptr<PeerHarness>& server, std::unique_ptr<PeerHarness>& client,
               PingCounter& counter) {
    server = std::make_unique<PeerHarness>(2, 2);
    client = std::make_unique<PeerHarness>(1, 0);
    server->peer->AttachPlugin(&counter);
    ASSERT_EQ(client->ConnectTo(server->port), ConnectStarted);
    ASSERT_TRUE(client->WaitFor(ConnectAccepted));
    ASSERT_TRUE(server->WaitFor(ConnectConfirmed));
  }
};

// With occasional pings on, an unreliable ping goes out every 5000 ms, also
// after the wrap (a plain `>` against a time stored before the wrap would
// stop them for good).
TEST_F(ClockWrap, RegularPingEvery5000MsAcrossTheWrap) {
  StartBeforeWrap(8000);
  PingCounter counter;
  std::unique_ptr<PeerHarness> server;
  std::unique_ptr<PeerHarness> client;
  Connect(server, client, counter);
  client->peer->SetOccasionalPing(true);
  // Pings go at once until the first pong; the handshake sends one too.
  ASSERT_TRUE(Eventually([&] { return counter.unreliable.load() >= 1; }));
  ASSERT_TRUE(
      Eventually([&] { return client->peer->GetLowestPing(server->Address()) != 0xFFFF; }));
  RakSleep(50);
  // From one regular ping on, the next is due 5000 ms later.
  const int first = counter.unreliable.load();
  Step(5100);
  ASSERT_TRUE(Eventually([&] { return counter.unreliable.load() > first; }));
  for (int round = 0; round < 3; ++round) {
    const int before = counter.unreliable.load();
    Step(4000);  // not yet due
    RakSleep(100);
    EXPECT_EQ(counter.unreliable.load(), before) << round;
    Step(1100);
    EXPECT_TRUE(Eventually([&] { return counter.unreliable.load() > before; })) << round;
  }
  EXPECT_TRUE(Wrapped());
  EXPECT_EQ(client->peer->GetConnectionState(server->Address()), StateConnected);
  server->peer->DetachPlugin(&counter);
}

// With occasional pings off, a connection is pinged (unreliably) until its
// first pong; then only the reliable keep-alive follows, once half the
// time-out passed since the last reliable send. Both go on after the wrap.
TEST_F(ClockWrap, KeepAliveAfterHalfTheTimeoutAcrossTheWrap) {
  StartBeforeWrap(1500);
  PingCounter counter;
  std::unique_ptr<PeerHarness> server;
  std::unique_ptr<PeerHarness> client;
  Connect(server, client, counter);
  client->peer->SetTimeoutTime(4000, server->Address());
  ASSERT_TRUE(Eventually([&] { return counter.unreliable.load() >= 1; }));
  ASSERT_TRUE(Eventually([&] { return client->peer->GetLowestPing(server->Address()) != 0xFFFF; }));
  const int unreliable = counter.unreliable.load();
  for (int round = 0; round < 3; ++round) {
    const int before = counter.reliable.load();
    Step(1500);  // below half the time-out
    RakSleep(100);
    EXPECT_EQ(counter.reliable.load(), before) << round;
    Step(1000);
    EXPECT_TRUE(Eventually([&] { return counter.reliable.load() > before; })) << round;
    // Let the ping's acknowledgement come back: a keep-alive only goes
    // while nothing waits for resending.
    RakSleep(50);
  }
  EXPECT_TRUE(Wrapped());
  EXPECT_EQ(counter.unreliable.load(), unreliable);
  EXPECT_EQ(client->peer->GetConnectionState(server->Address()), StateConnected);
  server->peer->DetachPlugin(&counter);
}

// An entry left half-open by the unconnected handshake is closed once it is
// more than 10000 ms old, also when it was made before the wrap.
TEST_F(ClockWrap, HalfOpenEntryClosesAfter10SecondsAcrossTheWrap) {
  StartBeforeWrap(1000);
  PeerHarness server(2, 2);
  testing::LoopbackSocket raw;
  BitStream request;
  WriteHandshakeRequest2(&request, server.Address(), 1200, RakNetGUID(4321));
  raw.SendTo(server.port, request.GetData(), request.GetNumberOfBytesUsed());
  ASSERT_FALSE(raw.Receive(3000).empty());
  const SystemAddress from("127.0.0.1", raw.port());
  ASSERT_EQ(server.peer->GetConnectionState(from), StateConnecting);
  Step(9000);
  RakSleep(100);
  EXPECT_EQ(server.peer->GetConnectionState(from), StateConnecting);
  Step(1200);
  EXPECT_TRUE(Wrapped());
  EXPECT_TRUE(Eventually([&] { return server.peer->GetConnectionState(from) != StateConnecting; }));
}

}  // namespace
}  // namespace RakNet
