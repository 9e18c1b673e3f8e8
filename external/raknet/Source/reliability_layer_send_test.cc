// The sending half of one layer: queueing, splitting, weights, resend
// slots, NAKs and receipts.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "external/raknet/Source/message_identifiers.h"
#include "external/raknet/Source/testing/one_layer.h"

namespace RakNet {
namespace {

using testing::Bytes;
using testing::Of;

// One layer is driven by hand here: Queue hands it messages, Update moves the test clock on and
// lets it send, and Feed plays the datagrams of the far side. Queued messages leave only in an
// Update, so a test can fill the queues first and then look at socket.sent.
class SendSide : public testing::OneLayer {
 protected:
  // The priority is a plain number so that tests can pass values outside PacketPriority. The bytes
  // die when this returns, so the layer must not need the pointer after Send. The clock is not
  // moved, so messages queued in a row share one time.
  bool Queue(std::size_t bytes, PacketReliability kind = Reliable, unsigned priority = 1,
             unsigned char channel = 0, std::uint32_t receipt = 0) {
    std::vector<char> data(bytes, 'q');
    return layer.Send(data.data(), static_cast<std::uint32_t>(bytes * 8),
                      static_cast<PacketPriority>(priority), static_cast<PacketReliability>(kind),
                      channel, true, 1492, now, receipt);
  }
  // Datagrams the layer sent, parsed back by a second layer.
  std::vector<InternalPacket> SentMessages() {
    std::vector<InternalPacket> out;
    for (const auto& datagram : socket.sent) {
      Bytes bytes = Of(datagram);
      BitStream in(bytes.data(), static_cast<std::uint32_t>(bytes.size()), false);
      DatagramHeaderFormat header;
      if (!header.Deserialize(&in) || header.isACK || header.isNAK) continue;
      // The smallest record takes 32 bits: a flag byte, a 16-bit length and one payload byte. A
      // shorter rest cannot hold another record.
      while (in.GetNumberOfUnreadBits() >= 32) {
        in.AlignReadPosition();
        unsigned char first;
        std::uint16_t bits;
        if (!in.Read(first) || !in.Read(bits)) break;
        InternalPacket m;
        // Fields that are absent from the wire stay 0, which lets tests expect splitCount and
        // splitIndex to be 0 for an unsplit message.
        std::memset(static_cast<void*>(&m), 0, sizeof(m));
        m.reliability = static_cast<PacketReliability>(first >> 5);
        m.bitLength = bits;
        const std::uint8_t wire = first >> 5;
        // The top three bits of the flag byte decide which numbers follow: 2, 3 and 4 carry a
        // message number, 1 and 4 a sequencing index, and 1, 3 and 4 an ordering index with its
        // channel. The reads must keep this order, because one field too many or too few shifts
        // everything after it in the datagram.
        if (wire == 2 || wire == 3 || wire == 4) in.Read(m.messageNumber);
        if (wire == 1 || wire == 4) in.Read(m.sequencingIndex);
        if (wire == 1 || wire == 3 || wire == 4) {
          in.Read(m.orderingIndex);
          in.Read(m.orderingChannel);
        }
        if (first & 0x10) {
          in.Read(m.splitCount);
          in.Read(m.splitId);
          in.Read(m.splitIndex);
        }
        // The length is in bits and the payload starts on a byte boundary, so a 9-bit payload
        // skips two bytes. Only the header fields are kept; the payload itself is dropped.
        in.AlignReadPosition();
        in.IgnoreBytes(BitsToBytes(bits));
        out.push_back(m);
      }
    }
    return out;
  }
};

// 1432 bytes is the largest payload that stays whole at an MTU of 1492. One byte more gives a
// second part of 1 byte, and 4000 gives 1432 + 1432 + 1136.
TEST_F(SendSide, SplitsAtTheLargestUnsplitPayload) {
  struct Case {
    std::size_t bytes;
    std::vector<std::uint32_t> parts;  // byte length of each part
  } cases[] = {{1432, {1432}}, {1433, {1432, 1}}, {4000, {1432, 1432, 1136}}};
  for (const Case& c : cases) {
    testing::CaptureSocket capture;
    // A new layer for each case keeps queues, numbers and congestion state of the previous case
    // out of the result.
    ReliabilityLayer fresh;
    fresh.Reset(true, 1492, false);
    const TimeUS start = GetTimeUS() + 1000;  // after the reset's own stamp
    std::vector<char> data(c.bytes);
    for (std::size_t i = 0; i < c.bytes; ++i) data[i] = static_cast<char>(i);
    ASSERT_TRUE(fresh.Send(data.data(), static_cast<std::uint32_t>(c.bytes * 8), PriorityHigh,
                           Reliable, 0, true, 1492, start, 0));
    // The huge window lets all parts leave in the single Update below; otherwise the count of
    // parts would depend on congestion control.
    fresh.MutableCongestionManager().SetWindowForTest(1e9);
    fresh.Update(&capture, remote, 1492, start + 1000, 0, plugins, nullptr, scratch);
    // SentMessages reads the fixture's socket, so the captured datagrams are copied there.
    socket.sent = capture.sent;
    auto messages = SentMessages();
    ASSERT_EQ(messages.size(), c.parts.size()) << c.bytes;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      EXPECT_EQ(messages[i].bitLength, c.parts[i] * 8) << c.bytes;
      EXPECT_EQ(messages[i].splitCount, c.parts.size() > 1 ? c.parts.size() : 0u);
      EXPECT_EQ(messages[i].splitIndex, c.parts.size() > 1 ? i : 0u);
    }
  }
}

// Parts of a split message need resending, so the unreliable kinds are raised to their reliable
// counterparts when they are split. 2000 bytes make two parts, so the three messages give 2 + 1 +
// 2 = 5 records, and the one-byte message keeps its kind.
TEST_F(SendSide, SplitMessagesBecomeReliableAndKeepTheirIndices) {
  ASSERT_TRUE(Queue(2000, Unreliable));
  ASSERT_TRUE(Queue(1, UnreliableSequenced, 1, 4));
  ASSERT_TRUE(Queue(2000, UnreliableSequenced, 1, 4));
  layer.MutableCongestionManager().SetWindowForTest(1e9);
  Update();
  auto messages = SentMessages();
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[0].reliability, Reliable);
  EXPECT_EQ(messages[1].reliability, Reliable);
  EXPECT_EQ(messages[2].reliability, UnreliableSequenced);
  EXPECT_EQ(messages[3].reliability, ReliableSequenced);
  // The one-byte message before it on channel 4 took index 0. Raising the kind does not start a
  // new count, and the channel survives too.
  EXPECT_EQ(messages[3].sequencingIndex.val, 1u);
  EXPECT_EQ(messages[3].orderingChannel, 4);
}

