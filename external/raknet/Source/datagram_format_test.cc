// Golden bytes of the datagram, message and range-list forms, and the
// parse-side checks of one layer fed crafted datagrams.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "external/raknet/Source/datagram_header_format.h"
#include "external/raknet/Source/ds_range_list.h"
#include "external/raknet/Source/reliability_layer.h"
#include "external/raknet/Source/testing/layer_pair.h"
#include "external/raknet/Source/testing/one_layer.h"

namespace RakNet {
namespace {

using testing::Bytes;
using testing::OneLayer;
using testing::Of;

// Each datagram is the byte 0x84, a 24-bit number with its low byte first, then one message. The
// message starts with its reliability in the top three bits (0x60 is 3) and its length in bits,
// high byte first. The receipt kind must give the same bytes as plain ReliableOrdered, because
// receipts are not signalled to the peer.
TEST_F(OneLayer, DataDatagramGoldenBytes) {
  struct Case {
    PacketReliability kind;
    Bytes bytes;
  } cases[] = {
      {ReliableOrdered, {0x84, 0x05, 0x00, 0x00, 0x60, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00,
                         0x00, 0x01, 0x86}},
      {Unreliable, {0x84, 0x05, 0x00, 0x00, 0x00, 0x00, 0x08, 0x86}},
      {Reliable, {0x84, 0x05, 0x00, 0x00, 0x40, 0x00, 0x08, 0x00, 0x00, 0x00, 0x86}},
      {UnreliableSequenced, {0x84, 0x05, 0x00, 0x00, 0x20, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00,
                             0x00, 0x00, 0x01, 0x86}},
      {ReliableOrderedWithAckReceipt, {0x84, 0x05, 0x00, 0x00, 0x60, 0x00, 0x08, 0x00, 0x00, 0x00,
                                       0x00, 0x00, 0x00, 0x01, 0x86}},
  };
  for (const Case& c : cases) {
    ReliabilityLayer fresh;
    fresh.Reset(true, 1492, false);
    // Uses up numbers 0 to 4, so the datagram carries 05 00 00 and its byte order is visible.
    for (int i = 0; i < 5; ++i) fresh.MutableCongestionManager().GetAndIncrementNextDatagramSequenceNumber();
    // The reset stamps the layer with the real clock: this case's time
    // starts after it, however long the cases before took.
    const TimeUS start = GetTimeUS() + 1000;
    char payload = static_cast<char>(0x86);
    ASSERT_TRUE(fresh.Send(&payload, 8, PriorityHigh, c.kind, 1, true, 1492, start, 0));
    socket.sent.clear();
    fresh.Update(&socket, remote, 1492, start + 1000, 0, plugins, nullptr, scratch);
    ASSERT_EQ(socket.sent.size(), 1u) << c.kind;
    EXPECT_EQ(Of(socket.sent[0]), c.bytes) << c.kind;
  }
}

TEST_F(OneLayer, AckGoldenBytesAndPendingLists) {
  Bytes payload{1};
  // The gaps drive both lists: 5 arrives while 0 is expected, so 0..4 are reported missing, and 9
  // after 7 adds 8.
  for (std::uint32_t d : {5u, 6u, 7u, 9u}) {
    ASSERT_TRUE(Feed(Datagram(d, {Message(Unreliable, 0, payload)})));
  }
  EXPECT_EQ(Ranges(layer.PendingAcks()), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{5, 7}, {9, 9}}));
  EXPECT_EQ(Ranges(layer.PendingNaks()), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 4}, {8, 8}}));
  Update();
  ASSERT_EQ(socket.sent.size(), 2u);  // the ACK, then the NAK
  // 0xC0 sets the valid and ACK bits, 0xA0 the valid and NAK bits. The count 00 02 has its high
  // byte first, the range ends their low byte first. A flag of 0 precedes a first and last number,
  // a flag of 1 a single value.
  EXPECT_EQ(Of(socket.sent[0]), (Bytes{0xC0, 0x00, 0x02, 0x00, 0x05, 0x00, 0x00, 0x07, 0x00, 0x00,
                                      0x01, 0x09, 0x00, 0x00}));
  EXPECT_EQ(Of(socket.sent[1]), (Bytes{0xA0, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00,
                                      0x01, 0x08, 0x00, 0x00}));
  EXPECT_FALSE(layer.AreAcksWaiting());
}

