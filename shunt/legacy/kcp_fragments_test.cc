/*
 * Checks how a message is cut into fragments and put together again, with the expected counts,
 * sizes and bytes written out as numbers. The first byte of a fragment counts the fragments still
 * to come, itself included, so the last one carries 1, and 0 is left for the end-of-stream marker.
 * The cases sit on the edges: one byte over a chunk, one fragment over 255, an MTU just too small.
 */
#include "shunt/legacy/kcp_fragments.h"

#include <gtest/gtest.h>

#include <vector>

namespace quendalith::shunt::transport::detail {
namespace {

// Drops the count byte of each fragment and joins the rest. A fragment must hold at least that
// byte, since begin() + 1 on an empty vector is undefined.
std::vector<std::uint8_t> Reassemble(const Fragments& fragments) {
  std::vector<std::uint8_t> out;
  for (const auto& f : fragments) out.insert(out.end(), f.begin() + 1, f.end());
  return out;
}

TEST(KcpFragments, ChunkBoundariesAndCounts) {
  constexpr std::uint64_t kMtu = 100;
  const std::uint64_t chunk = FragmentChunkSize(kMtu);
  // A packet carries the MTU less 24 bytes, here 76. 32 packets hold 2432 bytes, and the count
  // byte takes one of them.
  ASSERT_EQ(chunk, 2431u);
  const struct {
    std::uint64_t length;
    std::vector<std::uint8_t> counts;
    std::uint64_t last_chunk;
  } cases[] = {
      {1, {1}, 1},
      {chunk, {1}, chunk},
      {chunk + 1, {2, 1}, 1},
      {3 * chunk, {3, 2, 1}, chunk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    std::vector<std::uint8_t> message(c.length);
    // Neighbouring chunks start with different values (0, then 2431 * 7 mod 256 = 121), so chunks
    // in the wrong order would fail the comparison below.
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i * 7);
    auto fragments = FragmentKcpMessage(message.data(), message.size(), kMtu);
    ASSERT_TRUE(fragments.ok());
    ASSERT_EQ(fragments->size(), c.counts.size());
    for (std::size_t i = 0; i < c.counts.size(); ++i) {
      EXPECT_EQ((*fragments)[i][0], c.counts[i]);
      // One fragment never needs more than the minimum window of 32 segments.
      EXPECT_LE(PacketsForFragment((*fragments)[i].size(), kMtu), 32u);
    }
    EXPECT_EQ(fragments->back().size(), c.last_chunk + 1);
    EXPECT_EQ(Reassemble(*fragments), message);
  }
}

TEST(KcpFragments, At255FragmentsFitsAnd256IsTooLarge) {
  constexpr std::uint64_t kMtu = 60;
  const std::uint64_t chunk = FragmentChunkSize(kMtu);
  // One buffer serves both calls. The extra byte, passed in the second, would need a 256th
  // fragment, which a one-byte count cannot express.
  std::vector<std::uint8_t> message(255 * chunk + 1);
  auto ok = FragmentKcpMessage(message.data(), 255 * chunk, kMtu);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->size(), 255u);
  EXPECT_EQ((*ok)[0][0], 255);
  auto too_large = FragmentKcpMessage(message.data(), message.size(), kMtu);
  ASSERT_FALSE(too_large.ok());
  EXPECT_EQ(too_large.error().code, ErrorCode::PAYLOAD);
  EXPECT_EQ(too_large.error().message, "message too large");
}

TEST(KcpFragments, EmptyMessageIsOneByteOneAndDiffersFromEof) {
  auto fragments = FragmentKcpMessage(nullptr, 0, 1000);
  ASSERT_TRUE(fragments.ok());
  ASSERT_EQ(fragments->size(), 1u);
  EXPECT_EQ((*fragments)[0], qsl::vector<std::uint8_t>{1});
  EXPECT_EQ(EofMessage(), qsl::vector<std::uint8_t>{0});
  EXPECT_FALSE(IsEofMessage((*fragments)[0].data(), 1));
  EXPECT_TRUE(IsEofMessage(EofMessage().data(), 1));
}

// Regression: a tiny MTU made the chunk arithmetic wrap around.
TEST(KcpFragments, RefusesMtuBelowMinimum) {
  const std::uint8_t byte = 1;
  for (std::uint64_t mtu : {0ull, 1ull, 24ull, 49ull}) {
    auto result = FragmentKcpMessage(&byte, 1, mtu);
    ASSERT_FALSE(result.ok()) << mtu;
    EXPECT_EQ(result.error().code, ErrorCode::INVALID_ARGUMENT);
  }
  EXPECT_TRUE(FragmentKcpMessage(&byte, 1, kMinKcpStreamMtu).ok());
}

TEST(KcpFragments, StreamIdIsLittleEndianAndNeedsFourBytes) {
  // The length argument decides, not the array: 3 is refused although more bytes follow, and with
  // 4 the trailing 0xFF stays out of the result.
  const std::uint8_t bytes[] = {0x03, 0x01, 0x00, 0x80, 0xFF};
  auto short_id = GetKcpStreamId(bytes, 3);
  ASSERT_FALSE(short_id.ok());
  EXPECT_EQ(short_id.error().code, ErrorCode::PAYLOAD);
  EXPECT_EQ(short_id.error().message, "invalid KCP packet: could not parse stream ID");
  auto id = GetKcpStreamId(bytes, 4);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, 0x80000103u);
}

TEST(KcpFragments, StreamNumberingWrapsModuloN) {
  const struct {
    std::uint64_t stream;
    std::uint32_t n;
    std::uint32_t kcp;
  } cases[] = {{0, 4, 1}, {4, 4, 1}, {6, 4, 3}, {0xFFFFFFFFFFFFFFFFull, 4, 4}, {9, 1, 1}};
  for (const auto& c : cases) {
    // The result is stream % n + 1, so 6 with n = 4 gives 3. It never yields 0, the control
    // stream's index.
    EXPECT_EQ(KcpStreamOfApplicationStream(c.stream, c.n), c.kcp) << c.stream;
  }
}

TEST(KcpFragments, PacketCountPerFragment) {
  EXPECT_EQ(PacketsForFragment(976, 1000), 1u);
  EXPECT_EQ(PacketsForFragment(977, 1000), 2u);
}

}  // namespace
}  // namespace quendalith::shunt::transport::detail