// A bad reliability becomes Reliable, a bad priority goes to queue 1 and a bad channel becomes 0,
// while a null message of no length is refused. The Update at the start sets the layer's time, so
// that Update(0) can meet the same time again and leave both messages queued for the statistics.
TEST_F(SendSide, OutOfRangeArgumentsAreReplaced) {
  Update();
  ASSERT_TRUE(Queue(1, static_cast<PacketReliability>(9), 4, 40));
  ASSERT_TRUE(Queue(1, ReliableOrdered, 200, 40));
  EXPECT_FALSE(layer.Send(nullptr, 0, PriorityHigh, Reliable, 0, true, 1492, now, 0));
  RakNetStatistics stats;
  Update(0);  // same time: only stores it
  EXPECT_TRUE(socket.sent.empty());
  layer.GetStatistics(&stats);
  EXPECT_EQ(stats.messagesQueued[1], 2u);
  Update();
  auto messages = SentMessages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].reliability, Reliable);
  EXPECT_EQ(messages[1].orderingChannel, 0);
}

// Each byte tells where it was queued: the value divided by 4 is the round and the remainder is
// the priority, so 6 is round 1, priority 2. Values 0 and 4 both have weight 0 and leave in the
// order they were queued.
TEST_F(SendSide, PriorityWeightsInterleaveQueues) {
  for (int round = 0; round < 3; ++round) {
    for (unsigned p = 0; p < 4; ++p) {
      std::vector<char> data{static_cast<char>(round * 4 + p)};
      ASSERT_TRUE(layer.Send(data.data(), 8, static_cast<PacketPriority>(p), Unreliable, 0, true,
                             1492, now, 0));
    }
  }
  Update();
  // Weights 0 3 10 27 0 8 24 62 1 13 38 97 leave in weight order.
  ASSERT_EQ(socket.sent.size(), 1u);
  Bytes datagram = Of(socket.sent[0]);
  std::vector<int> order;
  // Unreliable records carry no numbers, so each takes four bytes after the 4-byte datagram
  // header, with the payload byte last: offsets 7, 11, 15 and so on.
  for (std::size_t at = 4; at + 3 < datagram.size() + 0; at += 4) order.push_back(datagram[at + 3]);
  EXPECT_EQ(order, (std::vector<int>{0, 4, 8, 1, 5, 2, 9, 6, 3, 10, 7, 11}));
}

