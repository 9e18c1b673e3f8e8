/*
 * Tests the coordinator and its trainer thread together, mostly in virtual time. TestClock
 * replaces the trainer's waits: a test calls AwaitWaits(n) to let the trainer finish everything
 * that comes before its n-th wait, checks the log and the store, then calls Advance to end that
 * wait. The trainer is blocked during the checks, so the counts are exact without sleeping. The
 * last test uses the system clock to show that destruction interrupts a real wait.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>

#include "shunt/protocols/dictionary_coordinator.h"
#include "shunt/runtime/testing/connection.h"

namespace quendalith::shunt {
namespace {

using connection::testing::CapturedLines;

// The trainer's waits in virtual time: the test advances the clock and can
// wait until the trainer has begun its n-th wait.
class TestClock final : public TrainingClock {
 public:
  void WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::uint64_t period_ms,
               const bool& stop_requested) override {
    std::uint64_t deadline;
    {
      // Taken while the caller's lock is held, so the order is the trainer's mutex first, then
      // mutex_; Now() in the predicate below keeps the same order.
      std::lock_guard<std::mutex> g(mutex_);
      deadline = now_ + period_ms;
      waiting_mutex_ = lock.mutex();
      waiting_cv_ = &cv;
      ++waits_;
      periods_.push_back(period_ms);
    }
    state_.notify_all();
    cv.wait(lock, [&] { return stop_requested || Now() >= deadline; });
    std::lock_guard<std::mutex> g(mutex_);
    waiting_cv_ = nullptr;
  }
  std::uint64_t Now() {
    std::lock_guard<std::mutex> g(mutex_);
    return now_;
  }
  // Only while the trainer runs.
  void Advance(std::uint64_t ms) {
    std::mutex* m;
    std::condition_variable* cv;
    {
      // The pointers are copied and mutex_ is dropped before *m is locked: holding both would
      // reverse WaitFor's lock order and could deadlock.
      std::lock_guard<std::mutex> g(mutex_);
      now_ += ms;
      m = waiting_mutex_;
      cv = waiting_cv_;
    }
    if (cv != nullptr) {
      // The trainer holds *m from registering its wait until cv.wait releases it, so this
      // notification cannot slip in between its check of the time and its sleep.
      std::lock_guard<std::mutex> l(*m);
      cv->notify_all();
    }
  }
  void AwaitWaits(std::uint64_t n) {
    std::unique_lock<std::mutex> g(mutex_);
    state_.wait(g, [&] { return waits_ >= n; });
  }
  std::vector<std::uint64_t> Periods() {
    std::lock_guard<std::mutex> g(mutex_);
    return periods_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable state_;
  std::uint64_t now_ = 0;
  std::uint64_t waits_ = 0;
  std::vector<std::uint64_t> periods_;
  std::mutex* waiting_mutex_ = nullptr;
  std::condition_variable* waiting_cv_ = nullptr;
};

std::size_t CountPrefix(CapturedLines& lines, logging::Level level, const std::string& prefix) {
  std::lock_guard<std::mutex> lock(lines.mutex);
  std::size_t n = 0;
  // Searching backwards from position 0 can match only at the start of the text, and each
  // comparison adds 0 or 1.
  for (const auto& l : lines.lines) n += l.level == level && l.text.rfind(prefix, 0) == 0;
  return n;
}

TrainedCompressionParameters Parameters(std::uint32_t required) {
  TrainedCompressionParameters p;
  p.sample_buffer_bytes = 1 << 20;
  p.sample_limit = 0;
  p.samples_required = required;
  p.sampling_poll_period_ms = 100;
  p.retraining_period_ms = 1000;
  p.level = 3;
  p.dictionary_capacity = 4096;
  return p;
}

TEST(DictionaryCoordinator, WithoutParametersIsInert) {
  CapturedLines lines;
  auto logger = lines.MakeLogger();
  DictionaryCoordinator coordinator(std::nullopt, *logger);
  EXPECT_FALSE(coordinator.trainer_running());
  EXPECT_EQ(coordinator.sampler().SamplesSeen(), 0u);
  EXPECT_EQ(coordinator.store().current(), nullptr);
}

TEST(DictionaryCoordinator, NoRequiredSamplesTrainsAtOnceAndRetriesEveryPeriod) {
  CapturedLines lines;
  auto logger = lines.MakeLogger();
  TestClock clock;
  {
    DictionaryCoordinator coordinator(Parameters(0), *logger, &clock);
    // With no samples required there is no polling: the first wait is already the retraining one,
    // due at 1000, and the attempt on an empty sampler has failed and been logged before it.
    clock.AwaitWaits(1);
    EXPECT_EQ(CountPrefix(lines, logging::Level::kError, "dictionary training failed, error training dictionary, "), 1u);
    // At 999 the trainer sleeps on; 1 ms more reaches the deadline and starts the second attempt.
    clock.Advance(999);
    clock.Advance(1);
    clock.AwaitWaits(2);
    EXPECT_EQ(CountPrefix(lines, logging::Level::kError, "dictionary training failed, "), 2u);
    EXPECT_EQ(coordinator.store().current(), nullptr);
  }
  // The stop request ended the second wait early, but a period is recorded when its wait begins,
  // so both appear.
  EXPECT_EQ(clock.Periods(), (std::vector<std::uint64_t>{1000, 1000}));
}

TEST(DictionaryCoordinator, PollsForSamplesThenTrainsAndRetrains) {
  CapturedLines lines;
  auto logger = lines.MakeLogger();
  // Declared before the coordinator so that it is destroyed after it: the trainer uses the clock
  // until it is joined.
  TestClock clock;
  DictionaryCoordinator coordinator(Parameters(200), *logger, &clock);
  clock.AwaitWaits(1);
  // The first poll, at 100, finds no samples, so a second polling wait begins, due at 200.
  clock.Advance(100);
  clock.AwaitWaits(2);
  EXPECT_EQ(CountPrefix(lines, logging::Level::kInfo, "trained new dictionary"), 0u);

  std::mt19937 rng(4);
  auto offer = [&](int n) {
    for (int i = 0; i < n; ++i) {
      const std::string frame = "{\"entity\":" + std::to_string(rng() % 500) + ",\"component\":\"position\",\"x\":" +
                                std::to_string(rng() % 10000) + ",\"y\":" + std::to_string(rng() % 100) +
                                ",\"name\":\"unit_" + std::to_string(rng() % 50) + "\"}";
      coordinator.sampler().OfferFrame({reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size()});
    }
  };
  // The trainer is blocked in its second wait while the frames go in; the poll at 200 finds at
  // least 200 samples and trains, and the third wait is the retraining one, due at 1200.
  offer(2000);
  clock.Advance(100);
  clock.AwaitWaits(3);
  EXPECT_EQ(CountPrefix(lines, logging::Level::kInfo, "trained new dictionary"), 1u);
  auto dictionary = coordinator.store().GetDictionary();
  ASSERT_NE(dictionary, nullptr);
  EXPECT_EQ(coordinator.store().current(), dictionary.get());
  EXPECT_EQ(dictionary->dictionary_id(), 2u);
  // The sampler was reset before the callback stored the dictionary, so its count is back to 0 by
  // the third wait.
  EXPECT_EQ(coordinator.sampler().SamplesSeen(), 0u);
  EXPECT_EQ(clock.Periods(), (std::vector<std::uint64_t>{100, 100, 1000}));

  // Retraining ignores the sample count and takes the next id.
  offer(2000);
  clock.Advance(1000);
  clock.AwaitWaits(4);
  EXPECT_EQ(CountPrefix(lines, logging::Level::kInfo, "trained new dictionary"), 2u);
  EXPECT_EQ(coordinator.store().GetDictionary()->dictionary_id(), 3u);
}

TEST(DictionaryCoordinator, DestructionEndsALongWaitAtOnce) {
  CapturedLines lines;
  auto logger = lines.MakeLogger();
  auto p = Parameters(10);
  p.sampling_poll_period_ms = 3600000;
  const auto start = std::chrono::steady_clock::now();
  {
    // No clock is passed, so the trainer sleeps on the system clock; leaving this scope requests
    // stop and joins it, which puts the whole shutdown inside the measured time.
    DictionaryCoordinator coordinator(p, *logger);
    EXPECT_TRUE(coordinator.trainer_running());
  }
  // Far below the hour-long period: the stop request woke the trainer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(5));
  EXPECT_EQ(CountPrefix(lines, logging::Level::kInfo, "trained new dictionary"), 0u);
}

}  // namespace
}  // namespace quendalith::shunt
