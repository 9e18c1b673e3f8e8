#include "foundations/semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "foundations/testing/wait_until.h"

namespace quendalith::concurrency {
namespace {

using testing_support::WaitUntil;

TEST(SemaphoreThreads, AcquireBlocksUntilRelease) {
  semaphore s(3, 0);
  EXPECT_EQ(s.acquire(5), 3u);
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    EXPECT_EQ(s.acquire(1), 1u);
    got = true;
  });
  for (int i = 0; i < 1000; ++i) std::this_thread::yield();
  EXPECT_FALSE(got.load());  // nothing free: it must still be waiting
  s.release(1);
  waiter.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(s.available(), 0u);
}

// Every waiter, spinning or asleep, returns 0 after shutdown and never
// waits again.
TEST(SemaphoreThreads, ShutdownReleasesEveryWaiterForGood) {
  semaphore s(4, 4);
  constexpr int kWaiters = 6;
  std::atomic<int> returned{0};
  std::atomic<std::uint64_t> obtained{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&, i] {
      obtained += (i % 2 == 0)
                      ? s.acquire(1)
                      : s.acquire_until(2, std::chrono::steady_clock::now() + std::chrono::hours(1));
      ++returned;
    });
  }
  for (int i = 0; i < 1000; ++i) std::this_thread::yield();
  EXPECT_EQ(returned.load(), 0);
  s.shutdown();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(returned.load(), kWaiters);
  EXPECT_EQ(obtained.load(), 0u);
  EXPECT_EQ(s.acquire(1), 0u);
}

// Several producers release and several consumers acquire single units
// and batches: every unit released is acquired exactly once, and the count
// in hand never exceeds the maximum.
TEST(SemaphoreThreads, ManyProducersAndConsumersConserveUnits) {
  constexpr std::uint64_t kMaximum = 16;
  constexpr int kProducers = 3;
  constexpr int kConsumers = 3;
  constexpr std::uint64_t kPerProducer = 20000;
  semaphore s(kMaximum, kMaximum);
  std::atomic<std::uint64_t> in_hand{0};
  std::atomic<std::uint64_t> peak{0};
  std::atomic<std::uint64_t> consumed{0};
  const std::uint64_t total = kProducers * kPerProducer;

  std::vector<std::thread> threads;
  // Producers: a slot semaphore bounds how many units are outstanding.
  semaphore room(kMaximum, 0);
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&] {
      for (std::uint64_t i = 0; i < kPerProducer;) {
        const std::uint64_t n = room.acquire(i % 3 == 0 ? 2 : 1);
        std::uint64_t give = std::min<std::uint64_t>(n, kPerProducer - i);
        if (give < n) room.release(n - give);
        s.release(give);
        i += give;
      }
    });
  }
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&, c] {
      for (;;) {
        const std::uint64_t got = s.acquire(c == 0 ? 3 : 1);
        if (got == 0) return;  // shut down and drained
        const std::uint64_t now = in_hand.fetch_add(got) + got;
        std::uint64_t old_peak = peak.load();
        while (now > old_peak && !peak.compare_exchange_weak(old_peak, now)) {
        }
        in_hand.fetch_sub(got);
        room.release(got);
        if (consumed.fetch_add(got) + got == total) s.shutdown();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(consumed.load(), total);
  EXPECT_LE(peak.load(), kMaximum);
  EXPECT_EQ(s.available(), 0u);
}

// Over-taking acquirers repair the excess at once: a burst of concurrent
// acquire(n) on free units never hands out more than the maximum.
TEST(SemaphoreThreads, ConcurrentAcquirersNeverExceedTheMaximum) {
  for (int round = 0; round < 200; ++round) {
    semaphore s(5, 0);
    std::atomic<bool> go{false};
    std::atomic<std::uint64_t> total{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        total += s.try_acquire(static_cast<std::uint64_t>(i + 1));
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    ASSERT_LE(total.load(), 5u) << "round " << round;
    ASSERT_GE(total.load(), 1u);
    ASSERT_EQ(s.available(), 5u - total.load());
  }
}

TEST(SemaphoreThreads, ReleaseOfManyWakesAllWaiters) {
  semaphore s(4, 4);
  std::atomic<int> done{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      EXPECT_EQ(s.acquire(1), 1u);
      ++done;
    });
  }
  for (int i = 0; i < 1000; ++i) std::this_thread::yield();
  s.release(4);
  ASSERT_TRUE(WaitUntil([&] { return done.load() == 4; }));
  for (auto& t : waiters) t.join();
}

// Releases skip the wake while the sleepers are already being woken; a
// sleeper that goes back to sleep (another thread took the unit) must still
// be woken by a later release. Units handed one at a time to a crowd of
// sleepers, each taking one at a time: every one must arrive.
TEST(SemaphoreThreads, SingleReleasesDuringAWakeReachEverySleeper) {
  constexpr int kSleepers = 4;
  constexpr int kEach = 2000;
  semaphore s(kSleepers * kEach, kSleepers * kEach);
  std::atomic<int> taken{0};
  std::vector<std::thread> sleepers;
  for (int i = 0; i < kSleepers; ++i) {
    sleepers.emplace_back([&] {
      for (int n = 0; n < kEach; ++n) {
        ASSERT_EQ(s.acquire(1), 1u);
        ++taken;
      }
    });
  }
  for (int n = 0; n < kSleepers * kEach; ++n) {
    s.release(1);
    // Now and then let the sleepers drain the semaphore and fall asleep.
    if (n % 64 == 0) {
      ASSERT_TRUE(WaitUntil([&] { return taken.load() == n + 1; }));
    }
  }
  ASSERT_TRUE(WaitUntil([&] { return taken.load() == kSleepers * kEach; }));
  for (auto& t : sleepers) t.join();
  EXPECT_EQ(s.available(), 0u);
}

// A timed wait that gives up leaves the others' wake-ups intact.
TEST(SemaphoreThreads, TimedOutWaiterDoesNotSwallowALaterWake) {
  semaphore s(1, 1);
  std::atomic<bool> got{false};
  std::thread patient([&] {
    EXPECT_EQ(s.acquire(1), 1u);
    got = true;
  });
  EXPECT_EQ(s.acquire_until(1, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)),
            0u);
  s.release(1);
  ASSERT_TRUE(WaitUntil([&] { return got.load(); }));
  patient.join();
}

}  // namespace
}  // namespace quendalith::concurrency
