/*
 * Checks how one message is cut into fragments and how defragmenter rebuilds it from fragments
 * that come shuffled, copied, stale, malformed or tiny. Cut drives a real fragmenter until it is
 * empty; Fragment builds single fragments field by field, so a test can choose ids, lengths and
 * offsets that a fragmenter would not give. Message makes its bytes from a fixed seed, so runs
 * repeat exactly. Expected values include exact header bytes, error texts and piece counts, so
 * changing one of those in the tested code means changing it here.
 */
#include "shunt/protocols/fragmentation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace quendalith::shunt::protocol {
namespace {

using Buffer = qsl::small_devector<std::uint8_t>;
using Bytes = std::vector<std::uint8_t>;

Buffer Message(std::size_t n, unsigned seed = 1) {
  std::mt19937 rng(seed);
  Buffer out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(rng()));
  return out;
}

// Needs a fragmenter with no message in progress, since start refuses a second one. The fragmenter
// keeps its message id after the last fragment, so a later start on it gives the next id.
std::vector<Buffer> Cut(fragmenter& f, Buffer message, std::uint64_t limit) {
  EXPECT_TRUE(f.start(std::move(message)).ok());
  std::vector<Buffer> out;
  while (f.has_data()) {
    auto fragment = f.get_fragment(limit);
    EXPECT_TRUE(fragment.ok());
    // A failed call can leave the message in place, and then has_data would stay true and the loop
    // would not end.
    if (!fragment.ok()) break;
    out.push_back(std::move(*fragment));
  }
  return out;
}

// Nothing ties offset, length and data together here, which lets a test place 3 bytes at offset 8
// of a 10-byte message.
Buffer Fragment(std::uint64_t id, std::uint32_t length, std::uint32_t offset, Bytes data) {
  fragment_header h;
  h.message_id.value = id;
  h.message_length.value = length;
  h.offset.value = offset;
  Buffer out;
  EXPECT_TRUE(wire::append(out, h).ok());
  out.append(data.data(), data.size());
  return out;
}

TEST(Fragmenter, CutsWithHeadersWithinTheLimit) {
  fragmenter f;
  const Buffer message = Message(3000);
  auto fragments = Cut(f, message, 1000);
  ASSERT_EQ(fragments.size(), 4u);
  // Each offset is the sum of the data sizes before it: 996 is E4 07 (0x64 + 7 * 128), 996 + 995 =
  // 1991 is C7 0F, and 2986 is AA 17. Offset 0 takes one varint byte and the others two, hence 996
  // data bytes first and 995 after; 3000 - 2986 leaves 14.
  const std::vector<Bytes> headers = {
      {0x01, 0xB8, 0x17, 0x00},
      {0x01, 0xB8, 0x17, 0xE4, 0x07},
      {0x01, 0xB8, 0x17, 0xC7, 0x0F},
      {0x01, 0xB8, 0x17, 0xAA, 0x17},
  };
  const std::vector<std::size_t> data_sizes = {996, 995, 995, 14};
  std::size_t offset = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const Buffer& fr = fragments[i];
    ASSERT_EQ(fr.size(), headers[i].size() + data_sizes[i]);
    EXPECT_TRUE(std::equal(headers[i].begin(), headers[i].end(), fr.begin())) << i;
    EXPECT_TRUE(std::equal(fr.begin() + headers[i].size(), fr.end(), message.begin() + offset)) << i;
    EXPECT_GE(fr.front_room(), kFragmentFrontRoom);
    offset += data_sizes[i];
  }
  EXPECT_FALSE(f.has_data());
  EXPECT_EQ(f.get_message_id(), 1u);

  ASSERT_TRUE(f.start(Message(10)).ok());
  EXPECT_EQ(f.get_message_id(), 2u);
  EXPECT_EQ(f.start(Message(10)).message(), "Fragmentation already in progress");
  // The header alone takes 3 bytes here (02 0A 00), so a limit of 3 leaves no room for data. The
  // error keeps the message in progress.
  EXPECT_EQ(f.get_fragment(3).message(), "Fragmentation size limit too small");
  EXPECT_TRUE(f.has_data());
  f.abandon(1);
  EXPECT_TRUE(f.has_data());
  f.abandon(2);
  EXPECT_FALSE(f.has_data());
  EXPECT_EQ(f.get_fragment(100).message(), "No fragmentation in progress");
}