// A message number picks its resend slot modulo 512. Numbers 0 to 511 fill all slots, and 512 has
// to wait for slot 0 even though the window has plenty of room.
TEST_F(SendSide, FullResendSlotStopsNewMessagesUntilAcknowledged) {
  for (int i = 0; i < 513; ++i) ASSERT_TRUE(Queue(1));
  layer.MutableCongestionManager().SetWindowForTest(1e9);
  Update();
  RakNetStatistics stats;
  layer.GetStatistics(&stats);
  EXPECT_EQ(stats.messagesAwaitingAck, 512u);
  EXPECT_EQ(stats.messagesQueued[1], 1u);  // number 512 shares message 0's slot
  // Acknowledge the first datagram, which holds message 0.
  ASSERT_TRUE(Feed(Bytes{0xC0, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00}));
  socket.sent.clear();
  Update();
  layer.GetStatistics(&stats);
  EXPECT_EQ(stats.messagesQueued[1], 0u);
  // The first datagram held several messages, so more slots were freed than the one waiting
  // message took.
  EXPECT_LT(stats.messagesAwaitingAck, 512u);
}

// Whatever the window, no more is put in flight than the far socket's
// receive buffer holds (the last datagram of a pass may pass the mark, as
// with the window); an acknowledgement makes room again.
TEST_F(SendSide, BytesInFlightStayWithinTheReceiveBuffer) {
  // The 300,000 bytes queued must stay well above kMaxBytesInFlight. If that limit is raised past
  // them, the layer runs out of data first and the lower bound below fails.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(Queue(1000));
  layer.MutableCongestionManager().SetWindowForTest(1e9);
  Update();
  const std::uint32_t limit = ReliabilityLayer::kMaxBytesInFlight;
  // One datagram is at most 1492 bytes, so a margin of 1500 covers the last one of a pass.
  EXPECT_LE(layer.BytesInFlight(), limit + 1500);
  EXPECT_GT(layer.BytesInFlight(), limit - 1500);
  const std::size_t sent = socket.sent.size();
  Update();
  EXPECT_EQ(socket.sent.size(), sent);  // still full: nothing new
  ASSERT_TRUE(Feed(Bytes{0xC0, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00}));  // datagram 0
  Update();
  EXPECT_GT(socket.sent.size(), sent);
  EXPECT_LE(layer.BytesInFlight(), limit + 1500);
}

// Once a round trip is known Update holds ACKs for the controller's 10 ms;
// FlushOwedAcks sends them at once, and only when one is owed.
TEST_F(SendSide, OwedAcksGoOutWhenFlushed) {
  // This gives the controller a round trip of 20 ms. Without one the ACK would not be held back,
  // and the empty socket after Update(100) could not be expected.
  layer.MutableCongestionManager().OnAck(now, 20000, false, 0, 0, 0, false, 0);
  Bytes payload{7};
  InternalPacket m = testing::Record(Reliable, 0, payload);
  ASSERT_TRUE(Feed(Datagram(0, {m})));
  Update(100);
  EXPECT_TRUE(socket.sent.empty());
  layer.FlushOwedAcks(&socket, remote, now, scratch);
  ASSERT_EQ(socket.sent.size(), 1u);
  EXPECT_EQ(socket.sent[0][0], static_cast<char>(0xC0));
  socket.sent.clear();
  layer.FlushOwedAcks(&socket, remote, now, scratch);
  EXPECT_TRUE(socket.sent.empty());
}

// A datagram sent while more data waited marks the ACKs owed for it (its
// sender may be held by its window until they arrive); sending them clears
// the mark, and a datagram of a lone message does not set it.
TEST_F(SendSide, ContinuousSendMarksOwedAcksUntilSent) {
  layer.MutableCongestionManager().OnAck(now, 20000, false, 0, 0, 0, false, 0);
  Bytes payload{7};
  ASSERT_TRUE(Feed(Datagram(0, {testing::Record(Reliable, 0, payload)})));
  EXPECT_EQ(layer.OwedAckDatagrams(), 1u);
  EXPECT_FALSE(layer.OwedAckForContinuousSend());
  // The last argument marks datagram 1 as sent while more data waited. One such datagram marks the
  // whole batch of owed ACKs, including the one for datagram 0.
  ASSERT_TRUE(Feed(Datagram(1, {testing::Record(Reliable, 1, payload)}, true)));
  EXPECT_EQ(layer.OwedAckDatagrams(), 2u);
  EXPECT_TRUE(layer.OwedAckForContinuousSend());
  layer.FlushOwedAcks(&socket, remote, now, scratch);
  ASSERT_EQ(socket.sent.size(), 1u);
  EXPECT_EQ(layer.OwedAckDatagrams(), 0u);
  EXPECT_FALSE(layer.OwedAckForContinuousSend());
  // The mark belongs to the batch that was flushed, so a later plain datagram starts without it.
  ASSERT_TRUE(Feed(Datagram(2, {testing::Record(Reliable, 2, payload)})));
  EXPECT_FALSE(layer.OwedAckForContinuousSend());
}

