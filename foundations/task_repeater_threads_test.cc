/*
 * Checks when the repeater's tasks run, when they stop and what is freed afterwards. Task threads
 * report through atomics that the test thread polls with WaitUntil, and ending a scope or
 * resetting a pointer runs the destructor at a known point. The atomics are declared ahead of the
 * repeater because its tasks refer to them until the destructor has joined their threads.
 */
#include "foundations/task_repeater.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "foundations/testing/counting_allocator.h"
#include "foundations/testing/wait_until.h"

namespace quendalith::concurrency {
namespace {

using testing_support::CountingAllocator;
using testing_support::WaitUntil;

TEST(TaskRepeater, TasksRunUntilTheyDeclineOrTheRepeaterStops) {
  std::atomic<int> declining{0};
  std::atomic<int> bool_task{0};
  std::atomic<int> void_task{0};
  std::atomic<int> with_args{0};
  std::atomic<bool> after_destruction{false};
  std::atomic<bool> destroyed{false};
  {
    task_repeater repeater(true);
    repeater.add_task(0, [&] {
      ++declining;
      return false;
    });
    repeater.add_task(0, [&] {
      if (destroyed.load()) after_destruction = true;
      ++bool_task;
      return true;
    });
    repeater.add_task(0, [&] {
      if (destroyed.load()) after_destruction = true;
      ++void_task;
    });
    // Each call adds 2 + 1 - 1 = 2, so passing 6 takes four calls and shows that the bound
    // arguments survive repetition.
    repeater.add_task(
        0, [&](int step, std::shared_ptr<int> owned) { with_args += step + *owned - 1; }, 2,
        std::make_shared<int>(1));
    EXPECT_EQ(repeater.thread_count(), 4u);
    ASSERT_TRUE(WaitUntil([&] {
      return declining.load() == 1 && bool_task.load() > 3 && void_task.load() > 3 &&
             with_args.load() > 6;
    }));
  }
  destroyed = true;
  const int bool_calls = bool_task.load();
  const int void_calls = void_task.load();
  // Gives a thread that outlived the destructor a chance to move the counters before they are
  // compared.
  for (int i = 0; i < 1000; ++i) std::this_thread::yield();
  EXPECT_EQ(declining.load(), 1);
  EXPECT_EQ(bool_task.load(), bool_calls);  // nothing runs after the destructor
  EXPECT_EQ(void_task.load(), void_calls);
  EXPECT_FALSE(after_destruction.load());
}

// The destructor does not interrupt a call in progress: it waits for it.
TEST(TaskRepeater, DestructorWaitsForTheCallInProgress) {
  std::atomic<bool> inside{false};
  std::atomic<bool> release{false};
  std::atomic<bool> call_finished{false};
  std::atomic<bool> finished_before_destructor_returned{false};
  auto repeater = std::make_unique<task_repeater>(true);
  repeater->add_task(0, [&] {
    inside = true;
    while (!release.load()) std::this_thread::yield();
    call_finished = true;
    return true;
  });
  ASSERT_TRUE(WaitUntil([&] { return inside.load(); }));
  // reset() blocks in the join until the task returns, so it needs its own thread: called on the
  // test thread, it would never let release be set.
  std::thread destroyer([&] {
    repeater.reset();
    finished_before_destructor_returned = call_finished.load();
  });
  for (int i = 0; i < 1000; ++i) std::this_thread::yield();
  release = true;
  destroyer.join();
  EXPECT_TRUE(finished_before_destructor_returned.load());
}

TEST(TaskRepeater, WithoutThreadsTasksAreStoredNeverRunAndFreed) {
  CountingAllocator counting;
  auto owned = std::make_shared<int>(0);
  std::atomic<int> calls{0};
  {
    task_repeater repeater(false);
    repeater.add_task(0, [&calls, owned] { ++calls; });
    repeater.add_task(0, [&calls] { return ++calls > 0; });
    EXPECT_EQ(repeater.thread_count(), 0u);
    EXPECT_EQ(repeater.stored_task_count(), 2u);
    // One reference is the local, the other the copy captured by the stored task; the count falls
    // to 1 once the repeater destroys that task.
    EXPECT_EQ(owned.use_count(), 2);
  }
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(owned.use_count(), 1);
  EXPECT_EQ(counting.outstanding_bytes(), 0);
}

TEST(TaskRepeater, ThreadAppliesTheAffinityMaskFirst) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int cpu = -1;
  for (int i = 0; i < 64 && cpu < 0; ++i) {
    if (CPU_ISSET(i, &allowed)) cpu = i;
  }
  if (cpu < 0) GTEST_SKIP() << "no usable CPU below 64";
  std::atomic<int> cpus_seen{-1};
  {
    task_repeater repeater(true);
    // One bit selects one CPU: cpu 3 gives mask 8. The search above stops below 64 because the
    // mask has 64 bits.
    repeater.add_task(std::uint64_t{1} << cpu, [&] {
      cpu_set_t set;
      CPU_ZERO(&set);
      pthread_getaffinity_np(pthread_self(), sizeof set, &set);
      // The value stays -1 until the task runs; 0 means the chosen CPU is missing from the set,
      // and 1 that it is the only one there.
      cpus_seen = CPU_ISSET(cpu, &set) ? CPU_COUNT(&set) : 0;
      return false;
    });
    ASSERT_TRUE(WaitUntil([&] { return cpus_seen.load() != -1; }));
  }
  EXPECT_EQ(cpus_seen.load(), 1);
}

}  // namespace
}  // namespace quendalith::concurrency