TEST(Defragmenter, ReassemblesInAnyOrderAndDropsCopies) {
  fragmenter f;
  const Buffer message = Message(5000, 7);
  auto fragments = Cut(f, message, 300);
  std::mt19937 rng(3);
  std::shuffle(fragments.begin(), fragments.end(), rng);
  defragmenter d(10000);
  // The copy of the last fragment arrives when the message is complete but not yet fetched, and it
  // too must count as dropped. With the late one after the loop, that gives the fragment count
  // plus one.
  for (std::size_t i = 0; i < fragments.size(); ++i) {
    EXPECT_FALSE(d.get_message().has_value());
    auto accepted = d.received_fragment(fragments[i]);
    ASSERT_TRUE(accepted.ok()) << accepted.message();
    EXPECT_TRUE(*accepted);
    // A datagram copy of a piece already held is dropped, not an error.
    auto copy = d.received_fragment(fragments[i]);
    ASSERT_TRUE(copy.ok()) << copy.message();
    EXPECT_FALSE(*copy);
  }
  auto out = d.get_message();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, message);
  EXPECT_FALSE(d.get_message().has_value());
  // Copies arriving after completion are dropped too.
  auto late = d.received_fragment(fragments[0]);
  ASSERT_TRUE(late.ok());
  EXPECT_FALSE(*late);
  EXPECT_EQ(d.dropped_fragments(), fragments.size() + 1);
}

TEST(Defragmenter, NewerMessageReplacesAnUnfinishedOneAndStalePiecesAreDropped) {
  defragmenter d(100);
  ASSERT_TRUE(*d.received_fragment(Fragment(1, 10, 0, {1, 2, 3})));
  ASSERT_TRUE(*d.received_fragment(Fragment(2, 4, 0, {9, 9})));
  // Offset 3 is just what message 1 lacked next, but message 2 has taken its place. The stale byte
  // must leave message 2 intact, so that its last two bytes complete it.
  auto stale = d.received_fragment(Fragment(1, 10, 3, {4}));
  ASSERT_TRUE(stale.ok());
  EXPECT_FALSE(*stale);
  ASSERT_TRUE(*d.received_fragment(Fragment(2, 4, 2, {8, 8})));
  auto out = d.get_message();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(Bytes(out->begin(), out->end()), (Bytes{9, 9, 8, 8}));
}

TEST(Defragmenter, RefusesMalformedFragments) {
  struct Case {
    const char* name;
    std::vector<Buffer> before;
    Buffer bad;
    const char* error;
  };
  // The limit is 100 bytes. 8 + 3 passes the length 10; [2, 4) shares byte 2 with [0, 3) but
  // brings byte 3 as well, so it is no duplicate; 0x80 announces another varint byte that never
  // comes; FF FF FF FF 7F carries 35 set bits, too many for a 32-bit length.
  std::vector<Case> cases;
  cases.push_back({"empty", {}, Fragment(1, 10, 0, {}), "Empty segment"});
  cases.push_back({"other length", {Fragment(1, 10, 0, {1})}, Fragment(1, 11, 1, {2}),
                   "Received invalid fragment size"});
  cases.push_back({"beyond length", {}, Fragment(1, 10, 8, {1, 2, 3}), "Invalid fragment size"});
  cases.push_back({"partial overlap", {Fragment(1, 10, 0, {1, 2, 3})}, Fragment(1, 10, 2, {3, 4}),
                   "Invalid fragment"});
  cases.push_back({"too large", {}, Fragment(1, 101, 0, {1}), "Message too large"});
  cases.push_back({"bad header", {}, Buffer{0x80}, "Failed to deserialize fragment: failed to deserialize: invalid data"});
  cases.push_back({"long length varint", {}, Buffer{0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x01},
                   "Failed to deserialize fragment: failed to deserialize: invalid data"});
  for (auto& c : cases) {
    defragmenter d(100);
    for (auto& b : c.before) ASSERT_TRUE(d.received_fragment(b).ok()) << c.name;
    auto r = d.received_fragment(c.bad);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.message(), c.error) << c.name;
  }
}