TEST(RangeListForm, BudgetLimitsTheRangesWritten) {
  DataStructures::RangeList list;
  for (std::uint32_t v = 0; v < 600; v += 2) list.Insert(v);  // 300 single values
  BitStream s;
  // The budget is charged more than what is written: 106 single values take 2 + 106 * 4 = 426
  // bytes, or 3408 bits, yet 4312 bits admit no more.
  EXPECT_EQ(list.Serialize(&s, 4312), 106u);
  // Written ranges leave the list, so the rest can go out later: 300 - 106 = 194 remain and the
  // first is 2 * 106 = 212.
  EXPECT_EQ(list.Size(), 194u);
  EXPECT_EQ(list[0].minIndex, 212u);
  EXPECT_EQ(s.GetNumberOfBytesUsed(), 2u + 106u * 4u);
  DataStructures::RangeList read;
  ASSERT_TRUE(read.Deserialize(&s));
  ASSERT_EQ(read.Size(), 106u);
  EXPECT_EQ(read[105].minIndex, 210u);
  BitStream none;
  EXPECT_EQ(list.Serialize(&none, 80), 0u);  // the first range needs 81 bits
}

TEST(RangeListForm, ReadingAcceptsAnyNonZeroFlagAndRefusesBackwardRanges) {
  struct Case {
    Bytes bytes;
    bool ok;
    std::uint32_t count;
  } cases[] = {
      {{0x00, 0x01, 0x07, 0x03, 0x00, 0x00}, true, 1},                 // flag 7: a single value
      {{0x00, 0x01, 0x00, 0x05, 0x00, 0x00, 0x04, 0x00, 0x00}, false, 0},  // 5..4
      {{0x00, 0x02, 0x01, 0x05, 0x00, 0x00}, false, 0},                // second range missing
      {{0x00}, false, 0},
      {{0x00, 0x00}, true, 0},
      {{0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF}, true, 1},  // 0..0xFFFFFF
  };
  // The count comes first in two bytes, so a lone byte fails while a count of zero is a valid
  // empty list. A count that promises more ranges than follow is refused. The list contents are
  // checked only on success.
  for (const Case& c : cases) {
    Bytes bytes = c.bytes;
    BitStream s(bytes.data(), static_cast<std::uint32_t>(bytes.size()), false);
    DataStructures::RangeList list;
    EXPECT_EQ(list.Deserialize(&s), c.ok);
    if (c.ok) {
      EXPECT_EQ(list.Size(), c.count);
    }
  }
}

TEST(MessageForm, SplitPartHeaderAndLengths) {
  Bytes payload{0xAA, 0xBB};
  InternalPacket m;
  // The fields not set below must read as zero, since the header writer and the length function
  // look at several of them.
  std::memset(static_cast<void*>(&m), 0, sizeof(m));
  m.reliability = Reliable;
  m.messageNumber = 0x010203;
  m.bitLength = 16;
  m.data = payload.data();
  m.splitCount = 4;
  m.splitId = 0x0102;
  m.splitIndex = 3;
  BitStream s;
  WriteToBitStreamFromInternalPacket(&s, &m);
  // The first byte is (2 << 5) | 0x10 = 0x50, for Reliable plus the split flag. The message number
  // has its low byte first, while split count, id and index have their high byte first. The header
  // is 128 bits, so 16 bytes precede the payload.
  EXPECT_EQ(Of(s), (Bytes{0x50, 0x00, 0x10, 0x03, 0x02, 0x01, 0x00, 0x00, 0x00, 0x04, 0x01, 0x02,
                         0x00, 0x00, 0x00, 0x03, 0xAA, 0xBB}));
  EXPECT_EQ(GetMessageHeaderLengthBits(&m), 24u + 24u + 80u);
  struct Case {
    PacketReliability kind;
    std::uint32_t bits;
  } cases[] = {{Unreliable, 24}, {UnreliableSequenced, 80}, {Reliable, 48}, {ReliableOrdered, 80},
               {ReliableSequenced, 104}, {UnreliableWithAckReceipt, 24},
               {ReliableWithAckReceipt, 48}, {ReliableOrderedWithAckReceipt, 80}};
  for (const Case& c : cases) {
    m.reliability = c.kind;
    m.splitCount = 0;
    EXPECT_EQ(GetMessageHeaderLengthBits(&m), c.bits) << c.kind;
  }
  // ReliableSequenced carries every optional field, 104 bits, and a split adds 80. The resulting
  // 184 bits must equal the declared maximum.
  m.reliability = ReliableSequenced;
  m.splitCount = 2;
  EXPECT_EQ(GetMessageHeaderLengthBits(&m), GetMaxMessageHeaderLengthBits());
}

