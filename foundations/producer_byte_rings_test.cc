#include "foundations/producer_byte_rings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace quendalith::concurrency {
namespace {

using Rings = producer_byte_rings;

std::uint64_t OffsetIn(const Rings::Reservation& r, const std::uint8_t* base) {
  return static_cast<std::uint64_t>(r.bytes - base);
}

// Reservations follow each other on line starts, an item that would cross
// the ring's end starts again at its beginning, and room comes back only
// when the consumer releases it.
TEST(ProducerByteRings, ItemsStartOnLinesNeverWrapAndWaitForRelease) {
  Rings rings;
  const Rings::Reservation first = rings.reserve(100);
  ASSERT_NE(first.ring, nullptr);
  const std::uint8_t* base = first.bytes;
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(base) % 64, 0u);
  EXPECT_EQ(first.end, 100u);
  // Uncommitted room is handed out again.
  EXPECT_EQ(rings.reserve(10).bytes, base);
  Rings::commit(first);
  const Rings::Reservation second = rings.reserve(64);
  EXPECT_EQ(OffsetIn(second, base), 128u);
  EXPECT_EQ(second.end, 192u);
  Rings::commit(second);

  // Fill the ring up to 1000 bytes before its end.
  std::uint64_t end = second.end;
  while (Rings::kRingBytes - end > 1000 + Rings::kMaxItem) {
    const Rings::Reservation r = rings.reserve(Rings::kMaxItem);
    ASSERT_NE(r.ring, nullptr);
    Rings::commit(r);
    end = r.end;
  }
  const Rings::Reservation last = rings.reserve(Rings::kRingBytes - end - 1000 - 64);
  ASSERT_NE(last.ring, nullptr);
  Rings::commit(last);
  // 2000 bytes do not fit in the rest, and the start is not released yet.
  EXPECT_EQ(rings.reserve(2000).ring, nullptr);
  first.ring->release(first.end);
  EXPECT_EQ(rings.reserve(2000).ring, nullptr);  // 100 bytes at the start
  first.ring->release(second.end);
  EXPECT_EQ(rings.reserve(1200).ring, nullptr);  // 192 bytes at the start
  first.ring->release(last.end);
  const Rings::Reservation wrapped = rings.reserve(2000);
  ASSERT_NE(wrapped.ring, nullptr);
  EXPECT_EQ(wrapped.bytes, base);
  EXPECT_EQ(wrapped.end, Rings::kRingBytes + 2000);
  EXPECT_EQ(wrapped.ring->at(wrapped.end, 2000), base);
}

TEST(ProducerByteRings, RefusesEmptyAndOversizedItems) {
  Rings rings;
  for (const std::uint64_t size : {std::uint64_t{0}, Rings::kMaxItem + 1, Rings::kRingBytes}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(rings.reserve(size).ring, nullptr);
  }
  EXPECT_NE(rings.reserve(Rings::kMaxItem).ring, nullptr);
}

// Each thread writes into a ring of its own; a second object never hands
// out the first one's ring.
TEST(ProducerByteRings, EachThreadAndEachObjectHasItsOwnRing) {
  Rings rings;
  Rings other;
  const Rings::Reservation mine = rings.reserve(8);
  Rings::Reservation theirs;
  std::thread([&] { theirs = rings.reserve(8); }).join();
  ASSERT_NE(mine.ring, nullptr);
  ASSERT_NE(theirs.ring, nullptr);
  EXPECT_NE(mine.ring, theirs.ring);
  EXPECT_NE(other.reserve(8).ring, mine.ring);
  EXPECT_EQ(rings.reserve(8).ring, mine.ring);
}

}  // namespace
}  // namespace quendalith::concurrency
