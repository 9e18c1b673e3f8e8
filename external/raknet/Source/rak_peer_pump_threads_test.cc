// Sends run their cycle on the sending thread and received datagrams on the
// receive thread: several user threads sending at once, while the other
// side answers from its own thread, lose and reorder nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "external/raknet/Source/get_time.h"
#include "external/raknet/Source/rak_peer.h"
#include "external/raknet/Source/testing/peer_harness.h"

namespace RakNet {
namespace {

using testing::PeerHarness;

constexpr int kThreads = 4;
constexpr int kPerThread = 300;

// Message: id, channel, 32-bit sequence number, padding to `size`.
std::vector<char> Message(int channel, std::uint32_t sequence, std::size_t size) {
  std::vector<char> bytes(size, 'p');
  bytes[0] = static_cast<char>(UserTransportData);
  bytes[1] = static_cast<char>(channel);
  std::memcpy(bytes.data() + 2, &sequence, 4);
  return bytes;
}

TEST(RakPeerPump, ConcurrentSendersAndAnEchoKeepEveryChannelInOrder) {
  PeerHarness server(2, 2);
  PeerHarness client(1, 0);
  ASSERT_EQ(client.ConnectTo(server.port), ConnectStarted);
  ASSERT_TRUE(client.WaitFor(ConnectAccepted));
  ASSERT_TRUE(server.WaitFor(ConnectConfirmed));
  const SystemAddress to = server.Address();

  // The server echoes every message back on its channel from its own
  // thread, so both directions carry traffic while the senders run.
  std::atomic<bool> stop{false};
  std::atomic<int> echoed{0};
  std::vector<std::uint32_t> server_next(kThreads, 0);
  std::atomic<bool> server_in_order{true};
  std::thread echo([&] {
    while (!stop.load()) {
      Packet* p = server.peer->Receive();
      if (p == nullptr) {
        std::this_thread::yield();
        continue;
      }
      if (p->length >= 6 && p->data[0] == UserTransportData) {
        const int channel = p->data[1];
        std::uint32_t sequence = 0;
        std::memcpy(&sequence, p->data + 2, 4);
        if (channel >= kThreads || sequence != server_next[channel]++) server_in_order.store(false);
        server.peer->Send(reinterpret_cast<const char*>(p->data), static_cast<int>(p->length),
                          PriorityHigh, ReliableOrdered, static_cast<char>(channel),
                          p->systemAddress, false);
        echoed.fetch_add(1);
      }
      server.peer->DeallocatePacket(p);
    }
  });

  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (std::uint32_t i = 0; i < kPerThread; ++i) {
        // Sizes from small to split across datagrams.
        const std::vector<char> bytes = Message(t, i, 8 + (i * 37) % 3000);
        EXPECT_NE(client.peer->Send(bytes.data(), static_cast<int>(bytes.size()), PriorityHigh,
                                    ReliableOrdered, static_cast<char>(t), to, false),
                  0u);
      }
    });
  }
  for (std::thread& sender : senders) sender.join();

  std::vector<std::uint32_t> client_next(kThreads, 0);
  int back = 0;
  const TimeMS start = GetTimeMS();
  while (back < kThreads * kPerThread && TimeMSElapsed(GetTimeMS(), start) < 30000) {
    Packet* p = client.peer->Receive();
    if (p == nullptr) {
      RakSleep(1);
      continue;
    }
    if (p->length >= 6 && p->data[0] == UserTransportData) {
      const int channel = p->data[1];
      std::uint32_t sequence = 0;
      std::memcpy(&sequence, p->data + 2, 4);
      ASSERT_LT(channel, kThreads);
      EXPECT_EQ(sequence, client_next[channel]++) << channel;
      EXPECT_EQ(p->length, 8 + (sequence * 37) % 3000);
      ++back;
    }
    client.peer->DeallocatePacket(p);
  }
  stop.store(true);
  echo.join();
  EXPECT_EQ(back, kThreads * kPerThread);
  EXPECT_EQ(echoed.load(), kThreads * kPerThread);
  EXPECT_TRUE(server_in_order.load());
}

}  // namespace
}  // namespace RakNet