TEST_F(OneLayer, ShortAndInvalidDatagrams) {
  RakNetStatistics stats;
  // Bad data datagrams still make the layer return true, whereas an ACK or NAK whose range list
  // cannot be read returns false. Two bytes are too few to parse but still count as received.
  EXPECT_TRUE(Feed(Bytes{0x84, 0x00}));
  layer.GetStatistics(&stats);
  EXPECT_EQ(stats.total[ACTUAL_BYTES_RECEIVED], 2u);
  // 0x04 lacks the top bit, which marks a datagram as valid.
  EXPECT_TRUE(Feed(Bytes{0x04, 0x00, 0x00}));
  ASSERT_EQ(plugin.texts.size(), 2u);
  EXPECT_EQ(plugin.texts[0], "length <= 2 || buffer == 0");
  EXPECT_EQ(plugin.texts[1], "dhf.isValid==false");
  EXPECT_FALSE(layer.AreAcksWaiting());
  EXPECT_TRUE(Feed(Bytes{0x84, 0x00, 0x00}));  // too short for its number: ignored
  EXPECT_FALSE(layer.AreAcksWaiting());
  // The header and number 0 are complete, but the message stops after its first byte, before its
  // length.
  EXPECT_TRUE(Feed(Bytes{0x84, 0x00, 0x00, 0x00, 0x40}));  // a message that ends early
  EXPECT_EQ(plugin.texts.back(), "CreateInternalPacketFromBitStream failed");
  EXPECT_TRUE(layer.AreAcksWaiting());  // the datagram itself is acknowledged
  EXPECT_FALSE(Feed(Bytes{0xC0, 0x00, 0x01}));
  EXPECT_FALSE(Feed(Bytes{0xC0, 0x00, 0x01, 0x00}));
  EXPECT_EQ(plugin.texts.back(), "incomingAcks.Deserialize failed");
  EXPECT_FALSE(Feed(Bytes{0xA0, 0x00, 0x01, 0x00, 0x05, 0x00, 0x00, 0x04, 0x00, 0x00}));
  EXPECT_EQ(plugin.texts.back(), "incomingNAKs.Deserialize failed");  // backward range
}

TEST_F(OneLayer, DatagramsFarAheadAreRefusedOrCapped) {
  Bytes payload{1};
  ASSERT_TRUE(Feed(Datagram(60000, {Message(Unreliable, 0, payload)})));
  EXPECT_EQ(plugin.texts.back(), "congestionManager.OnGotPacket failed");
  EXPECT_FALSE(layer.AreAcksWaiting());
  // 2000 numbers are missing, but the skip count is capped at 1000, so only the newest 1000 are
  // requested and 0..999 are not. The refused datagram 60000 left the expected number at 0.
  ASSERT_TRUE(Feed(Datagram(2000, {Message(Unreliable, 0, payload)})));
  EXPECT_EQ(Ranges(layer.PendingNaks()), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1000, 1999}}));
  EXPECT_EQ(Delivered().size(), 1u);
}

