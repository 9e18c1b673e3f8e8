// Large split messages one after another between two peers, directly on
// loopback and through a seeded lossy relay: every one arrives whole, and a
// transfer that stops making progress is reported with what the sender
// still holds instead of hanging the suite.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "external/raknet/Source/get_time.h"
#include "external/raknet/Source/rak_peer.h"
#include "external/raknet/Source/rak_net_statistics.h"
#include "external/raknet/Source/testing/peer_harness.h"
#include "external/raknet/Source/testing/udp_relay.h"

namespace RakNet {
namespace {

using testing::PeerHarness;
using testing::RelayConfig;
using testing::UdpRelay;

constexpr int kBigSize = 1 << 20;
constexpr int kSmallCount = 200;
constexpr int kSmallSize = 1024;
// A hang guard only: a healthy transfer takes a small fraction of it even
// under a sanitizer on a loaded machine.
constexpr std::int32_t kStallMs = 60000;

std::vector<char> Message(std::uint32_t sequence, std::size_t size) {
  std::vector<char> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 + sequence);
  bytes[0] = static_cast<char>(UserTransportData);
  std::memcpy(bytes.data() + 1, &sequence, 4);
  return bytes;
}

class SplitTransfer {
 public:
  explicit SplitTransfer(std::optional<RelayConfig> relay) : server_(2, 2), client_(1, 0) {
    std::uint16_t port = server_.port;
    if (relay) {
      relay_.emplace(server_.port, *relay);
      port = relay_->port();
    }
    EXPECT_EQ(client_.ConnectTo(port), ConnectStarted);
    EXPECT_TRUE(client_.WaitFor(ConnectAccepted, 20000));
    EXPECT_TRUE(server_.WaitFor(ConnectConfirmed, 20000));
    to_ = SystemAddress("127.0.0.1", port);
  }

  // Sends `count` messages of `size` bytes and takes them on the server;
  // false (with the sender's state in the failure) on a stall.
  bool Round(int count, int size) {
    for (int i = 0; i < count; ++i) {
      const std::vector<char> bytes = Message(next_send_++, static_cast<std::size_t>(size));
      EXPECT_NE(client_.peer->Send(bytes.data(), size, PriorityMedium, ReliableOrdered, 1, to_, false),
                0u);
    }
    int received = 0;
    TimeMS last_progress = GetTimeMS();
    while (received < count) {
      Packet* p = server_.peer->Receive();
      if (p == nullptr) {
        if (TimeMSElapsed(GetTimeMS(), last_progress) > kStallMs) {
          RakNetStatistics s;
          client_.peer->GetStatistics(to_, &s);
          ADD_FAILURE() << "stalled: " << received << " of " << count << " arrived; sender "
                        << s.messagesAwaitingAck << " awaiting ack (" << s.bytesAwaitingAck
                        << " bytes), "
                        << s.messagesQueued[0] + s.messagesQueued[1] + s.messagesQueued[2] +
                               s.messagesQueued[3]
                        << " queued, connection state " << client_.peer->GetConnectionState(to_);
          return false;
        }
        std::this_thread::yield();
        continue;
      }
      if (p->length > 0 && p->data[0] == UserTransportData) {
        const std::vector<char> expected = Message(next_receive_++, static_cast<std::size_t>(size));
        EXPECT_EQ(p->length, static_cast<unsigned>(size));
        EXPECT_TRUE(p->length == expected.size() &&
                    std::memcmp(p->data, expected.data(), expected.size()) == 0)
            << "message " << next_receive_ - 1 << " differs";
        ++received;
        last_progress = GetTimeMS();
      }
      server_.peer->DeallocatePacket(p);
    }
    return true;
  }

 private:
  PeerHarness server_;
  PeerHarness client_;
  std::optional<UdpRelay> relay_;
  SystemAddress to_;
  std::uint32_t next_send_ = 0;
  std::uint32_t next_receive_ = 0;
};

TEST(RakPeerSplit, RepeatedMegabyteMessagesOnLoopback) {
  SplitTransfer transfer(std::nullopt);
  // Bursts of small messages between the large ones, as a mixed workload
  // leaves the windows and timers in varied states.
  for (int round = 0; round < 8; ++round) {
    ASSERT_TRUE(transfer.Round(kSmallCount, kSmallSize)) << "round " << round;
    ASSERT_TRUE(transfer.Round(1, kBigSize)) << "round " << round;
  }
}

TEST(RakPeerSplit, RepeatedMegabyteMessagesThroughALossyRelay) {
  RelayConfig config;
  config.drop = 0.03;
  config.duplicate = 0.01;
  config.reorder = 0.03;
  config.seed = 7;
  SplitTransfer transfer(config);
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(transfer.Round(1, kBigSize)) << "round " << round;
  }
}

}  // namespace
}  // namespace RakNet
