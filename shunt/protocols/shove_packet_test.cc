/*
 * Pins the shove wire formats to exact bytes and checks the op queue that the engine builds on.
 * The header and state tests encode, compare with literal bytes and decode again, then feed in
 * truncated or oversized values and expect an error. The queue tests merge hand-made states into a
 * crdt::Queue and pop it, to show that order, repeats and the window are handled as the engine
 * needs.
 */
#include "shunt/protocols/shove_packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quendalith::shunt::protocol {
namespace {

using Buffer = qsl::small_devector<std::uint8_t>;
using Bytes = std::vector<std::uint8_t>;

Bytes ToBytes(const Buffer& b) { return Bytes(b.begin(), b.end()); }
Buffer FromString(const std::string& s) {
  return Buffer(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

packet_header Header(bool compressed, std::uint16_t id, std::vector<std::uint16_t> acks) {
  packet_header h;
  h.compressed = compressed;
  h.packet_id = id;
  for (auto a : acks) h.acks.push_back({0, a});
  return h;
}

TEST(ShovePacketHeader, GoldenBytesAndRoundTrip) {
  struct Case {
    packet_header header;
    Bytes bytes;
  };
  const std::vector<Case> cases = {
      {Header(false, 5, {}), {0x00, 0x05, 0x00}},
      {Header(true, 4660, {1, 32767}), {0x92, 0x34, 0x02, 0x00, 0x01, 0x7F, 0xFF}},
      {Header(false, 32767, {0}), {0x7F, 0xFF, 0x01, 0x00, 0x00}},
  };
  for (auto c : cases) {
    // The two body bytes show that prepend writes in front of existing data and that consume
    // removes the header and nothing else.
    Buffer body = FromString("xy");
    ASSERT_TRUE(wire::prepend(body, c.header).ok());
    Bytes expected = c.bytes;
    expected.push_back('x');
    expected.push_back('y');
    EXPECT_EQ(ToBytes(body), expected);
    EXPECT_EQ(*wire::compute_size(c.header), c.bytes.size());
    auto back = wire::consume<packet_header>(body);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->compressed, c.header.compressed);
    EXPECT_EQ(back->packet_id, c.header.packet_id);
    ASSERT_EQ(back->acks.size(), c.header.acks.size());
    for (std::size_t i = 0; i < back->acks.size(); ++i) {
      EXPECT_EQ(back->acks[i].packet_id, c.header.acks[i].packet_id);
    }
    EXPECT_EQ(ToBytes(body), (Bytes{'x', 'y'}));
  }
}

// The ack bytes 80 07 are the reserved bit plus id 7, so the bit must not leak into the id.
TEST(ShovePacketHeader, ReservedBitIsKeptAndIgnored) {
  Buffer in{0x00, 0x01, 0x01, 0x80, 0x07};
  auto h = wire::consume<packet_header>(in);
  ASSERT_TRUE(h.ok());
  ASSERT_EQ(h->acks.size(), 1u);
  EXPECT_EQ(h->acks[0].packet_id, 7);
  EXPECT_EQ(h->acks[0].reserved, 1);
  // Written back, the reserved bit is 0.
  Buffer out;
  ASSERT_TRUE(wire::prepend(out, *h).ok());
  EXPECT_EQ(ToBytes(out), (Bytes{0x00, 0x01, 0x01, 0x00, 0x07}));
}

TEST(ShovePacketHeader, LimitsAndTruncation) {
  std::vector<std::uint16_t> acks(255, 9);
  // 3 + 2 * 255 = 513 is the largest header; a 256th acknowledgement no longer fits the 8-bit
  // count.
  EXPECT_EQ(*wire::compute_size(Header(false, 1, acks)), 513u);
  acks.push_back(9);
  EXPECT_EQ(wire::compute_size(Header(false, 1, acks)).message(), "failed to serialize: invalid data");

  // 32768 needs a sixteenth bit, both as packet id and as acknowledged id. A failed prepend leaves
  // the body as it was.
  for (packet_header bad : {Header(false, 32768, {}), Header(false, 1, {32768})}) {
    Buffer body = FromString("abc");
    auto r = wire::prepend(body, bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), "failed to serialize: invalid data");
    EXPECT_EQ(ToBytes(body), (Bytes{'a', 'b', 'c'}));
  }

  // The last input announces two acknowledgements but ends in the middle of the second. A failed
  // consume takes nothing from the buffer.
  for (Bytes truncated : {Bytes{}, Bytes{0x00}, Bytes{0x00, 0x01}, Bytes{0x00, 0x01, 0x02, 0x00, 0x01, 0x00}}) {
    Buffer in(truncated.data(), truncated.size());
    auto r = wire::consume<packet_header>(in);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), "failed to deserialize: invalid data");
    EXPECT_EQ(in.size(), truncated.size());
  }
}