TEST_F(OneLayer, ReliableMessagesFillHolesAndDropDuplicates) {
  Bytes a{0xA}, b{0xB}, c{0xC};
  ASSERT_TRUE(Feed(Datagram(0, {Message(Reliable, 0, a)})));
  ASSERT_TRUE(Feed(Datagram(1, {Message(Reliable, 2, c)})));
  // Message 1 is missing and 2 has arrived, so the queue starts at the next expected number and
  // holds true for the hole and false for the arrival. Filling the hole empties it and moves the
  // expected number to 3.
  ASSERT_EQ(layer.HoleQueueSize(), 2u);
  EXPECT_TRUE(layer.HoleQueueAt(0));
  EXPECT_FALSE(layer.HoleQueueAt(1));
  ASSERT_TRUE(Feed(Datagram(2, {Message(Reliable, 1, b)})));
  EXPECT_EQ(layer.HoleQueueSize(), 0u);
  EXPECT_EQ(layer.NextExpectedMessageNumber().val, 3u);
  ASSERT_TRUE(Feed(Datagram(3, {Message(Reliable, 1, b)})));  // a duplicate
  // Reliable messages without ordering are delivered as they arrive, so c comes before b. The
  // duplicate is dropped and counted as ignored, yet its datagram is still acknowledged.
  EXPECT_EQ(Delivered(), (std::vector<Bytes>{a, c, b}));
  RakNetStatistics stats;
  layer.GetStatistics(&stats);
  EXPECT_EQ(stats.total[USER_MESSAGE_BYTES_RECEIVED_IGNORED], 1u);
  EXPECT_EQ(Ranges(layer.PendingAcks()), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 3}}));
  // With 3 expected, this number would open 1999997 holes, above the limit of 1000000. The next
  // one is more than half of the 24-bit range ahead, which in wrapping arithmetic means it lies
  // behind.
  ASSERT_TRUE(Feed(Datagram(4, {Message(Reliable, 2000000, a)})));
  EXPECT_EQ(plugin.texts.back(), "holeCount > 1000000");
  ASSERT_TRUE(Feed(Datagram(5, {Message(Reliable, 0xFFFFF0, a)})));
  EXPECT_EQ(plugin.texts.back(), "holeCount > typeRange/(DatagramSequenceNumberType) 2");
  EXPECT_TRUE(Delivered().empty());
}

// Builds a message with explicit order positions. The default channel is shared, so messages
// within a test are ordered against each other.
InternalPacket Ordered(PacketReliability kind, std::uint32_t number, std::uint32_t ordering,
                       std::uint32_t sequencing, Bytes& payload, std::uint8_t channel = 4) {
  InternalPacket m = testing::Record(kind, number, payload);
  m.orderingIndex = ordering;
  m.sequencingIndex = sequencing;
  m.orderingChannel = channel;
  return m;
}

TEST_F(OneLayer, OrderingAndSequencing) {
  Bytes o0{0}, o1{1}, o2{2}, s5{5}, s3{3}, early_seq{9}, stale{7};
  ASSERT_TRUE(Feed(Datagram(0, {Ordered(ReliableOrdered, 0, 2, 0, o2)})));
  EXPECT_TRUE(Delivered().empty());
  EXPECT_EQ(layer.HeldBackCount(), 1u);
  ASSERT_TRUE(Feed(Datagram(1, {Ordered(ReliableOrdered, 1, 0, 0, o0)})));
  // A sequenced message for index 2 arrives early: it leaves before o2.
  ASSERT_TRUE(Feed(Datagram(2, {Ordered(UnreliableSequenced, 0, 2, 0, early_seq)})));
  // Index 1 closes the gap and releases everything held for index 2: the sequenced message first,
  // then the ordered one that completes the index. Index 3 is expected next.
  ASSERT_TRUE(Feed(Datagram(3, {Ordered(ReliableOrdered, 2, 1, 0, o1)})));
  EXPECT_EQ(Delivered(), (std::vector<Bytes>{o0, o1, early_seq, o2}));
  EXPECT_EQ(layer.HeldBackCount(), 0u);
  ASSERT_TRUE(Feed(Datagram(4, {Ordered(UnreliableSequenced, 0, 3, 5, s5)})));
  // Both messages belong to ordering index 3, but sequencing index 5 has already been delivered,
  // so 3 is outdated and dropped.
  ASSERT_TRUE(Feed(Datagram(5, {Ordered(UnreliableSequenced, 0, 3, 3, s3)})));
  EXPECT_EQ(Delivered(), (std::vector<Bytes>{s5}));
  // Index 2 is already past and is dropped; index 4 is ahead of the expected 3 and must wait.
  ASSERT_TRUE(Feed(Datagram(6, {Ordered(ReliableOrdered, 3, 2, 0, stale)})));  // just below
  EXPECT_TRUE(Delivered().empty());
  EXPECT_EQ(layer.HeldBackCount(), 0u);
  ASSERT_TRUE(Feed(Datagram(7, {Ordered(ReliableOrdered, 4, 4, 0, stale)})));  // just above
  EXPECT_EQ(layer.HeldBackCount(), 1u);
}