TEST(Defragmenter, HoldsOnlyTheBytesThatArrived) {
  // A peer announcing a huge message gets no huge buffer for a tiny piece,
  // nor for one placed at the end of it.
  defragmenter d(std::uint64_t{1} << 32);
  ASSERT_TRUE(*d.received_fragment(Fragment(1, 0xFFFFFFFF, 0, {1, 2, 3})));
  EXPECT_EQ(d.buffered_bytes(), 3u);
  // Offset plus 20 equals the announced length, the last place where 20 bytes fit.
  ASSERT_TRUE(*d.received_fragment(Fragment(1, 0xFFFFFFFF, 0xFFFFFFFF - 20, Bytes(20, 9))));
  EXPECT_EQ(d.buffered_bytes(), 23u);
  ASSERT_TRUE(*d.received_fragment(Fragment(1, 0xFFFFFFFF, 1000, {4})));
  EXPECT_EQ(d.buffered_bytes(), 24u);
  EXPECT_FALSE(d.get_message().has_value());
}

TEST(Defragmenter, OutOfOrderGappedFragmentsRebuildTheMessage) {
  // Every even fragment first, then every odd one, from the back: many
  // open gaps at once, each filled later.
  constexpr std::uint32_t kPieces = 20000, kSize = 10;
  const std::uint32_t length = kPieces * kSize;
  Bytes message(length);
  // i * 7 alone repeats every 256 bytes, so pieces 128 apart would be equal and a mix-up between
  // them would not show; i / 251 makes them differ.
  for (std::uint32_t i = 0; i < length; ++i) message[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  defragmenter d(length);
  auto piece = [&](std::uint32_t i) {
    return Fragment(1, length, i * kSize, Bytes(message.begin() + i * kSize, message.begin() + (i + 1) * kSize));
  };
  for (std::uint32_t i = 0; i < kPieces; i += 2) ASSERT_TRUE(*d.received_fragment(piece(i)));
  EXPECT_EQ(d.buffered_bytes(), length / 2);
  EXPECT_FALSE(*d.received_fragment(piece(4)));  // a duplicate
  for (std::uint32_t i = kPieces - 1; i < kPieces; i -= 2) {
    ASSERT_TRUE(*d.received_fragment(piece(i)));
    if (i == 1) break;
  }
  auto whole = d.get_message();
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(Bytes(whole->begin(), whole->end()), message);
  EXPECT_EQ(d.buffered_bytes(), 0u);
}

TEST(Defragmenter, TinyFragmentsAreBoundedInNumber) {
  const std::uint32_t length = 1u << 20;
  defragmenter d(length);
  const std::size_t allowed = defragmenter::kMaxPieces + length / 64;
  Result<bool> r = true;
  std::size_t accepted = 0;
  // A step of 2 leaves a one-byte gap after each piece, so no ranges touch and merge. The counter
  // also rises after the refused call: 65536 + 1048576 / 64 = 81920 fragments join, the next
  // fails, and the count ends at 81921.
  for (std::uint32_t i = 0; i < length && r.ok(); i += 2, ++accepted) {
    r = d.received_fragment(Fragment(1, length, i, {1}));
  }
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "Too many fragments");
  EXPECT_EQ(accepted, allowed + 1);
}

}  // namespace
}  // namespace quendalith::shunt::protocol
