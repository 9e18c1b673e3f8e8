// The helper thread's hand-off: every offered task runs exactly once, on
// the helper or back on the owner, whether the helper is awake, asleep,
// or stopping. Runs under ThreadSanitizer too.
#include "foundations/helper_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace quendalith {
namespace {

using std::chrono::microseconds;

struct CountedTask {
  std::atomic<int> runs{0};
  std::atomic<bool> on_helper{false};
  std::thread::id owner;
  static void Run(void* context) {
    auto& task = *static_cast<CountedTask*>(context);
    task.runs.fetch_add(1);
    if (std::this_thread::get_id() != task.owner) task.on_helper.store(true);
  }
};

// Waits (bounded) until the helper has begun the task.
bool WaitBegun(const CountedTask& task) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (task.runs.load() == 0) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(HelperThread, RefusesOffersBeforeStartAndAfterStop) {
  HelperThread helper(microseconds(100));
  CountedTask task;
  EXPECT_FALSE(helper.Offer(&CountedTask::Run, &task));
  helper.Start(0);
  helper.Stop();
  EXPECT_FALSE(helper.Offer(&CountedTask::Run, &task));
  helper.Start(0);  // nothing after a stop
  EXPECT_FALSE(helper.Offer(&CountedTask::Run, &task));
  EXPECT_EQ(task.runs.load(), 0);
}

TEST(HelperThread, OffersWakeASleepingHelperAndAreRunThere) {
  // An awake wait this short puts the helper to sleep between offers: each
  // offer has to wake it.
  HelperThread helper(microseconds(1));
  helper.Start(0);
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    CountedTask task;
    task.owner = std::this_thread::get_id();
    ASSERT_TRUE(helper.Offer(&CountedTask::Run, &task));
    ASSERT_TRUE(WaitBegun(task)) << "offer " << i << " never taken";
    EXPECT_FALSE(helper.Reclaim());
    EXPECT_EQ(task.runs.load(), 1);
    EXPECT_TRUE(task.on_helper.load());
  }
}

TEST(HelperThread, EveryTaskRunsOnceWhicheverSideTakesIt) {
  HelperThread helper(microseconds(200));
  helper.Start(0);
  constexpr int kTasks = 20000;
  std::vector<CountedTask> tasks(kTasks);
  int helped = 0;
  for (int i = 0; i < kTasks; ++i) {
    CountedTask& task = tasks[i];
    task.owner = std::this_thread::get_id();
    ASSERT_TRUE(helper.Offer(&CountedTask::Run, &task));
    // Some work of the owner's own, of varying length, before it looks.
    for (int spin = 0; spin < i % 64; ++spin) std::this_thread::yield();
    if (helper.Reclaim()) {
      CountedTask::Run(&task);
    } else {
      ++helped;
    }
  }
  int wrong = 0;
  for (const CountedTask& task : tasks) wrong += task.runs.load() != 1;
  EXPECT_EQ(wrong, 0);
  int on_helper = 0;
  for (const CountedTask& task : tasks) on_helper += task.on_helper.load();
  EXPECT_EQ(on_helper, helped);
}

TEST(HelperThread, StopLeavesAnUntakenOfferToTheOwner) {
  for (int i = 0; i < 50; ++i) {
    HelperThread helper(microseconds(50));
    helper.Start(0);
    CountedTask task;
    task.owner = std::this_thread::get_id();
    ASSERT_TRUE(helper.Offer(&CountedTask::Run, &task));
    std::thread stopper([&] { helper.Stop(); });
    stopper.join();
    // Taken before the stop, or back to the owner: once either way.
    if (helper.Reclaim()) CountedTask::Run(&task);
    EXPECT_EQ(task.runs.load(), 1);
    EXPECT_FALSE(helper.Offer(&CountedTask::Run, &task));
  }
}

TEST(HelperThread, StopWaitsForTheTaskTheHelperRuns) {
  HelperThread helper(microseconds(200));
  helper.Start(0);
  struct Blocking {
    std::atomic<bool> begun{false};
    std::atomic<bool> release{false};
    std::atomic<bool> ended{false};
  } blocking;
  const HelperThread::Task task = [](void* context) {
    auto& b = *static_cast<Blocking*>(context);
    b.begun.store(true);
    while (!b.release.load()) std::this_thread::yield();
    b.ended.store(true);
  };
  ASSERT_TRUE(helper.Offer(task, &blocking));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!blocking.begun.load() && std::chrono::steady_clock::now() < end) {
    std::this_thread::yield();
  }
  ASSERT_TRUE(blocking.begun.load());
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    helper.Stop();
    stopped.store(true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(stopped.load());
  blocking.release.store(true);
  stopper.join();
  EXPECT_TRUE(blocking.ended.load());
  EXPECT_FALSE(helper.Reclaim());
}

}  // namespace
}  // namespace quendalith
