#include "foundations/producer_ring_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "foundations/testing/counting_allocator.h"

namespace quendalith::concurrency {
namespace {

std::vector<int> PopAll(producer_ring_queue<int>& queue) {
  std::vector<int> out(64);
  out.resize(queue.pop_bulk(out.data(), out.size()));
  return out;
}

TEST(ProducerRingQueue, KeepsOrderAndCountsWhatIsQueued) {
  producer_ring_queue<int> queue(8);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(queue.push(int{i}));
  EXPECT_EQ(queue.size(), 5u);
  int first[2];
  ASSERT_EQ(queue.pop_bulk(first, 2), 2u);
  EXPECT_EQ(first[0], 0);
  EXPECT_EQ(first[1], 1);
  EXPECT_EQ(queue.size(), 3u);
  EXPECT_EQ(PopAll(queue), (std::vector<int>{2, 3, 4}));
  EXPECT_EQ(queue.size(), 0u);
}

// The ring index wraps many times over a capacity that is no power of two.
TEST(ProducerRingQueue, WrapsAroundTheRing) {
  producer_ring_queue<int> queue(3);
  int next = 0;
  for (int round = 0; round < 100; ++round) {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(queue.push(round * 3 + i));
    for (int item : PopAll(queue)) EXPECT_EQ(item, next++);
  }
  EXPECT_EQ(next, 300);
}

TEST(ProducerRingQueue, RefusesWithoutCapacityOrAfterShutdownAndLeavesTheItem) {
  producer_ring_queue<std::unique_ptr<int>> empty(0);
  auto item = std::make_unique<int>(7);
  EXPECT_FALSE(empty.push(std::move(item)));
  ASSERT_NE(item, nullptr);

  producer_ring_queue<std::unique_ptr<int>> queue(4);
  ASSERT_TRUE(queue.push(std::make_unique<int>(1)));
  queue.shutdown();
  EXPECT_FALSE(queue.push(std::move(item)));
  ASSERT_NE(item, nullptr);
  // What was queued before the shutdown still comes out, then nothing.
  std::unique_ptr<int> out[4];
  ASSERT_EQ(queue.pop_bulk(out, 4), 1u);
  EXPECT_EQ(*out[0], 1);
  EXPECT_EQ(queue.pop_bulk(out, 4), 0u);
}

// try_push refuses where push would wait (a full queue, capacity 3 under a
// ring of 4 slots, and a full ring) and keeps the item; room taken out
// makes it succeed again.
TEST(ProducerRingQueue, TryPushNeverWaitsAndLeavesTheItemWhenRefused) {
  producer_ring_queue<std::unique_ptr<int>> queue(3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(queue.try_push(std::make_unique<int>(i)));
  auto item = std::make_unique<int>(9);
  EXPECT_FALSE(queue.try_push(std::move(item)));
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(queue.size(), 3u);
  std::unique_ptr<int> out[4];
  ASSERT_EQ(queue.pop_bulk(out, 1), 1u);
  EXPECT_TRUE(queue.try_push(std::move(item)));
  ASSERT_EQ(queue.pop_bulk(out, 4), 3u);
  EXPECT_EQ(*out[2], 9);

  producer_ring_queue<std::unique_ptr<int>> whole_ring(producer_ring_queue<int>::kMaxRingSlots * 2);
  for (std::uint64_t i = 0; i < producer_ring_queue<int>::kMaxRingSlots; ++i) {
    ASSERT_TRUE(whole_ring.try_push(nullptr));
  }
  EXPECT_FALSE(whole_ring.try_push(nullptr));
  whole_ring.shutdown();
  auto late = std::make_unique<int>(1);
  EXPECT_FALSE(whole_ring.try_push(std::move(late)));
  EXPECT_NE(late, nullptr);
}

// push_past_bound queues where push would wait, past the capacity and past
// a full ring (further segments), in order after what was queued before;
// pushes that may wait are refused by try_push until the queue is back
// under both bounds. It fails as push does, keeping the item, without
// memory for a further segment and once shut down; what is left queued
// is freed with the queue.
TEST(ProducerRingQueue, PushPastBoundNeverWaitsAndKeepsTheOrder) {
  constexpr std::uint64_t kMax = producer_ring_queue<int>::kMaxRingSlots;
  struct Case {
    std::uint64_t capacity;
    std::uint64_t bound;  // what push takes before it waits: capacity or ring
  };
  testing_support::CountingAllocator counting;
  for (const Case c : {Case{3, 3}, Case{100, 100}, Case{2 * kMax, kMax}}) {
    SCOPED_TRACE(c.capacity);
    {
      producer_ring_queue<std::unique_ptr<std::uint64_t>> queue(c.capacity);
      std::uint64_t pushed = 0;
      std::uint64_t popped = 0;
      for (; pushed < c.bound;) ASSERT_TRUE(queue.push(std::make_unique<std::uint64_t>(pushed++)));
      auto waiting = std::make_unique<std::uint64_t>(0);
      EXPECT_FALSE(queue.try_push(std::move(waiting)));
      for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(queue.push_past_bound(std::make_unique<std::uint64_t>(pushed++)));
      }
      EXPECT_EQ(queue.size(), pushed);

      counting.FailNextAllocations(1 << 30);
      // Pushes go on into the last segment until it is full.
      auto kept = std::make_unique<std::uint64_t>(pushed);
      while (queue.push_past_bound(std::move(kept))) kept = std::make_unique<std::uint64_t>(++pushed);
      counting.FailNextAllocations(0);
      ASSERT_NE(kept, nullptr);

      std::unique_ptr<std::uint64_t> out[64];
      while (queue.size() >= c.bound) {
        const std::size_t n = queue.pop_bulk(out, 64);
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(*out[i], popped++);
        EXPECT_FALSE(queue.size() >= c.bound && queue.try_push(std::make_unique<std::uint64_t>(0)));
      }
      ASSERT_TRUE(queue.try_push(std::make_unique<std::uint64_t>(pushed++)));
      ASSERT_TRUE(queue.push(std::make_unique<std::uint64_t>(pushed++)));
      while (pushed - popped > 10) {
        const std::size_t n = queue.pop_bulk(out, std::min<std::uint64_t>(64, pushed - popped - 10));
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(*out[i], popped++);
      }
      for (auto& item : out) item.reset();
      queue.shutdown();
      EXPECT_FALSE(queue.push_past_bound(std::move(kept)));
      EXPECT_NE(kept, nullptr);
    }
    EXPECT_EQ(counting.outstanding_bytes(), 0);
  }
}

// Items left in the queue are destroyed by clear_after_shutdown or the
// destructor, never leaked (the address sanitizer checks).
TEST(ProducerRingQueue, DestroysWhatIsLeft) {
  auto counter = std::make_shared<int>(0);
  {
    producer_ring_queue<std::shared_ptr<int>> queue(4);
    ASSERT_TRUE(queue.push(std::shared_ptr<int>(counter)));
    ASSERT_TRUE(queue.push(std::shared_ptr<int>(counter)));
    queue.shutdown();
    queue.clear_after_shutdown();
    EXPECT_EQ(counter.use_count(), 1);
    EXPECT_EQ(queue.size(), 0u);
  }
  {
    producer_ring_queue<std::shared_ptr<int>> queue(4);
    ASSERT_TRUE(queue.push(std::shared_ptr<int>(counter)));
  }
  EXPECT_EQ(counter.use_count(), 1);
}

// Queues made at the same address one after another: a thread's cached
// ring of the first must not be used for the second.
TEST(ProducerRingQueue, ALaterQueueAtTheSameAddressGetsItsOwnRing) {
  alignas(producer_ring_queue<int>) unsigned char storage[sizeof(producer_ring_queue<int>)];
  for (int round = 0; round < 3; ++round) {
    auto* queue = new (storage) producer_ring_queue<int>(4);
    ASSERT_TRUE(queue->push(int{round}));
    EXPECT_EQ(PopAll(*queue), std::vector<int>{round});
    queue->~producer_ring_queue<int>();
  }
}

// A place taken by reserve keeps its turn among pushes: the item published
// into it comes out where it was reserved, and a cancelled place frees its
// room.
TEST(ProducerRingQueue, ReservedPlacesKeepTheirTurnAndCancelledOnesFreeTheirRoom) {
  producer_ring_queue<int> queue(3);
  ASSERT_TRUE(queue.push(1));
  const auto place = queue.reserve();
  ASSERT_TRUE(place);
  EXPECT_EQ(queue.size(), 2u);
  queue.publish(place, 2);
  const auto dropped = queue.reserve();
  ASSERT_TRUE(dropped);
  queue.cancel(dropped);
  ASSERT_TRUE(queue.push(3));
  EXPECT_EQ(queue.size(), 3u);
  EXPECT_EQ(PopAll(queue), (std::vector<int>{1, 2, 3}));
  producer_ring_queue<int> none(0);
  EXPECT_FALSE(none.reserve());
  queue.shutdown();
  EXPECT_FALSE(queue.reserve());
  EXPECT_EQ(queue.size(), 0u);
}

using testing_support::CountingAllocator;

struct Wide {  // the size of a connection's send item
  std::uint64_t words[5] = {};
};

// A queue with a large capacity that a thread sends a few items through
// holds memory for a few, not for the capacity.
TEST(ProducerRingQueue, AThreadThatSendsLittleHoldsLittle) {
  CountingAllocator counting;
  {
    producer_ring_queue<Wide> queue(4096);
    for (std::uint64_t i = 0; i < 10; ++i) ASSERT_TRUE(queue.push(Wide{{i}}));
    EXPECT_LT(counting.outstanding_bytes(), 8 * 1024);
    Wide out[16];
    ASSERT_EQ(queue.pop_bulk(out, 16), 10u);
    EXPECT_EQ(out[9].words[0], 9u);
  }
  EXPECT_EQ(counting.outstanding_bytes(), 0);
}

// A burst beyond the first segment grows the ring while the consumer still
// reads the older segments: order is kept across them, the segments read
// are freed, and what is left at destruction is destroyed.
TEST(ProducerRingQueue, GrowsAcrossSegmentsKeepingOrderAndFreesWhatWasRead) {
  CountingAllocator counting;
  {
    producer_ring_queue<std::unique_ptr<std::uint64_t>> queue(4096);
    std::uint64_t pushed = 0;
    std::uint64_t popped = 0;
    std::unique_ptr<std::uint64_t> out[48];
    // Pops lag behind pushes so that several segments are alive at once.
    for (int round = 0; round < 40; ++round) {
      for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(queue.push(std::make_unique<std::uint64_t>(pushed++)));
      }
      const std::size_t n = queue.pop_bulk(out, round % 2 == 0 ? 48 : 7);
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(*out[i], popped++);
    }
    ASSERT_EQ(queue.size(), pushed - popped);
    while (popped < pushed) {
      const std::size_t n = queue.pop_bulk(out, 48);
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(*out[i], popped++);
    }
    for (auto& item : out) item.reset();
    // Drained: one segment is left, of the size the burst needed.
    const std::int64_t drained = counting.outstanding_bytes();
    EXPECT_LT(drained, 4096 * 8 + 1024);
    EXPECT_GT(drained, 2048 * 8);
    // Left in the queue across segments for the destructor.
    producer_ring_queue<std::unique_ptr<std::uint64_t>> left(4096);
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(left.push(std::make_unique<std::uint64_t>(i)));
    ASSERT_EQ(left.pop_bulk(out, 10), 10u);
    EXPECT_EQ(*out[9], 9u);
  }
  EXPECT_EQ(counting.outstanding_bytes(), 0);
}

// With every allocation failing, a thread's first push fails and a full
// segment cannot grow: try_push refuses and keeps the item, a push waits
// for room as at the bound, and the items queued stay intact.
TEST(ProducerRingQueue, WithoutMemoryNothingIsLostAndAFullSegmentIsUsedUp) {
  CountingAllocator counting;
  {
    producer_ring_queue<std::unique_ptr<int>> fresh(4096);
    counting.FailNextAllocations(1 << 30);
    auto item = std::make_unique<int>(-1);
    EXPECT_FALSE(fresh.push(std::move(item)));
    EXPECT_FALSE(fresh.try_push(std::move(item)));
    ASSERT_NE(item, nullptr);
    counting.FailNextAllocations(0);

    producer_ring_queue<std::unique_ptr<int>> queue(4096);
    const int first = static_cast<int>(producer_ring_queue<int>::kFirstRingSlots);
    for (int i = 0; i < first; ++i) ASSERT_TRUE(queue.push(std::make_unique<int>(i)));
    counting.FailNextAllocations(1 << 30);
    EXPECT_FALSE(queue.try_push(std::move(item)));
    ASSERT_NE(item, nullptr);
    std::unique_ptr<int> out[4];
    ASSERT_EQ(queue.pop_bulk(out, 1), 1u);
    EXPECT_EQ(*out[0], 0);
    // The slot read is free again: the segment is used to its end.
    ASSERT_TRUE(queue.push(std::move(item)));
    EXPECT_FALSE(queue.try_push(std::make_unique<int>(0)));  // full again
    counting.FailNextAllocations(0);
    std::vector<int> seen;
    std::unique_ptr<int> rest[128];
    while (const std::size_t n = queue.pop_bulk(rest, 128)) {
      for (std::size_t i = 0; i < n; ++i) seen.push_back(*rest[i]);
      if (queue.size() == 0) break;
    }
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(first));
    for (int i = 0; i + 1 < first; ++i) EXPECT_EQ(seen[i], i + 1);
    EXPECT_EQ(seen.back(), -1);
  }
  EXPECT_EQ(counting.outstanding_bytes(), 0);
}

}  // namespace
}  // namespace quendalith::concurrency
