#include "foundations/async_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "foundations/thread_affinity.h"

namespace quendalith::qsl {
namespace {

TEST(AsyncThread, DeliversResultsOfEveryShape) {
  auto sum = async_thread([](int a, int b) { return a + b; }, 20, 22);
  auto text = async_thread([](std::string s) { return s + "!"; }, std::string("done"));
  auto owned = async_thread([](std::unique_ptr<int> p) { return *p; }, std::make_unique<int>(7));
  std::atomic<bool> ran{false};
  auto nothing = async_thread([&ran] { ran = true; });
  EXPECT_EQ(sum.get(), 42);
  EXPECT_EQ(text.get(), "done!");
  EXPECT_EQ(owned.get(), 7);
  nothing.get();
  EXPECT_TRUE(ran.load());
}

TEST(AsyncThread, RunsOnAnotherThreadAndWaitsWithTimeout) {
  std::atomic<bool> release{false};
  auto f = async_thread([&release] {
    while (!release.load()) std::this_thread::yield();
    return std::this_thread::get_id();
  });
  // Still running: a zero wait reports a time-out, not a result.
  EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  release = true;
  EXPECT_NE(f.get(), std::this_thread::get_id());
}

TEST(AsyncThread, ExceptionIsStoredInTheFuture) {
  // Only the type is checked: the exception object may be freed by the
  // winding-down thread through reference counting inside the uninstrumented
  // C++ runtime, which ThreadSanitizer would report as a race on its fields.
  auto f = async_thread([]() -> int { throw std::runtime_error("resolver failed"); });
  EXPECT_THROW(f.get(), std::runtime_error);
}

// The first CPU this process may run on, or -1.
int FirstAllowedCpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return -1;
  for (int cpu = 0; cpu < 64; ++cpu) {
    if (CPU_ISSET(cpu, &set)) return cpu;
  }
  return -1;
}

TEST(AsyncThread, AffinityThunkPinsTheThreadBeforeTheBody) {
  const int cpu = FirstAllowedCpu();
  if (cpu < 0) GTEST_SKIP() << "no usable CPU below 64";
  auto f = async_thread(detail::ThreadAffinityThunk{}, std::uint64_t{1} << cpu,
                        [](int tag) {
                          cpu_set_t set;
                          CPU_ZERO(&set);
                          pthread_getaffinity_np(pthread_self(), sizeof set, &set);
                          return std::pair<int, int>(CPU_COUNT(&set), tag);
                        },
                        5);
  auto [count, tag] = f.get();
  EXPECT_EQ(count, 1);
  EXPECT_EQ(tag, 5);
}

}  // namespace
}  // namespace quendalith::qsl
