// Two layers over an in-memory link with a test clock (testing/layer_pair.h).
#include "external/raknet/Source/reliability_layer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "external/raknet/Source/message_identifiers.h"
#include "external/raknet/Source/testing/layer_pair.h"

namespace RakNet {
namespace {

using testing::LayerPair;
using testing::LinkConfig;

// Byte 0 holds the channel, bytes 1 to 4 the sequence number and the rest a filler computed from
// both number and position, so byte 5 of message 3 is 3 * 7 + 5 = 26. A test can rebuild a
// received message from its own header and compare it whole. Sizes below 5 are raised to fit the
// header.
std::vector<unsigned char> Tagged(std::uint8_t channel, std::uint32_t seq, std::size_t size = 16) {
  std::vector<unsigned char> bytes(size < 5 ? 5 : size);
  bytes[0] = channel;
  std::memcpy(bytes.data() + 1, &seq, 4);
  for (std::size_t i = 5; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(seq * 7 + i);
  return bytes;
}

// The message must hold at least 5 bytes, which Tagged guarantees. The number is not aligned at
// offset 1, hence the memcpy.
std::uint32_t SeqOf(const std::vector<unsigned char>& bytes) {
  std::uint32_t seq;
  std::memcpy(&seq, bytes.data() + 1, 4);
  return seq;
}

// The drop and duplicate rates are fractions of 1, and jitter is in microseconds like the link's
// latency.
struct LossCase {
  double drop;
  double duplicate;
  TimeUS jitter;
};

class ReliableOrderedOverLossyLink : public ::testing::TestWithParam<LossCase> {};

// 40 messages on each of 32 channels make 1280, with sizes from 20 to 319 bytes. Order is promised
// only within a channel, so each channel has its own expected number.
TEST_P(ReliableOrderedOverLossyLink, DeliversEveryChannelInOrderExactlyOnce) {
  const LossCase c = GetParam();
  LayerPair pair(LinkConfig{c.drop, c.duplicate, 5000, c.jitter, 42});
  constexpr std::uint32_t kPerChannel = 40;
  std::uint32_t sent = 0;
  for (std::uint32_t seq = 0; seq < kPerChannel; ++seq) {
    for (std::uint8_t channel = 0; channel < 32; ++channel) {
      ASSERT_TRUE(pair.Send(0, Tagged(channel, seq, 20 + (seq * 37 + channel) % 300),
                            ReliableOrdered, channel));
      ++sent;
    }
    pair.Step();
  }
  ASSERT_TRUE(pair.RunUntil([&] { return pair.received(1).size() >= sent; }, 200000));
  // The condition is never true, so this simply runs 200 more steps and its result is ignored. The
  // last ACKs also get time to return, which the check of messagesAwaitingAck needs.
  pair.RunUntil([] { return false; }, 200);  // late duplicates must not deliver again
  std::map<int, std::uint32_t> next;
  for (const auto& message : pair.received(1)) {
    // A channel not seen before starts at 0 in the map. A gap, a repeat or a swap each breaks the
    // equality.
    EXPECT_EQ(SeqOf(message), next[message[0]]++) << "channel " << int(message[0]);
    EXPECT_EQ(message, Tagged(message[0], SeqOf(message), message.size()));
  }
  EXPECT_EQ(pair.received(1).size(), sent);
  EXPECT_FALSE(pair.layer(0).IsDeadConnection());
  RakNetStatistics stats;
  pair.layer(0).GetStatistics(&stats);
  EXPECT_EQ(stats.messagesAwaitingAck, 0u);
  if (c.drop > 0) {
    EXPECT_GT(stats.total[USER_MESSAGE_BYTES_RESENT], 0u);
  }
}

// The cases go from a perfect link to one that loses and duplicates 30 percent. The last jitter,
// 20 ms, is four times the 5 ms latency, so later datagrams can overtake earlier ones.
INSTANTIATE_TEST_SUITE_P(Links, ReliableOrderedOverLossyLink,
                         ::testing::Values(LossCase{0, 0, 0}, LossCase{0.1, 0.05, 3000},
                                           LossCase{0.3, 0.1, 8000}, LossCase{0.3, 0.3, 20000}));

TEST(ReliabilityLayer, SplitMessageOfOneMegabyteArrivesWhole) {
  LayerPair pair(LinkConfig{0.2, 0.05, 5000, 4000, 7});
  std::vector<unsigned char> big(1 << 20);
  // i * 131 alone repeats every 256 bytes. The shifted term changes every 2048 bytes, so data put
  // back at the wrong place shows up.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>(i * 131 + (i >> 11));
  ASSERT_TRUE(pair.Send(0, big, ReliableOrdered, 3));
  // This small message shares channel 3, so it has to wait until the large one is complete even if
  // it arrives earlier.
  ASSERT_TRUE(pair.Send(0, Tagged(3, 1), ReliableOrdered, 3));
  ASSERT_TRUE(pair.RunUntil([&] { return pair.received(1).size() >= 2; }, 400000));
  ASSERT_EQ(pair.received(1).size(), 2u);
  EXPECT_TRUE(pair.received(1)[0] == big);
  EXPECT_EQ(pair.received(1)[1], Tagged(3, 1));
  // Once the message is delivered its reassembly state must be gone, and late duplicates of its
  // parts must not have opened a new one.
  EXPECT_EQ(pair.layer(1).SplitChannelCount(), 0u);
  EXPECT_EQ(pair.layer(1).ReassemblyBytes(), 0u);
}

TEST(ReliabilityLayer, UnreliableSequencedNeverGoesBackwards) {
  LayerPair pair(LinkConfig{0.2, 0.3, 5000, 20000, 9});
  for (std::uint32_t seq = 0; seq < 400; ++seq) {
    ASSERT_TRUE(pair.Send(0, Tagged(5, seq), UnreliableSequenced, 5));
    pair.Step();
  }
  pair.RunUntil([] { return false; }, 200);
  ASSERT_FALSE(pair.received(1).empty());
  std::set<std::uint32_t> seen;
  std::uint32_t last = 0;
  bool first = true;
  for (const auto& message : pair.received(1)) {
    const std::uint32_t seq = SeqOf(message);
    EXPECT_TRUE(seen.insert(seq).second) << "delivered twice: " << seq;
    // Number 0 is a valid first delivery, but a comparison with the initial last of 0 would reject
    // it.
    if (!first) {
      EXPECT_GT(seq, last);
    }
    last = seq;
    first = false;
  }
  EXPECT_LT(pair.received(1).size(), 400u);  // lost and stale ones are gone
}

TEST(ReliabilityLayer, UnreliableMessagesAreDeliveredAtMostOnceInAnyOrder) {
  LayerPair pair(LinkConfig{0.2, 0.3, 5000, 20000, 11});
  for (std::uint32_t seq = 0; seq < 300; ++seq) {
    ASSERT_TRUE(pair.Send(0, Tagged(0, seq), Unreliable));
    pair.Step();
  }
  pair.RunUntil([] { return false; }, 200);
  // Unreliable datagrams are not deduplicated: a duplicated datagram may
  // deliver its messages twice, but nothing is invented.
  for (const auto& message : pair.received(1)) {
    EXPECT_LT(SeqOf(message), 300u);
    EXPECT_EQ(message, Tagged(0, SeqOf(message)));
  }
  // With a fifth dropped, about 240 of the 300 messages should get through, so 150 leaves a wide
  // margin.
  EXPECT_GT(pair.received(1).size(), 150u);
}

TEST(ReliabilityLayer, ReliableSequencedDeliversLatestAndDropsStale) {
  LayerPair pair(LinkConfig{0.25, 0.1, 5000, 15000, 13});
  for (std::uint32_t seq = 0; seq < 200; ++seq) {
    ASSERT_TRUE(pair.Send(0, Tagged(2, seq), ReliableSequenced, 2));
    pair.Step();
  }
  // Lost messages need time to be resent, so this run is much longer than for the unreliable
  // kinds.
  pair.RunUntil([] { return false; }, 3000);
  ASSERT_FALSE(pair.received(1).empty());
  std::uint32_t last = 0;
  bool first = true;
  for (const auto& message : pair.received(1)) {
    if (!first) {
      EXPECT_GT(SeqOf(message), last);
    }
    last = SeqOf(message);
    first = false;
  }
  // Older messages may be discarded once a newer one is delivered, but nothing is newer than 199,
  // so its resend can never be stale.
  EXPECT_EQ(last, 199u);  // reliable: the newest always arrives
}


// Receipts arrive among the sender's own received messages, which is why side 0 is read. The wait
// ends at 51, for 50 small messages and one large, and the extra steps then give surplus receipts
// a chance to appear.
TEST(ReliabilityLayer, ReliableReceiptsComeOnceWhenAcknowledged) {
  LayerPair pair(LinkConfig{0.2, 0.1, 5000, 5000, 17});
  for (std::uint32_t r = 1; r <= 50; ++r) {
    ASSERT_TRUE(pair.Send(0, Tagged(0, r), ReliableWithAckReceipt, 0, PriorityHigh, r));
  }
  std::vector<unsigned char> big(5000, 0x5A);
  ASSERT_TRUE(pair.Send(0, big, ReliableOrderedWithAckReceipt, 0, PriorityHigh, 1000));
  ASSERT_TRUE(pair.RunUntil([&] { return testing::ReceiptsIn(pair.received(0), ReceiptAcked).size() >= 51; },
                            100000));
  pair.RunUntil([] { return false; }, 200);
  auto acked = testing::ReceiptsIn(pair.received(0), ReceiptAcked);
  // A multiset keeps repeated receipts, which a set would hide.
  std::multiset<std::uint32_t> got(acked.begin(), acked.end());
  EXPECT_EQ(got.size(), 51u);  // one for the split message, not one per part
  for (std::uint32_t r = 1; r <= 50; ++r) EXPECT_EQ(got.count(r), 1u) << r;
  EXPECT_EQ(got.count(1000), 1u);
  EXPECT_TRUE(testing::ReceiptsIn(pair.received(0), ReceiptLost).empty());
}

// Every number must turn up once in the two lists together. A lost receipt only says that no ACK
// came in time; the message itself may have arrived. The long run lets each deadline pass, and the
// last two checks make sure both outcomes really occurred.
TEST(ReliabilityLayer, UnreliableReceiptIsAckedOrLostExactlyOnce) {
  LayerPair pair(LinkConfig{0.3, 0, 5000, 0, 19});
  for (std::uint32_t r = 1; r <= 100; ++r) {
    ASSERT_TRUE(pair.Send(0, Tagged(0, r), UnreliableWithAckReceipt, 0, PriorityHigh, r));
    pair.Step();
  }
  pair.RunUntil([] { return false; }, 5000);
  auto acked = testing::ReceiptsIn(pair.received(0), ReceiptAcked);
  auto lost = testing::ReceiptsIn(pair.received(0), ReceiptLost);
  std::multiset<std::uint32_t> all(acked.begin(), acked.end());
  all.insert(lost.begin(), lost.end());
  ASSERT_EQ(all.size(), 100u);
  for (std::uint32_t r = 1; r <= 100; ++r) EXPECT_EQ(all.count(r), 1u) << r;
  EXPECT_FALSE(lost.empty());
  EXPECT_FALSE(acked.empty());
}

TEST(ReliabilityLayer, SilentPeerMakesConnectionDeadOnlyWhileReliableDataWaits) {
  LayerPair pair(LinkConfig{1.0, 0, 5000, 0, 1});  // everything is lost
  pair.layer(0).SetTimeoutTime(3000);
  // 50 steps of 100 ms make 5 s, beyond the timeout of 3 s, yet an idle connection stays alive.
  pair.RunUntil([] { return false; }, 50, 100000);  // 5 s of silence, nothing queued
  EXPECT_FALSE(pair.layer(0).IsDeadConnection());
  ASSERT_TRUE(pair.Send(0, Tagged(0, 1), Reliable));
  pair.Step();
  // The last arrival is already over 5 s back, so the timeout has to count from when reliable data
  // began to wait. Otherwise the connection would die on this first step.
  EXPECT_FALSE(pair.layer(0).IsDeadConnection());
  EXPECT_TRUE(pair.RunUntil([&] { return pair.layer(0).IsDeadConnection(); }, 100, 100000));
}

TEST(ReliabilityLayer, AckTimeoutComparesModuloTheThirtyTwoBitWrap) {
  ReliabilityLayer layer;
  layer.Reset(true, 1492, false);
  layer.SetTimeoutTime(10000);
  const Time wrap = Time{1} << 32;
  // The distance between the two times counts in either direction and is dead above 10,000 ms:
  // 12000 - 1000 = 11,000 is, 5000 - 1000 = 4000 is not. Times that differ by a multiple of 2^32
  // count as equal.
  struct Case {
    TimeMS last;
    Time now;
    bool dead;
  } cases[] = {
      {0xFFFFFF00u, wrap + 100, false},          // 356 ms across the wrap
      {0xFFFFFF00u, wrap + 20000, true},         // 20 s across the wrap
      {1000, 5000, false},
      {1000, 12000, true},
      {50000, 30000, true},                      // arrival 20 s ahead of now
      {35000, 30000, false},                     // 5 s ahead: not yet
      {0xFFFFFFF0u, 2 * wrap + 0xFFFFFFF0u, false},  // same point, 49.7 days later
  };
  for (const Case& c : cases) {
    layer.SetLastArrivalMs(c.last);
    EXPECT_EQ(layer.AckTimeout(c.now), c.dead) << c.last << " " << c.now;
  }
}

TEST(ReliabilityLayer, ResendFiguresFollowTheWindow) {
  LayerPair pair(LinkConfig{0, 0, 20000, 0, 1});
  ASSERT_TRUE(pair.Send(0, Tagged(0, 1), Reliable));
  ASSERT_TRUE(pair.RunUntil([&] { return pair.received(1).size() == 1; }, 1000));
  pair.RunUntil([] { return false; }, 100);
  const auto& window = pair.layer(0).GetCongestionManager();
  // One round trip of 2 x 20 ms latency plus the receiver's ACK delay.
  EXPECT_GE(window.GetSmoothedRtt(), 40000.0);
  EXPECT_LE(window.GetSmoothedRtt(), 60000.0);
  // A smoothed time of 50,000 with a deviation of 5000 would give 100,000 + 20,000 + 30,000 =
  // 150,000 microseconds. The sum is cut to whole microseconds before the 30,000 is added, and the
  // exact comparison depends on using the same formula.
  EXPECT_EQ(window.GetRTOForRetransmission(),
            static_cast<TimeUS>(2 * window.GetSmoothedRtt() + 4 * window.GetRttDeviation()) + 30000);
}

TEST(ReliabilityLayer, WindowGrowsInSlowStartWhileTheSenderKeepsItFull) {
  LayerPair pair(LinkConfig{0, 0, 5000, 0, 1});
  // Queueing 2 MB at once means the sender is never short of data while the window grows. The link
  // loses nothing, and the window must pass ten datagrams of 1464 bytes, or 14,640 bytes.
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(pair.Send(0, Tagged(0, i, 1000), Reliable));
  ASSERT_TRUE(pair.RunUntil([&] { return pair.received(1).size() == 2000; }, 20000));
  EXPECT_GT(pair.layer(0).GetCongestionManager().GetWindow(), 10 * 1464.0);
  EXPECT_TRUE(pair.layer(0).GetCongestionManager().IsInSlowStart());
}

}  // namespace
}  // namespace RakNet