// A NAK has the layout of an ACK but starts with 0xA0. It brings the resend forward to the next
// Update instead of sending at once, and the 10 bytes are then counted as resent.
TEST_F(SendSide, NakMakesMessagesDueAtOnceAndHugeRangesEnd) {
  ASSERT_TRUE(Queue(10));
  Update();
  ASSERT_EQ(socket.sent.size(), 1u);
  socket.sent.clear();
  Update();
  EXPECT_TRUE(socket.sent.empty());  // not due for 2 s
  ASSERT_TRUE(Feed(Bytes{0xA0, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00}));  // NAK datagram 0
  Update();
  ASSERT_EQ(socket.sent.size(), 1u);
  RakNetStatistics stats;
  layer.GetStatistics(&stats);
  EXPECT_EQ(stats.total[USER_MESSAGE_BYTES_RESENT], 10u);
  // The whole number space, once: bounded by the history.
  ASSERT_TRUE(Feed(Bytes{0xA0, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF}));
  ASSERT_TRUE(Feed(Bytes{0xA0, 0x00, 0x01, 0x01, 0x50, 0x00, 0x00}));  // older than the history
}

TEST_F(SendSide, AckRangeEndingAtTheTopIsAcceptedAcrossTheWrap) {
  // The datagram counter is moved just short of its 24-bit end. Either branch advances i by as
  // many steps as it makes calls, 4096 or 1, so the total is exactly 0xFFFFFE.
  for (std::uint32_t i = 0; i < 0xFFFFFE; ++i) {
    if (i % 4096 == 0 && 0xFFFFFE - i > 4096) {
      for (int k = 0; k < 4096; ++k) layer.MutableCongestionManager().GetAndIncrementNextDatagramSequenceNumber();
      i += 4095;
      continue;
    }
    layer.MutableCongestionManager().GetAndIncrementNextDatagramSequenceNumber();
  }
  ASSERT_EQ(layer.GetCongestionManager().GetNextDatagramSequenceNumber().val, 0xFFFFFEu);
  ASSERT_TRUE(Queue(1));
  Update();
  ASSERT_TRUE(Queue(1));
  Update(3000000);  // the first is resent in datagram 0xFFFFFF, the second too
  ASSERT_TRUE(Queue(1));
  Update();         // datagram 0
  RakNetStatistics stats;
  layer.GetStatistics(&stats);
  ASSERT_EQ(stats.messagesAwaitingAck, 3u);
  // Datagrams 0xFFFFFE, 0xFFFFFF (the resend), 0 and 1. The range ending
  // at 0xFFFFFF is valid.
  ASSERT_TRUE(Feed(Bytes{0xC0, 0x00, 0x02, 0x00, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00,
                         0x00, 0x00, 0x01, 0x00, 0x00}));
  EXPECT_TRUE(plugin.texts.empty());
  layer.GetStatistics(&stats);
  Update();
  layer.GetStatistics(&stats);
  EXPECT_EQ(stats.messagesAwaitingAck, 0u);
}


// 3000 bytes travel as parts of 1432, 1432 and 136 bytes in datagrams 0, 1 and 2. The first ACK
// covers only part 0 and gives no receipt; the range 1 to 2 completes the message and gives 77
// once.
TEST_F(SendSide, ReceiptOfASplitMessageComesWithItsLastPart) {
  ASSERT_TRUE(Queue(3000, ReliableWithAckReceipt, 1, 0, 77));
  layer.MutableCongestionManager().SetWindowForTest(1e9);
  Update();
  ASSERT_EQ(socket.sent.size(), 3u);
  ASSERT_TRUE(Feed(Bytes{0xC0, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00}));  // part 0
  EXPECT_TRUE(testing::ReceiptsIn(Delivered(), ReceiptAcked).empty());
  ASSERT_TRUE(Feed(Bytes{0xC0, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x00, 0x00}));
  EXPECT_EQ(testing::ReceiptsIn(Delivered(), ReceiptAcked), (std::vector<std::uint32_t>{77}));
}

