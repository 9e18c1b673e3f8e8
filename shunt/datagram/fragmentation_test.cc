/*
 * Tests that payloads are cut into fragments of the right sizes and rebuilt unchanged, and that
 * oversized messages and unknown streams are refused. Some cases drive Fragmentation from end to
 * end, others feed hand-made fragments to a MessageDefragmenter, where the first byte of a message
 * is the count of fragments still to come. A defragmenter keeps its state between calls, so the
 * steps within a test depend on their order. ASSERT guards each result that is dereferenced
 * afterwards, because it leaves the test on failure.
 */
#include "shunt/datagram/fragmentation.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace quendalith::shunt::protocol {
namespace {

// The step of 7 is odd, so the pattern repeats only after 256 bytes and a lost or swapped fragment
// shows up in a comparison.
FragmentBuffer Bytes(std::size_t size, std::uint8_t seed = 1) {
  FragmentBuffer out;
  for (std::size_t i = 0; i < size; ++i) out.push_back(static_cast<std::uint8_t>(seed + i * 7));
  return out;
}

FragmentBuffer Of(std::initializer_list<std::uint8_t> bytes) { return FragmentBuffer(bytes); }

std::vector<std::uint8_t> Vec(const FragmentBuffer& b) { return {b.begin(), b.end()}; }

TEST(KcpFragmentation, FragmentSizesFollowTheTable) {
  struct Case {
    std::size_t payload;
    std::vector<std::size_t> sizes;  // empty: too large
  };
  // The sizes sit on both sides of each boundary. 999 bytes plus the header fill one fragment,
  // 1000 bytes spill one byte into a second. 256 * 1000 - 1 bytes fill all 256 fragments, and one
  // byte more would need a 257th.
  const std::vector<Case> cases = {
      {0, {1}},
      {999, {1000}},
      {1000, {1000, 1}},
      {1999, {1000, 1000}},
      {2000, {1000, 1000, 1}},
      {256 * 1000 - 1, std::vector<std::size_t>(256, 1000)},
      {256 * 1000, {}},
  };
  Fragmentation fragmentation(1000, 1u << 30, 1);
  for (const Case& c : cases) {
    auto result = fragmentation.Fragment(Bytes(c.payload), 0);
    if (c.sizes.empty()) {
      ASSERT_FALSE(result.ok()) << c.payload;
      EXPECT_EQ(result.error().code, ErrorCode::PAYLOAD);
      EXPECT_EQ(result.message(), "outgoing message too large");
      continue;
    }
    ASSERT_TRUE(result.ok()) << c.payload;
    std::vector<std::size_t> sizes;
    for (const auto& f : result->fragments) sizes.push_back(f.size());
    EXPECT_EQ(sizes, c.sizes) << c.payload;
    // The header counts the fragments after the first, so 256 fragments give 255, the largest
    // value one byte holds.
    EXPECT_EQ(result->fragments[0][0], c.sizes.size() - 1);
  }
}

TEST(KcpFragmentation, SmallExampleBytes) {
  Fragmentation fragmentation(4, 100, 1);
  FragmentBuffer payload;
  const std::string text = "abcdefg";
  payload.append(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  auto result = fragmentation.Fragment(std::move(payload), 0);
  ASSERT_TRUE(result.ok());
  ASSERT_EQ(result->fragments.size(), 2u);
  EXPECT_EQ(Vec(result->fragments[0]), (std::vector<std::uint8_t>{1, 'a', 'b', 'c'}));
  EXPECT_EQ(Vec(result->fragments[1]), (std::vector<std::uint8_t>{'d', 'e', 'f', 'g'}));
  // Cut fragments keep front room for the headers of lower layers.
  EXPECT_GE(result->fragments[0].front_room(), kFragmentBufferFrontRoom);
}

TEST(KcpFragmentation, RoundTripPerStreamWithInterleaving) {
  Fragmentation sender(100, 1u << 20, 3);
  Fragmentation receiver(100, 1u << 20, 3);
  // The fixed seed repeats the same sizes and streams on every run.
  std::mt19937 rng(5);
  std::vector<std::vector<FragmentBuffer>> queues(3);
  std::vector<std::vector<std::vector<std::uint8_t>>> sent(3), got(3);
  for (int m = 0; m < 60; ++m) {
    const std::uint64_t stream = rng() % 3;
    // Sizes run from 0 to 1199, which is 1 to 12 fragments of 100 bytes. The message number as
    // seed makes neighbouring payloads differ.
    auto payload = Bytes(rng() % 1200, static_cast<std::uint8_t>(m));
    // The expected bytes are copied first, because Fragment takes the payload by move.
    sent[stream].push_back(Vec(payload));
    auto fragmented = sender.Fragment(std::move(payload), stream);
    ASSERT_TRUE(fragmented.ok());
    EXPECT_EQ(fragmented->stream_index, stream);
    for (auto& f : fragmented->fragments) queues[stream].push_back(std::move(f));
  }
  // Streams interleave fragment by fragment; each keeps its own order.
  std::vector<std::size_t> next(3, 0);
  // Takes one fragment per stream in turn and ends after a pass in which all three queues were
  // used up.
  for (bool any = true; any;) {
    any = false;
    for (std::uint64_t s = 0; s < 3; ++s) {
      if (next[s] >= queues[s].size()) continue;
      any = true;
      auto out = receiver.Defragment(std::move(queues[s][next[s]++]), s);
      ASSERT_TRUE(out.ok());
      if (out->has_value()) got[s].push_back(Vec(**out));
    }
  }
  EXPECT_EQ(got, sent);
}

TEST(KcpFragmentation, EmptyPayloadAndEmptyFragments) {
  MessageDefragmenter defragmenter(100);
  // A lone header of 0 is a complete message with no bytes: the optional is set and the buffer in
  // it is empty.
  auto r = defragmenter.AddFragment(Of({0}));
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->has_value());
  EXPECT_TRUE((*r)->empty());

  auto first = defragmenter.AddFragment(Of({2, 'a'}));
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(first->has_value());
  // An empty fragment in the middle is ignored and not counted.
  auto empty = defragmenter.AddFragment(FragmentBuffer());
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->has_value());
  EXPECT_TRUE(defragmenter.reassembling());
  auto second = defragmenter.AddFragment(Of({'b'}));
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second->has_value());
  auto third = defragmenter.AddFragment(Of({'c'}));
  ASSERT_TRUE(third.ok());
  ASSERT_TRUE(third->has_value());
  EXPECT_EQ(Vec(**third), (std::vector<std::uint8_t>{'a', 'b', 'c'}));
  EXPECT_FALSE(defragmenter.reassembling());
}

