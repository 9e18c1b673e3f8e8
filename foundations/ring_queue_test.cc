/*
 * Checks the ring queue against a deque under random operations, then its capacity rules with
 * fixed counts. The capacity tests rely on growth from 16 slots by doubling and on the release of
 * arrays above kKeptCapacity once the queue empties.
 */
#include "foundations/ring_queue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <random>

namespace quendalith {
namespace {

// Must stay trivially copyable, or RingQueue refuses to compile. The flag follows from the value,
// so a badly copied entry shows.
struct Entry {
  std::uint64_t value;
  bool flag;
};

// Against a deque, through growth while the ring has wrapped, pops from
// both ends and emptying: order and contents stay a deque's.
TEST(RingQueue, BehavesAsADeque) {
  RingQueue<Entry> ring;
  std::deque<std::uint64_t> model;
  // The fixed seed repeats the same sequence on every run.
  std::mt19937 random(7);
  std::uint64_t next = 0;
  for (int step = 0; step < 200000; ++step) {
    // About 55% pushes against 45% pops: the queue gains roughly one entry per ten steps, ending
    // near 20000 after passing through several growths.
    const unsigned roll = random() % 100;
    if (roll < 55) {
      ring.push_back({next, next % 3 == 0});
      model.push_back(next++);
    } else if (roll < 95) {
      // Neither front() nor pop_front() checks for an empty queue, so the caller must.
      if (model.empty()) continue;
      ASSERT_EQ(ring.front().value, model.front());
      ring.pop_front();
      model.pop_front();
    } else {
      if (model.empty()) continue;
      ASSERT_EQ(ring.back().value, model.back());
      ring.pop_back();
      model.pop_back();
    }
    ASSERT_EQ(ring.size(), model.size());
    ASSERT_EQ(ring.empty(), model.empty());
    if (!model.empty()) {
      const std::size_t probe = random() % model.size();
      ASSERT_EQ(ring[probe].value, model[probe]);
      ASSERT_EQ(ring[probe].flag, model[probe] % 3 == 0);
    }
  }
}

TEST(RingQueue, ReservedRoomTakesPushesWithoutGrowing) {
  RingQueue<Entry> ring;
  for (std::uint64_t i = 0; i < 10; ++i) ring.push_back({i, false});
  for (int i = 0; i < 7; ++i) ring.pop_front();  // the next pushes wrap
  // reserve takes a total, not an extra: 3 entries are left, so it asks for 103 and the array goes
  // from 16 through 32 and 64 to 128.
  ring.reserve(ring.size() + 100);
  const std::size_t capacity = ring.capacity();
  ASSERT_GE(capacity, 103u);
  for (std::uint64_t i = 10; i < 110; ++i) ring.push_back({i, false});
  EXPECT_EQ(ring.capacity(), capacity);
  for (std::uint64_t i = 7; i < 110; ++i) {
    ASSERT_EQ(ring.front().value, i);
    ring.pop_front();
  }
  EXPECT_TRUE(ring.empty());
}

// A flood's large array goes once the queue empties; a usual one stays.
TEST(RingQueue, EmptyingKeepsOnlyAUsualArray) {
  RingQueue<Entry> ring;
  // 100 entries need 128 slots, well under the limit of 4096.
  for (std::uint64_t i = 0; i < 100; ++i) ring.push_back({i, false});
  const std::size_t usual = ring.capacity();
  while (!ring.empty()) ring.pop_front();
  EXPECT_EQ(ring.capacity(), usual);

  // 12288 entries double the array up to 16384 slots.
  for (std::uint64_t i = 0; i < 3 * RingQueue<Entry>::kKeptCapacity; ++i) {
    ring.push_back({i, false});
  }
  EXPECT_GT(ring.capacity(), RingQueue<Entry>::kKeptCapacity);
  while (ring.size() > 1) ring.pop_front();
  EXPECT_EQ(ring.front().value, 3 * RingQueue<Entry>::kKeptCapacity - 1);
  // Emptying from the back must release the array just as pop_front does.
  ring.pop_back();
  EXPECT_EQ(ring.capacity(), 0u);
  // With no array left, this push has to allocate a new one.
  ring.push_back({5, true});
  EXPECT_EQ(ring.front().value, 5u);
}

}  // namespace
}  // namespace quendalith
