#include "foundations/producer_ring_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace quendalith::concurrency {
namespace {

// Several producers through a queue much smaller than what they send, so
// that producers wait for room and the consumer sleeps and wakes often:
// every item arrives once, each producer's in order, and the queue never
// holds more than its capacity.
TEST(ProducerRingQueueThreads, ManyProducersHandOffEverythingInOrder) {
  constexpr int kProducers = 4;
  constexpr std::uint64_t kPerProducer = 5000;
  constexpr std::uint64_t kCapacity = 5;
  producer_ring_queue<std::uint64_t> queue(kCapacity);
  std::vector<std::uint64_t> next(kProducers, 0);
  std::uint64_t total = 0;
  std::uint64_t largest_batch = 0;
  std::thread consumer([&] {
    std::uint64_t items[16];
    while (const std::size_t n = queue.pop_bulk(items, 16)) {
      largest_batch = std::max<std::uint64_t>(largest_batch, n);
      for (std::size_t i = 0; i < n; ++i) {
        const auto p = static_cast<std::size_t>(items[i] >> 32);
        ASSERT_LT(p, next.size());
        ASSERT_EQ(items[i] & 0xffffffffu, next[p]) << "producer " << p;
        ++next[p];
        ++total;
      }
    }
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (std::uint64_t i = 0; i < kPerProducer; ++i) {
        ASSERT_TRUE(queue.push((static_cast<std::uint64_t>(p) << 32) | i));
        // Now and then a pause long enough for the consumer to sleep.
        if (i % 1024 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  for (auto& t : producers) t.join();
  queue.shutdown();
  consumer.join();
  EXPECT_EQ(total, kProducers * kPerProducer);
  EXPECT_LE(largest_batch, kCapacity);
}

// The consumer of items (producer << 32 | index) until shutdown: each
// producer's must come in order, once each.
void ConsumeInOrder(producer_ring_queue<std::unique_ptr<std::uint64_t>>& queue,
                    std::vector<std::uint64_t>& next, std::uint64_t& total) {
  std::unique_ptr<std::uint64_t> items[32];
  while (const std::size_t n = queue.pop_bulk(items, 32)) {
    for (std::size_t i = 0; i < n; ++i) {
      const auto p = static_cast<std::size_t>(*items[i] >> 32);
      ASSERT_LT(p, next.size());
      ASSERT_EQ(*items[i] & 0xffffffffu, next[p]) << "producer " << p;
      ++next[p];
      ++total;
    }
  }
}

// Producers in bursts far beyond a ring's first segment while the consumer
// reads: the rings grow under the reading, and every item arrives once, in
// order per producer, with nothing freed too early (the sanitizers check).
TEST(ProducerRingQueueThreads, RingsGrowWhileTheConsumerReads) {
  constexpr int kProducers = 3;
  constexpr std::uint64_t kPerProducer = 20000;
  producer_ring_queue<std::unique_ptr<std::uint64_t>> queue(4096);
  std::vector<std::uint64_t> next(kProducers, 0);
  std::uint64_t total = 0;
  std::thread consumer([&] { ConsumeInOrder(queue, next, total); });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (std::uint64_t i = 0; i < kPerProducer; ++i) {
        auto item = std::make_unique<std::uint64_t>((static_cast<std::uint64_t>(p) << 32) | i);
        if (i % 2 == 0) {
          ASSERT_TRUE(queue.push(std::move(item)));
        } else {
          while (!queue.try_push(std::move(item))) std::this_thread::yield();
        }
        if (i % 5000 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  for (auto& t : producers) t.join();
  queue.shutdown();
  consumer.join();
  EXPECT_EQ(total, kProducers * kPerProducer);
}

// A producer that must not wait pushes far past the capacity before the
// consumer runs (it could not finish otherwise); then another one does so
// while the consumer reads and producers that wait for room push too.
// Every item arrives once, in order per producer, with the further
// segments freed under the reading (the sanitizers check).
TEST(ProducerRingQueueThreads, PushPastBoundNeverWaitsWhileOthersDo) {
  constexpr std::uint64_t kCapacity = 5;
  constexpr std::uint64_t kPerProducer = 3000;
  constexpr int kProducers = 4;  // 0 and 3 push past the bound
  producer_ring_queue<std::unique_ptr<std::uint64_t>> queue(kCapacity);
  const auto item = [](std::uint64_t p, std::uint64_t i) {
    return std::make_unique<std::uint64_t>((p << 32) | i);
  };
  std::thread([&] {
    for (std::uint64_t i = 0; i < kPerProducer; ++i) {
      ASSERT_TRUE(queue.push_past_bound(item(0, i)));
    }
  }).join();
  EXPECT_EQ(queue.size(), kPerProducer);

  std::vector<std::uint64_t> next(kProducers, 0);
  std::uint64_t total = 0;
  std::thread consumer([&] { ConsumeInOrder(queue, next, total); });
  std::vector<std::thread> producers;
  for (std::uint64_t p = 1; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (std::uint64_t i = 0; i < kPerProducer; ++i) {
        if (p == 3) {
          ASSERT_TRUE(queue.push_past_bound(item(p, i)));
        } else {
          ASSERT_TRUE(queue.push(item(p, i)));
        }
      }
    });
  }
  for (auto& t : producers) t.join();
  queue.shutdown();
  consumer.join();
  EXPECT_EQ(total, kProducers * kPerProducer);
}

// A capacity beyond what one thread's ring holds: the producer waits for
// its ring to drain instead of overwriting it, and nothing is lost.
TEST(ProducerRingQueueThreads, ProducerWaitsForItsFullRingUnderALargerCapacity) {
  constexpr std::uint64_t kItems = producer_ring_queue<std::uint64_t>::kMaxRingSlots + 1000;
  producer_ring_queue<std::uint64_t> queue(kItems * 2);
  std::thread producer([&] {
    for (std::uint64_t i = 0; i < kItems; ++i) ASSERT_TRUE(queue.push(std::uint64_t{i}));
  });
  // The ring fills before anything is taken.
  while (queue.size() < producer_ring_queue<std::uint64_t>::kMaxRingSlots) {
    std::this_thread::yield();
  }
  std::uint64_t next = 0;
  std::uint64_t items[64];
  while (next < kItems) {
    const std::size_t n = queue.pop_bulk(items, 64);
    ASSERT_NE(n, 0u);
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(items[i], next++);
  }
  producer.join();
  EXPECT_EQ(queue.size(), 0u);
}

// A producer blocked on a full queue, and the consumer blocked on an empty
// one, are both released by the shutdown; the blocked push fails.
TEST(ProducerRingQueueThreads, ShutdownReleasesWaitingProducerAndConsumer) {
  producer_ring_queue<int> full(1);
  ASSERT_TRUE(full.push(1));
  std::atomic<int> pushed{-1};
  std::thread producer([&] { pushed = full.push(2) ? 1 : 0; });
  producer_ring_queue<int> empty(4);
  std::atomic<std::size_t> popped{99};
  std::thread consumer([&] {
    int item;
    popped = empty.pop_bulk(&item, 1);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  full.shutdown();
  empty.shutdown();
  producer.join();
  consumer.join();
  EXPECT_EQ(pushed.load(), 0);
  EXPECT_EQ(popped.load(), 0u);
}

// Pushes racing a shutdown: clear_after_shutdown waits for those already
// past their check, so afterwards nothing is left and every item pushed
// successfully was either taken or destroyed.
TEST(ProducerRingQueueThreads, ClearAfterShutdownWaitsForPushesInProgress) {
  for (int round = 0; round < 50; ++round) {
    auto token = std::make_shared<int>(0);
    producer_ring_queue<std::shared_ptr<int>> queue(1000000);
    std::vector<std::thread> producers;
    for (int p = 0; p < 3; ++p) {
      producers.emplace_back([&] {
        while (queue.push(std::shared_ptr<int>(token))) {
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    queue.shutdown();
    queue.clear_after_shutdown();
    for (auto& t : producers) t.join();
    EXPECT_EQ(queue.size(), 0u);
    EXPECT_EQ(token.use_count(), 1);
  }
}

// Producers fill what an item refers to between reserve and publish: the
// consumer, which may see the place counted before the item is published,
// takes every item in its producer's order and reads the filled memory
// after it (ThreadSanitizer checks the ordering).
TEST(ProducerRingQueueThreads, ItemsFilledBetweenReserveAndPublishArriveInOrderAndWritten) {
  constexpr int kProducers = 2;
  constexpr int kPerProducer = 3000;
  producer_ring_queue<int> queue(16);
  std::vector<int> filled(kProducers * kPerProducer, -1);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        const int item = p * kPerProducer + i;
        const auto place = queue.reserve();
        ASSERT_TRUE(place);
        filled[item] = item;
        queue.publish(place, int{item});
      }
    });
  }
  std::vector<int> next(kProducers, 0);
  int items[32];
  for (int taken = 0; taken < kProducers * kPerProducer;) {
    const std::size_t count = queue.pop_bulk(items, 32);
    ASSERT_NE(count, 0u);
    for (std::size_t i = 0; i < count; ++i) {
      const int producer = items[i] / kPerProducer;
      EXPECT_EQ(items[i] % kPerProducer, next[producer]++);
      EXPECT_EQ(filled[items[i]], items[i]);
    }
    taken += static_cast<int>(count);
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(queue.size(), 0u);
}

}  // namespace
}  // namespace quendalith::concurrency