TEST(OpQueueState, GoldenBytesAndFailures) {
  crdt::Queue::State state;
  state.tail = 3;
  state.items.push_back({1, FromString("ab")});
  state.items.push_back({2, Buffer{}});
  auto bytes = shove::serialize(state);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(ToBytes(*bytes), (Bytes{0x03, 0x01, 0x02, 0x61, 0x62, 0x02, 0x00}));
  EXPECT_GE(bytes->front_room(), kPacketHeaderRoom);

  auto back = shove::deserialize(bytes->span());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->tail, 3u);
  ASSERT_EQ(back->items.size(), 2u);
  EXPECT_EQ(back->items[0].op_id, 1u);
  EXPECT_EQ(ToBytes(back->items[0].data), (Bytes{'a', 'b'}));
  EXPECT_TRUE(back->items[1].data.empty());

  // The smallest valid state: tail 0 and no ops.
  const Bytes zero{0x00};
  auto empty = shove::deserialize(zero);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->tail, 0u);
  EXPECT_TRUE(empty->items.empty());

  // In turn: no tail, a length of 5 with one byte left, a varint that never ends, and an op id
  // without a length.
  for (Bytes bad : {Bytes{}, Bytes{0x03, 0x01, 0x05, 0x61}, Bytes{0x80}, Bytes{0x03, 0x01}}) {
    auto r = shove::deserialize(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), "failed to deserialize: invalid data");
  }
  // One byte of op id, one of length and two of data.
  EXPECT_EQ(OpEncodedSize(1, 2), 4u);
  EXPECT_EQ(VarintSize(127), 1u);
  EXPECT_EQ(VarintSize(128), 2u);
}

crdt::Queue::State StateOf(std::uint64_t tail, std::vector<std::pair<std::uint64_t, std::string>> items) {
  crdt::Queue::State s;
  s.tail = tail;
  for (auto& [id, text] : items) s.items.push_back({id, FromString(text)});
  return s;
}

// Stops at the first gap, so the result shows which ops were ready in sequence.
std::vector<std::string> PopAll(crdt::Queue& q) {
  std::vector<std::string> out;
  while (auto op = q.pop()) out.emplace_back(op->begin(), op->end());
  return out;
}

TEST(CrdtQueue, MergesIdempotentlyAndPopsInOrder) {
  crdt::Queue q;
  q.merge(StateOf(3, {{2, "c"}, {0, "a"}}));
  // Op 2 is held but must wait for op 1.
  EXPECT_EQ(PopAll(q), (std::vector<std::string>{"a"}));
  // The same state again and a reordered one with the missing op.
  q.merge(StateOf(3, {{2, "c"}, {0, "a"}}));
  q.merge(StateOf(2, {{1, "b"}, {2, "c"}}));
  // Ops 1 and 2 are held once each; op 0 is already popped and does not come back.
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(PopAll(q), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(q.head(), 3u);
  EXPECT_EQ(q.tail(), 3u);
  // Everything below head only moves the tail.
  q.merge(StateOf(9, {{0, "a"}, {2, "c"}}));
  EXPECT_EQ(q.size(), 0u);
  EXPECT_EQ(q.tail(), 9u);
}

TEST(CrdtQueue, HoldsNothingBeyondItsWindow) {
  crdt::Queue q(true, 4);
  // With head 0 and a window of 4, only ids 0 to 3 fit, so 4 and 99 are dropped although the tail
  // is 100. Of the two copies of op 1 the first is kept.
  q.merge(StateOf(100, {{3, "d"}, {4, "far"}, {99, "farther"}, {1, "b"}, {1, "again"}}));
  EXPECT_EQ(q.size(), 2u);
  crdt::Queue other;
  // A queue numbers its own ops from 0, so this merge fills the gap in front of op 1.
  other.push(FromString("a"));
  q.merge(other);
  EXPECT_EQ(PopAll(q), (std::vector<std::string>{"a", "b"}));
  // Head moved to 2: op 4 now fits, and the later copy of op 1 is obsolete.
  q.merge(StateOf(5, {{4, "e"}, {2, "c"}}));
  EXPECT_EQ(PopAll(q), (std::vector<std::string>{"c", "d", "e"}));
}

// Built with false, the queue only hands out ids and moves its tail, as the engine's send queue
// does.
TEST(CrdtQueue, NumberingQueueStoresNothing) {
  crdt::Queue q(false);
  EXPECT_EQ(q.push(FromString("x")), 0u);
  EXPECT_EQ(q.push(FromString("y")), 1u);
  EXPECT_EQ(q.size(), 0u);
  EXPECT_EQ(q.tail(), 2u);
  EXPECT_FALSE(q.pop().has_value());
}

}  // namespace
}  // namespace quendalith::shunt::protocol