TEST(KcpFragmentation, MaximumMessageSizeIsEnforcedBeforeAppending) {
  MessageDefragmenter defragmenter(100);
  // The limit counts payload only. This fragment is 101 bytes long with its header and still
  // passes.
  FragmentBuffer exact = Bytes(100);
  exact.push_front(0);
  auto ok = defragmenter.AddFragment(std::move(exact));
  ASSERT_TRUE(ok.ok());
  ASSERT_TRUE(ok->has_value());
  EXPECT_EQ((*ok)->size(), 100u);

  FragmentBuffer first = Bytes(60);
  first.push_front(1);
  ASSERT_TRUE(defragmenter.AddFragment(std::move(first)).ok());
  // 60 bytes kept plus 41 new ones make 101, one over the limit.
  auto over = defragmenter.AddFragment(Bytes(41));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().code, ErrorCode::PAYLOAD);
  EXPECT_EQ(over.message(),
            "defragmented message of size 101B exceeds maximum message size of 100B");
  // A lone fragment over the limit fails before anything is kept.
  FragmentBuffer big = Bytes(101);
  // The failure above dropped the reassembly, so this fragment starts a new message and its first
  // byte is read as a header.
  big.push_front(0);
  EXPECT_FALSE(defragmenter.AddFragment(std::move(big)).ok());
}

// A first fragment announcing 255 more must not make the receiver reserve
// 255 times its size beyond the limit.
TEST(KcpFragmentation, ReservationFromTheAnnouncedCountStaysWithinTheLimit) {
  MessageDefragmenter defragmenter(5000);
  FragmentBuffer first = Bytes(999);
  first.push_front(255);
  ASSERT_TRUE(defragmenter.AddFragment(std::move(first)).ok());
  // 999 + 4 * 1000 = 4999 bytes stay within 5000. The fifth fragment would make 5999 and fails,
  // although 251 are still expected.
  for (int i = 0; i < 4; ++i) {
    auto r = defragmenter.AddFragment(Bytes(1000));
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value());
  }
  EXPECT_FALSE(defragmenter.AddFragment(Bytes(1000)).ok());
}

TEST(KcpFragmentation, UnknownStreamIsAnError) {
  Fragmentation fragmentation(100, 1000, 2);
  // Two streams have the indexes 0 and 1, so 2 is the first one out of range. The fragment itself
  // is well formed.
  auto r = fragmentation.Defragment(Of({0, 1}), 2);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, ErrorCode::PAYLOAD);
}

}  // namespace
}  // namespace quendalith::shunt::protocol