// An UnreliableSequenced message carries no message number, so its duplicate cannot be recognised
// on arrival and both copies are held. On release the second is dropped, because its sequencing
// index has already been delivered.
TEST_F(OneLayer, HeldBackSequencedDuplicateIsDeliveredOnce) {
  Bytes seq{0x51}, gate{0x60};
  ASSERT_TRUE(Feed(Datagram(0, {Ordered(UnreliableSequenced, 0, 1, 0, seq)})));
  ASSERT_TRUE(Feed(Datagram(1, {Ordered(UnreliableSequenced, 0, 1, 0, seq)})));  // duplicated datagram
  EXPECT_EQ(layer.HeldBackCount(), 2u);
  ASSERT_TRUE(Feed(Datagram(2, {Ordered(ReliableOrdered, 0, 0, 0, gate)})));
  EXPECT_EQ(Delivered(), (std::vector<Bytes>{gate, seq}));
}

TEST_F(OneLayer, HoldBackKeepsOrderForSequencingIndicesBeyondTwentyBits) {
  Bytes late{1}, later{2}, gate{0};
  // 0x200000 is 2 << 20. A sort key that left only 20 bits for the sequencing index would rank
  // this message as ordering index 1 + 2 = 3, behind the one for index 2.
  ASSERT_TRUE(Feed(Datagram(0, {Ordered(UnreliableSequenced, 0, 1, 0x200000, later)})));
  ASSERT_TRUE(Feed(Datagram(1, {Ordered(ReliableOrdered, 0, 2, 0, late)})));
  ASSERT_TRUE(Feed(Datagram(2, {Ordered(ReliableOrdered, 1, 1, 0, gate)})));
  EXPECT_TRUE(Delivered().empty());
  Bytes first{3};
  ASSERT_TRUE(Feed(Datagram(3, {Ordered(ReliableOrdered, 2, 0, 0, first)})));
  // index 1: the sequenced one before the ordered one; then index 2.
  EXPECT_EQ(Delivered(), (std::vector<Bytes>{first, later, gate, late}));
}

// Parts of one message share the id and count but need their own message numbers, since a repeated
// number would be dropped as a duplicate.
InternalPacket Part(std::uint32_t number, std::uint32_t index, std::uint32_t count,
                    std::uint16_t id, Bytes& payload) {
  InternalPacket m = testing::Record(Reliable, number, payload);
  m.splitIndex = index;
  m.splitCount = count;
  m.splitId = id;
  return m;
}

TEST_F(OneLayer, SplitPartsReassembleInIndexOrderAfterAcksGoOut) {
  Bytes p0{'a', 'b'}, p1{'c', 'd'}, p2{'e'};
  ASSERT_TRUE(Feed(Datagram(0, {Part(0, 2, 3, 7, p2)})));
  ASSERT_TRUE(Feed(Datagram(1, {Part(1, 0, 3, 7, p0)})));
  EXPECT_TRUE(socket.sent.empty());
  ASSERT_TRUE(Feed(Datagram(2, {Part(2, 1, 3, 7, p1)})));
  // Completing the message sends the pending ACKs from within the feed itself, without an Update.
  // The parts came as 2, 0, 1 and are joined by index.
  ASSERT_EQ(socket.sent.size(), 1u);  // pending ACKs first
  EXPECT_EQ(socket.sent[0][0], static_cast<char>(0xC0));
  EXPECT_EQ(Delivered(), (std::vector<Bytes>{{'a', 'b', 'c', 'd', 'e'}}));
  EXPECT_EQ(layer.SplitChannelCount(), 0u);
}

TEST_F(OneLayer, SplitProgressFollowsEveryIntervalButNotTheLastPart) {
  layer.SetSplitMessageProgressInterval(2);
  Bytes part{'x', 'y'};
  // With an interval of 2, notices follow the second and fourth parts, and the fifth delivers the
  // whole message, which makes three deliveries.
  for (std::uint32_t i = 0; i < 5; ++i) ASSERT_TRUE(Feed(Datagram(i, {Part(i, i, 5, 1, part)})));
  auto delivered = Delivered();
  ASSERT_EQ(delivered.size(), 3u);
  for (int k = 0; k < 2; ++k) {
    ASSERT_EQ(delivered[k].size(), 15u);
    EXPECT_EQ(delivered[k][0], 30);
    std::uint32_t received, count, first_bytes;
    // A notice is one byte, three 32-bit values and the first part's two bytes: 1 + 12 + 2 = 15.
    // The values start at offsets 1, 5 and 9, which are unaligned, so they are copied out rather
    // than read through a cast pointer.
    std::memcpy(&received, delivered[k].data() + 1, 4);
    std::memcpy(&count, delivered[k].data() + 5, 4);
    std::memcpy(&first_bytes, delivered[k].data() + 9, 4);
    EXPECT_EQ(received, 2u * (k + 1));
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(first_bytes, 2u);
  }
  EXPECT_EQ(delivered[2], (Bytes{'x', 'y', 'x', 'y', 'x', 'y', 'x', 'y', 'x', 'y'}));
}