TEST_F(SendSide, UnacknowledgedUnreliableReceiptIsLostAfterItsDeadline) {
  ASSERT_TRUE(Queue(4, UnreliableWithAckReceipt, 1, 0, 5));
  Update();
  Update(1000000);
  EXPECT_TRUE(Delivered().empty());
  // The two steps add up to 2,000,001 microseconds since the send, one past the deadline.
  Update(1000001);  // past 2 s (no round trip measured yet)
  EXPECT_EQ(testing::ReceiptsIn(Delivered(), ReceiptLost), (std::vector<std::uint32_t>{5}));
}

TEST_F(SendSide, LossRatiosOverLastSecondAndTotal) {
  ASSERT_TRUE(Queue(300));
  Update();
  ASSERT_TRUE(Feed(Bytes{0xA0, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00}));
  Update();
  RakNetStatistics stats;
  layer.GetStatistics(&stats);
  EXPECT_EQ(stats.total[USER_MESSAGE_BYTES_SENT], 300u);
  EXPECT_EQ(stats.total[USER_MESSAGE_BYTES_RESENT], 300u);
  // The ratio is resent bytes over all bytes sent, first sends and resends together: 300 / (300 +
  // 300) = 0.5.
  EXPECT_FLOAT_EQ(stats.lossTotal, 0.5f);
  EXPECT_FLOAT_EQ(stats.lossLastSecond, 0.5f);
}

}  // namespace
}  // namespace RakNet

namespace RakNet {
namespace {

// Only unreliable messages age out of the queue. The timeout is in milliseconds and Update counts
// microseconds, so 50000 + 100000 is 150 ms against a limit of 100.
TEST_F(SendSide, UnreliableMessagesOlderThanTheTimeoutAreCulled) {
  layer.SetUnreliableTimeout(100);
  Update();
  layer.MutableCongestionManager().SetWindowForTest(0);  // nothing may leave yet
  ASSERT_TRUE(Queue(10, Unreliable));
  ASSERT_TRUE(Queue(10, Reliable));
  Update(50000);
  EXPECT_TRUE(socket.sent.empty());
  Update(100000);  // the unreliable one is now 150 ms old
  layer.MutableCongestionManager().SetWindowForTest(100000);
  Update();
  auto messages = SentMessages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].reliability, Reliable);
  RakNetStatistics stats;
  layer.GetStatistics(&stats);
  EXPECT_EQ(stats.messagesQueued[1], 0u);
  // The culled message must also be taken off the byte count. Small whole numbers are exact in a
  // double, so comparing with 0.0 needs no tolerance.
  EXPECT_EQ(stats.bytesQueued[1], 0.0);
}

TEST_F(SendSide, WindowAndBandwidthCapLimitSending) {
  Update();
  layer.MutableCongestionManager().SetWindowForTest(0);
  ASSERT_TRUE(Queue(100));
  Update();
  RakNetStatistics stats;
  layer.GetStatistics(&stats);
  EXPECT_TRUE(stats.limitedByCongestion);
  EXPECT_TRUE(layer.IsOutgoingDataWaiting());
  layer.MutableCongestionManager().SetWindowForTest(1e9);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(Queue(1000));
  now += 1000;
  // The layer is called directly to pass a cap, which is given in bits per second and reported in
  // bytes: 8000 / 8 = 1000.
  layer.Update(&socket, remote, 1492, now, 8000, plugins, nullptr, scratch);  // 1000 bytes/s
  layer.GetStatistics(&stats);
  EXPECT_FALSE(stats.limitedByCongestion);
  EXPECT_EQ(stats.bandwidthCapBps, 1000u);
  EXPECT_TRUE(stats.limitedByBandwidthCap);
  EXPECT_GT(stats.messagesQueued[1], 0u);  // held back by the cap
  // 2100 leaves room for the 100-byte message and two of 1000, out of 20,100 bytes queued.
  EXPECT_LE(stats.total[USER_MESSAGE_BYTES_SENT], 2100u);
}

TEST_F(SendSide, DeadConnectionSendsNothingMore) {
  layer.SetTimeoutTime(1000);
  ASSERT_TRUE(Queue(10));
  Update();
  socket.sent.clear();
  // 1,001,000 microseconds is 1 ms past the timeout of 1000 ms, with the message still
  // unacknowledged.
  Update(1001000);
  EXPECT_TRUE(layer.IsDeadConnection());
  EXPECT_TRUE(socket.sent.empty());
}

}  // namespace
}  // namespace RakNet
