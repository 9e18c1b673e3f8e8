// The lock-free queue uses stand-alone fences, which GCC warns about under
// ThreadSanitizer; see the suppression below.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "foundations/blocking_relaxed_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>


namespace quendalith::concurrency {
namespace {

// Several producers and consumers through a small queue: every element
// arrives exactly once, and each producer's elements arrive in order.
TEST(BlockingRelaxedQueueThreads, ManyProducersManyConsumersHandOffEverything) {
  constexpr int kProducers = 4;
  constexpr int kConsumers = 3;
  constexpr std::uint64_t kPerProducer = 20000;
  blocking_relaxed_queue<std::uint64_t> queue(16);
  std::vector<std::vector<std::uint64_t>> seen(kConsumers);

  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&, c] {
      while (auto item = queue.pop()) seen[c].push_back(*item);
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (std::uint64_t i = 0; i < kPerProducer; ++i) {
        ASSERT_TRUE(queue.push((static_cast<std::uint64_t>(p) << 32) | i));
      }
    });
  }
  for (auto& t : producers) t.join();
  queue.shutdown();  // consumers drain what is left, then stop
  for (auto& t : consumers) t.join();

  std::vector<std::vector<bool>> arrived(kProducers, std::vector<bool>(kPerProducer, false));
  std::uint64_t total = 0;
  for (const auto& items : seen) {
    std::vector<std::int64_t> last(kProducers, -1);
    for (std::uint64_t item : items) {
      const auto p = static_cast<int>(item >> 32);
      const auto i = static_cast<std::int64_t>(item & 0xffffffffu);
      ASSERT_LT(p, kProducers);
      ASSERT_FALSE(arrived[p][i]) << "duplicate " << p << ":" << i;
      arrived[p][i] = true;
      ASSERT_GT(i, last[p]) << "producer " << p << " out of order for one consumer";
      last[p] = i;
      ++total;
    }
  }
  EXPECT_EQ(total, kProducers * kPerProducer);
  EXPECT_EQ(queue.size(), 0u);
}

TEST(BlockingRelaxedQueueThreads, ShutdownReleasesBlockedPushersAndPoppers) {
  blocking_relaxed_queue<std::unique_ptr<int>> empty(2);
  blocking_relaxed_queue<std::unique_ptr<int>> full(1);
  ASSERT_TRUE(full.push(std::make_unique<int>(0)));

  std::atomic<int> returned{0};
  std::atomic<int> successes{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      if (empty.pop()) ++successes;
      ++returned;
    });
    threads.emplace_back([&] {
      auto item = std::make_unique<int>(1);
      if (full.push(std::move(item))) ++successes;
      ++returned;
    });
  }
  for (int i = 0; i < 1000; ++i) std::this_thread::yield();
  EXPECT_EQ(returned.load(), 0);
  empty.shutdown();
  full.shutdown();
  for (auto& t : threads) t.join();
  EXPECT_EQ(returned.load(), 6);
  EXPECT_EQ(successes.load(), 0);
  EXPECT_EQ(*full.pop().value(), 0);  // what was queued is still there
}

// A blocked pop is woken by a push from another thread; a blocked push by
// a pop.
TEST(BlockingRelaxedQueueThreads, BlockedEndsAreWokenByTheOtherEnd) {
  blocking_relaxed_queue<int> queue(1);
  std::thread popper([&] { EXPECT_EQ(queue.pop(), 41); });
  for (int i = 0; i < 1000; ++i) std::this_thread::yield();
  ASSERT_TRUE(queue.push(41));
  popper.join();

  ASSERT_TRUE(queue.push(1));
  std::thread pusher([&] { EXPECT_TRUE(queue.push(2)); });
  for (int i = 0; i < 1000; ++i) std::this_thread::yield();
  EXPECT_EQ(queue.pop(), 1);
  pusher.join();
  EXPECT_EQ(queue.pop(), 2);
}

}  // namespace
}  // namespace quendalith::concurrency

namespace quendalith::concurrency {
namespace {

// Pops every item of `producers` producers that each pushed
// (producer << 32 | i) for i in [0, per_producer), in bulk, checking that
// each producer's items come out in order.
void PopInProducerOrder(blocking_relaxed_queue<std::uint64_t>& queue, int producers,
                        std::uint64_t per_producer) {
  std::vector<std::uint64_t> next(static_cast<std::size_t>(producers), 0);
  std::uint64_t received = 0;
  std::uint64_t batch[5];
  while (received < static_cast<std::uint64_t>(producers) * per_producer) {
    const std::size_t n = queue.pop_bulk(batch, 5);
    ASSERT_GT(n, 0u);
    for (std::size_t k = 0; k < n; ++k) {
      const auto p = static_cast<std::size_t>(batch[k] >> 32);
      ASSERT_LT(p, next.size());
      EXPECT_EQ(batch[k] & 0xffffffffu, next[p]);
      ++next[p];
    }
    received += n;
  }
}

// Producers through a small queue to one consumer taking batches: every
// element arrives once, each producer's in order, and blocked producers
// are woken by the freed slots.
TEST(BlockingRelaxedQueueThreads, BulkConsumerReceivesEverythingInProducerOrder) {
  constexpr int kProducers = 3;
  constexpr std::uint64_t kPerProducer = 20000;
  blocking_relaxed_queue<std::uint64_t> queue(8);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&queue, p] {
      for (std::uint64_t i = 0; i < kPerProducer; ++i) {
        ASSERT_TRUE(queue.push((static_cast<std::uint64_t>(p) << 32) | i));
      }
    });
  }
  PopInProducerOrder(queue, kProducers, kPerProducer);
  for (auto& t : producers) t.join();
  EXPECT_EQ(queue.size(), 0u);
}

// Bulk producers into a queue smaller than their runs: each run goes in
// piecewise as slots free up, nothing is lost or reordered per producer.
TEST(BlockingRelaxedQueueThreads, BulkProducersFillASmallQueueInOrder) {
  constexpr int kProducers = 3;
  constexpr std::uint64_t kPerProducer = 20000;
  static constexpr std::size_t kRun = 13;
  blocking_relaxed_queue<std::uint64_t> queue(8);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&queue, p] {
      std::uint64_t run[kRun];
      for (std::uint64_t i = 0; i < kPerProducer; i += kRun) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kRun, kPerProducer - i));
        for (std::size_t k = 0; k < n; ++k) run[k] = (static_cast<std::uint64_t>(p) << 32) | (i + k);
        ASSERT_EQ(queue.push_bulk(run, n), n);
      }
    });
  }
  PopInProducerOrder(queue, kProducers, kPerProducer);
  for (auto& t : producers) t.join();
  EXPECT_EQ(queue.size(), 0u);
}

}  // namespace
}  // namespace quendalith::concurrency