TEST_F(OneLayer, HostileSplitCountsAndRepeatedIndicesStayBounded) {
  Bytes part{1, 2, 3};
  // A part count beyond the bound is refused before anything is sized.
  ASSERT_TRUE(Feed(Datagram(0, {Part(0, 0, 0xFFFFFFFF, 1, part)})));
  EXPECT_EQ(layer.SplitChannelCount(), 0u);
  // Repeated indices and unequal lengths: reassembled within its buffer.
  Bytes longer(40, 9);
  // Three arrivals satisfy a count of 3 although all carry index 1. Their separate message numbers
  // get them past the duplicate check. The result is 3 * 40 = 120 bytes, not the 83 received.
  ASSERT_TRUE(Feed(Datagram(1, {Part(1, 1, 3, 2, longer)})));
  ASSERT_TRUE(Feed(Datagram(2, {Part(2, 1, 3, 2, part)})));
  ASSERT_TRUE(Feed(Datagram(3, {Part(3, 1, 3, 2, longer)})));
  auto delivered = Delivered();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].size(), 3u * 40u);  // index 1 stands in for the missing 0 and 2
}

TEST_F(OneLayer, ReassemblyMemoryIsBoundedAndIncompleteSplitsExpire) {
  layer.SetReassemblyLimits(64 * 1024, 2000);
  Bytes part(1000, 7);
  std::uint32_t datagram = 0;
  // 200 unfinished messages of 1000 bytes each offer about three times the 64 KiB limit, so some
  // must be given up while others stay.
  for (std::uint16_t id = 0; id < 200; ++id) {
    ASSERT_TRUE(Feed(Datagram(datagram, {Part(datagram, 0, 10, id, part)})));
    ++datagram;
  }
  EXPECT_LE(layer.ReassemblyBytes(), 64u * 1024u);
  EXPECT_GT(layer.SplitChannelCount(), 10u);
  EXPECT_LT(layer.SplitChannelCount(), 200u);
  Bytes early{1};
  // Index 5 waits for 0, which never comes. It must expire together with the incomplete splits,
  // and the byte count must return to zero.
  ASSERT_TRUE(Feed(Datagram(datagram, {Ordered(ReliableOrdered, datagram, 5, 0, early)})));
  for (int i = 0; i < 30; ++i) Update(100000);  // 3 s without a new part
  EXPECT_EQ(layer.SplitChannelCount(), 0u);
  EXPECT_EQ(layer.HeldBackCount(), 0u);
  EXPECT_EQ(layer.ReassemblyBytes(), 0u);
}

// The peer stamps a datagram with the time its socket thread read it, which
// can be later than the time the following sweep runs with: such parts are
// fresh, not ancient.
TEST_F(OneLayer, PartsStampedAfterTheSweepTimeAreNotExpired) {
  Bytes p0{'a'}, p1{'b'}, held{'z'};
  const TimeUS start = now;
  now = start + 300000;  // read by the socket thread after the cycle began
  ASSERT_TRUE(Feed(Datagram(0, {Part(0, 0, 2, 4, p0)})));
  ASSERT_TRUE(Feed(Datagram(1, {Ordered(ReliableOrdered, 1, 1, 0, held)})));
  // Turns the clock back, so the sweep runs 100 ms before the stamps. An age taken as an unsigned
  // difference would wrap to a huge value and expire both entries.
  now = start;
  Update(200000);  // sweeps with a time before the stamps
  EXPECT_EQ(layer.SplitChannelCount(), 1u);
  EXPECT_EQ(layer.HeldBackCount(), 1u);
  ASSERT_TRUE(Feed(Datagram(2, {Part(2, 1, 2, 4, p1)})));
  EXPECT_EQ(Delivered(), (std::vector<Bytes>{{'a', 'b'}}));
}

}  // namespace
}  // namespace RakNet
