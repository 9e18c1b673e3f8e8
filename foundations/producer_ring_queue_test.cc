#include "foundations/producer_ring_queue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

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

}  // namespace
}  // namespace quendalith::concurrency
