// Limits of the peer: the cap on received datagrams waiting for the update
// cycle, the random part of the GUID, and the clamp of a connection
// attempt's count.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "external/raknet/Source/get_time.h"
#include "external/raknet/Source/message_layouts.h"
#include "external/raknet/Source/rak_peer.h"
#include "external/raknet/Source/testing/peer_harness.h"
#include "external/raknet/Source/testing/udp_relay.h"

namespace RakNet {
namespace {

using testing::LoopbackSocket;
using testing::PeerHarness;

std::atomic<int> g_filtered{0};

bool CountDatagram(RNS2RecvStruct*) {
  g_filtered.fetch_add(1);
  return true;
}

// Holds the thread that routes an unconnected datagram on `holder` inside
// the peer (table lock held) until Release.
class Gate : public PluginInterface2 {
 public:
  bool UsesReliabilityLayer() const override { return true; }
  void OnDirectSocketReceive(const char*, std::uint32_t, const SystemAddress&) override {
    if (std::this_thread::get_id() != holder.load()) return;
    std::unique_lock<std::mutex> lock(mutex_);
    held_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
  }
  void WaitUntilHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return held_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  std::atomic<std::thread::id> holder{};

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
};

// While the connections are busy, at most 8192 received datagrams wait;
// the rest are dropped and counted, and the peer serves again afterwards.
TEST(RakPeerLimits, ReceivedDatagramQueueIsCappedAndDropsAreCounted) {
  PeerHarness server(2, 2);
  LoopbackSocket raw;
  const auto answered_ping = [&] {
    std::vector<unsigned char> pong;
    for (int i = 0; i < 100 && pong.empty(); ++i) {
      BitStream ping;
      WriteOfflinePing(&ping, OfflinePing, GetTime(), RakNetGUID(6));
      raw.SendTo(server.port, ping.GetData(), ping.GetNumberOfBytesUsed());
      pong = raw.Receive(100);
    }
    return !pong.empty() && pong[0] == OfflinePong;
  };
  // Once answered, nothing from before (such as the socket's own test
  // datagram) is left in the queue.
  ASSERT_TRUE(answered_ping());
  server.peer->SetIncomingDatagramEventHandler(&CountDatagram);
  g_filtered.store(0);
  Gate gate;
  server.peer->AttachPlugin(&gate);
  std::thread holder([&] {
    gate.holder.store(std::this_thread::get_id());
    BitStream ping;
    WriteOfflinePing(&ping, OfflinePing, GetTime(), RakNetGUID(5));
    server.peer->InjectDatagram(SystemAddress("127.0.0.1", 40001),
                                reinterpret_cast<const char*>(ping.GetData()),
                                ping.GetNumberOfBytesUsed());
  });
  gate.WaitUntilHeld();

  constexpr int kSent = 9000;
  const unsigned char junk[1] = {0xEE};
  for (int sent = 0; sent < kSent;) {
    // Bursts the kernel buffer holds whole; then wait for the receive
    // thread to take them.
    for (int i = 0; i < 64 && sent < kSent; ++i, ++sent) raw.SendTo(server.port, junk, 1);
    for (int waited = 0; g_filtered.load() < sent && waited < 2000; ++waited) RakSleep(1);
  }
  // Whatever the kernel let through went to the queue or was dropped.
  const int taken = g_filtered.load();
  EXPECT_GT(taken, 8192);
  // The filter runs just before the block is queued or dropped.
  for (int waited = 0; waited < 2000 && server.peer->DroppedDatagramCount() <
                                            static_cast<std::uint64_t>(taken - 8192);
       ++waited) {
    RakSleep(1);
  }
  EXPECT_EQ(server.peer->DroppedDatagramCount(), static_cast<std::uint64_t>(taken - 8192));

  gate.Release();
  holder.join();
  server.peer->DetachPlugin(&gate);
  server.peer->SetIncomingDatagramEventHandler(nullptr);
  // The backlog is worked off and the peer answers again.
  EXPECT_TRUE(answered_ping());
}

// GUIDs made in the same instant still differ in their high half: random
// bits are mixed in, so two peers of one machine never take each other's
// loopback traffic. A wall-clock GUID alone would share its high 32 bits.
TEST(RakPeerLimits, GuidsCarryRandomBits) {
  std::set<std::uint64_t> guids;
  std::set<std::uint32_t> high_halves;
  for (int i = 0; i < 64; ++i) {
    RakPeer peer;
    const std::uint64_t guid = peer.GetMyGUID().value;
    EXPECT_NE(guid, 0u);
    EXPECT_NE(guid, UNASSIGNED_RAKNET_GUID.value);
    guids.insert(guid);
    high_halves.insert(static_cast<std::uint32_t>(guid >> 32));
  }
  EXPECT_EQ(guids.size(), 64u);
  EXPECT_GT(high_halves.size(), 32u);
}

// A connection attempt sends attempt count + 1 probes, the count clamped to
// 3 .. 254 (the 8-bit counter of probes made could never pass 255).
// A probe whose send takes over 100 ms (a busy machine) lets the attempt
// skip ahead, and a silent socket that is read late drops probes: a try
// may count fewer, never more. Each case must reach its count in one of a
// few tries.
TEST(RakPeerLimits, AttemptCountIsClampedAt254) {
  struct Case {
    std::uint32_t attempts;
    int probes;
  };
  constexpr int kTries = 4;
  for (const Case c : {Case{253, 254}, Case{254, 255}, Case{100000, 255}}) {
    std::vector<int> counted;
    for (int attempt = 0; attempt < kTries; ++attempt) {
      PeerHarness client(1, 0);
      LoopbackSocket silent;
      std::atomic<bool> stop{false};
      std::atomic<int> probes{0};
      std::thread counter([&] {
        while (!stop.load()) {
          const std::vector<unsigned char> probe = silent.Receive(20);
          if (!probe.empty() && probe[0] == HandshakeRequest1) probes.fetch_add(1);
        }
      });
      ASSERT_EQ(client.peer->Connect("127.0.0.1", silent.port(), nullptr, 0, nullptr, 0,
                                     c.attempts, 1, 0),
                ConnectStarted);
      EXPECT_TRUE(client.WaitFor(ConnectFailed, 30000)) << c.attempts;
      RakSleep(100);  // nothing more follows the failure
      stop.store(true);
      counter.join();
      EXPECT_LE(probes.load(), c.probes) << c.attempts;
      counted.push_back(probes.load());
      if (probes.load() == c.probes) break;
    }
    EXPECT_EQ(counted.back(), c.probes) << c.attempts << ": " << ::testing::PrintToString(counted);
  }
}

}  // namespace
}  // namespace RakNet
