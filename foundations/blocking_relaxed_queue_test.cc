#include "foundations/blocking_relaxed_queue.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>

#include "foundations/testing/counting_allocator.h"

namespace quendalith::concurrency {
namespace {

using testing_support::CountingAllocator;

TEST(BlockingRelaxedQueue, BoundedFifoWithNonBlockingForms) {
  blocking_relaxed_queue<int> queue(3);
  EXPECT_EQ(queue.capacity(), 3u);
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_FALSE(queue.try_pop().has_value());
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(queue.try_push(int{i}));
  int extra = 4;
  EXPECT_FALSE(queue.try_push(std::move(extra)));  // full
  EXPECT_EQ(queue.size(), 3u);
  EXPECT_EQ(queue.pop(), 1);
  EXPECT_EQ(queue.try_pop(), 2);
  ASSERT_TRUE(queue.push(std::move(extra)));
  EXPECT_EQ(queue.pop(), 3);
  EXPECT_EQ(queue.pop(), 4);
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_FALSE(queue.pop_for(std::chrono::milliseconds(1)).has_value());
}

// A bulk pop takes what is queued (up to its room) in order, frees every
// slot it took, and after a shutdown drains the rest before reporting 0.
TEST(BlockingRelaxedQueue, PopBulkTakesWhatIsQueuedInOrder) {
  blocking_relaxed_queue<std::string> queue(4);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(queue.try_push(std::to_string(i)));
  std::string out[3];
  ASSERT_EQ(queue.pop_bulk(out, 3), 3u);
  EXPECT_EQ(out[0], "0");
  EXPECT_EQ(out[1], "1");
  EXPECT_EQ(out[2], "2");
  EXPECT_EQ(queue.size(), 1u);
  for (int i = 4; i < 7; ++i) ASSERT_TRUE(queue.try_push(std::to_string(i)));  // the slots came back
  EXPECT_FALSE(queue.try_push(std::string("full")));
  queue.shutdown();
  ASSERT_EQ(queue.pop_bulk(out, 3), 3u);
  EXPECT_EQ(out[0], "3");
  EXPECT_EQ(out[2], "5");
  ASSERT_EQ(queue.pop_bulk(out, 3), 1u);
  EXPECT_EQ(out[0], "6");
  EXPECT_EQ(queue.pop_bulk(out, 3), 0u);
}

// A bulk push moves in what fits, in order, and waits only while nothing
// fits; once shut down it stops, and what it did not take stays with the
// caller untouched.
TEST(BlockingRelaxedQueue, PushBulkMovesInOrderAndLeavesTheRefusedAlone) {
  blocking_relaxed_queue<std::unique_ptr<int>> queue(3);
  std::unique_ptr<int> items[5];
  for (int i = 0; i < 5; ++i) items[i] = std::make_unique<int>(i);
  EXPECT_EQ(queue.push_bulk(items, 0), 0u);
  ASSERT_EQ(queue.push_bulk(items, 2), 2u);
  EXPECT_EQ(items[0], nullptr);
  EXPECT_EQ(items[1], nullptr);
  EXPECT_EQ(queue.size(), 2u);
  std::unique_ptr<int> out[3];
  ASSERT_EQ(queue.pop_bulk(out, 3), 2u);
  EXPECT_EQ(*out[0], 0);
  EXPECT_EQ(*out[1], 1);
  // Three go in, then the full queue is shut down: the last is refused.
  ASSERT_EQ(queue.push_bulk(items + 2, 3), 3u);
  std::unique_ptr<int> refused = std::make_unique<int>(7);
  queue.shutdown();
  EXPECT_EQ(queue.push_bulk(&refused, 1), 0u);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(*refused, 7);
  ASSERT_EQ(queue.pop_bulk(out, 3), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(*out[i], i + 2);
}

// A queue that can hold nothing refuses at once instead of waiting for good.
TEST(BlockingRelaxedQueue, CapacityZeroFailsAtOnce) {
  blocking_relaxed_queue<int> queue(0);
  EXPECT_FALSE(queue.push(1));
  EXPECT_FALSE(queue.try_push(2));
  EXPECT_FALSE(queue.pop().has_value());
  EXPECT_FALSE(queue.try_pop().has_value());
}

// After shutdown, pushes fail at once and leave the element with the
// caller; pops still drain what is queued, then report nothing at once.
TEST(BlockingRelaxedQueue, ShutdownDrainsThenReportsNothing) {
  blocking_relaxed_queue<std::unique_ptr<std::string>> queue(4);
  ASSERT_TRUE(queue.push(std::make_unique<std::string>("a")));
  ASSERT_TRUE(queue.push(std::make_unique<std::string>("b")));
  queue.shutdown();
  EXPECT_TRUE(queue.is_shut_down());
  // Two free slots remain, and a shut-down semaphore still hands out free
  // units; the queue as a whole refuses nothing it has room for.
  auto late = std::make_unique<std::string>("late");
  EXPECT_TRUE(queue.push(std::move(late)));
  EXPECT_EQ(*queue.pop().value(), "a");
  EXPECT_EQ(*queue.pop().value(), "b");
  EXPECT_EQ(*queue.pop().value(), "late");
  EXPECT_FALSE(queue.pop().has_value());
  EXPECT_FALSE(queue.pop_for(std::chrono::hours(1)).has_value());

  blocking_relaxed_queue<std::unique_ptr<std::string>> full(1);
  ASSERT_TRUE(full.push(std::make_unique<std::string>("x")));
  full.shutdown();
  auto refused = std::make_unique<std::string>("refused");
  EXPECT_FALSE(full.push(std::move(refused)));
  ASSERT_NE(refused, nullptr);  // not moved from: the caller still owns it
  EXPECT_EQ(*refused, "refused");
}

// Elements left in the queue are destroyed with it, and every block goes
// back to the library allocator.
TEST(BlockingRelaxedQueue, DestructionFreesElementsAndBlocks) {
  CountingAllocator counting;
  {
    blocking_relaxed_queue<std::shared_ptr<int>> queue(100);
    auto tracked = std::make_shared<int>(1);
    for (int i = 0; i < 70; ++i) ASSERT_TRUE(queue.push(tracked));
    EXPECT_EQ(tracked.use_count(), 71);
    tracked.reset();
  }
  EXPECT_GT(counting.allocations(), 0);
  EXPECT_EQ(counting.outstanding_bytes(), 0);
}

TEST(BlockingRelaxedQueue, SteadyPushAndPopDoNotAllocate) {
  blocking_relaxed_queue<std::uint64_t> queue(64);
  // Warm up: this thread's sub-queue and its blocks exist afterwards.
  for (int round = 0; round < 4; ++round) {
    for (std::uint64_t i = 0; i < 64; ++i) ASSERT_TRUE(queue.push(std::uint64_t{i}));
    for (std::uint64_t i = 0; i < 64; ++i) ASSERT_EQ(queue.pop(), i);
  }
  CountingAllocator counting;
  for (std::uint64_t i = 0; i < 10000; ++i) {
    ASSERT_TRUE(queue.push(std::uint64_t{i}));
    if (i % 7 == 6) {
      while (queue.try_pop()) {
      }
    }
  }
  while (queue.try_pop()) {
  }
  EXPECT_EQ(counting.allocations(), 0);
}

// A push whose block cannot be allocated reports it, keeps the element for
// the caller and gives its slot back.
TEST(BlockingRelaxedQueue, PushWithoutMemoryFailsAndKeepsTheElement) {
  CountingAllocator counting;
  counting.FailNextAllocations(1000);
  {
    blocking_relaxed_queue<std::unique_ptr<int>> queue(2);
    auto item = std::make_unique<int>(5);
    EXPECT_FALSE(queue.push(std::move(item)));
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(*item, 5);
    EXPECT_FALSE(queue.try_push(std::move(item)));
    EXPECT_EQ(queue.size(), 0u);
    counting.FailNextAllocations(0);
    // Both slots are still free: nothing leaked from the failed attempts.
    ASSERT_TRUE(queue.push(std::move(item)));
    ASSERT_TRUE(queue.push(std::make_unique<int>(6)));
    EXPECT_EQ(*queue.pop().value(), 5);
    EXPECT_EQ(*queue.pop().value(), 6);
  }
  EXPECT_EQ(counting.outstanding_bytes(), 0);
}

// A lock-free queue that refuses the first dequeues even though it holds
// items, as concurrentqueue may while other producers' items are in flight.
template <typename T>
class SpuriousQueue {
 public:
  static inline int refusals_left = 0;
  bool enqueue(T&& item) {
    items_.push_back(std::move(item));
    return true;
  }
  template <typename U>
  bool try_dequeue(U& out) {
    if (items_.empty() || refusals_left-- > 0) return false;
    out = std::move(items_.front());
    items_.pop_front();
    return true;
  }

 private:
  std::deque<T> items_;
};

TEST(BlockingRelaxedQueue, SpuriousDequeueFailureIsRetriedNotReportedAsEmpty) {
  blocking_relaxed_queue<int, relaxed_queue_default_traits, SpuriousQueue<int>> queue(4);
  ASSERT_TRUE(queue.push(7));
  ASSERT_TRUE(queue.push(8));
  SpuriousQueue<int>::refusals_left = 5;
  EXPECT_EQ(queue.pop(), 7);
  SpuriousQueue<int>::refusals_left = 5;
  EXPECT_EQ(queue.try_pop(), 8);
  EXPECT_EQ(queue.size(), 0u);
  // Both slots came back: four pushes fit again.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(queue.try_push(int{i}));
  EXPECT_FALSE(queue.try_push(9));
}

}  // namespace
}  // namespace quendalith::concurrency

namespace quendalith::concurrency {
namespace {

TEST(BlockingRelaxedQueue, PopBulkTakesWhatIsQueuedUpToMaxInOrderAndFreesTheSlots) {
  blocking_relaxed_queue<std::unique_ptr<int>> queue(4);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(queue.push(std::make_unique<int>(i)));
  EXPECT_FALSE(queue.try_push(std::make_unique<int>(9)));  // full
  std::unique_ptr<int> items[3];
  ASSERT_EQ(queue.pop_bulk(items, 3), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(*items[i], i);
  EXPECT_EQ(queue.size(), 1u);
  // Three slots are free again at once.
  for (int i = 4; i < 7; ++i) EXPECT_TRUE(queue.try_push(std::make_unique<int>(i)));
  EXPECT_FALSE(queue.try_push(std::make_unique<int>(9)));
  std::unique_ptr<int> rest[8];
  ASSERT_EQ(queue.pop_bulk(rest, 8), 4u);  // fewer than max: no wait for more
  for (int i = 0; i < 4; ++i) EXPECT_EQ(*rest[i], i + 3);
  EXPECT_EQ(queue.pop_bulk(rest, 0), 0u);
  queue.shutdown();
  EXPECT_EQ(queue.pop_bulk(rest, 8), 0u);  // shut down and empty
}

}  // namespace
}  // namespace quendalith::concurrency
