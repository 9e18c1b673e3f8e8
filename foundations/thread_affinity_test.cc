/*
 * Runs callables through ThreadAffinityThunk and compares the CPUs seen inside them with lists
 * built from the machine's own affinity, so the cases fit whatever CPUs are usable. A second test
 * covers argument and result passing.
 */
#include "foundations/thread_affinity.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace quendalith::detail {
namespace {

std::vector<int> AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

std::vector<int> CpusOfThisThread() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // A failed call leaves the cleared set, hence an empty list, which matches no case's expected
  // CPUs.
  pthread_getaffinity_np(pthread_self(), sizeof set, &set);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

// Each case runs on a fresh thread so the test's own thread keeps its
// affinity.
TEST(ThreadAffinity, MaskSelectsCpusOrLeavesAffinityAlone) {
  const std::vector<int> allowed = AllowedCpus();
  ASSERT_FALSE(allowed.empty());
  std::vector<int> low;  // usable CPUs a 64-bit mask can name
  for (int cpu : allowed) {
    if (cpu < 64) low.push_back(cpu);
  }
  if (low.empty()) GTEST_SKIP() << "no usable CPU below 64";

  struct Case {
    const char* name;
    std::uint64_t mask;
    std::vector<int> expected;
  };
  std::vector<Case> cases;
  cases.push_back({"zero leaves it unchanged", 0, allowed});
  cases.push_back({"one cpu", std::uint64_t{1} << low[0], {low[0]}});
  if (low.size() >= 2) {
    // Expected lists must ascend, as the scan yields them: usable CPUs 0 to 3 give mask 9 and {0,
    // 3}.
    cases.push_back({"two cpus", (std::uint64_t{1} << low[0]) | (std::uint64_t{1} << low.back()),
                     {low[0], low.back()}});
  }
  bool cpu63_allowed = false;
  for (int cpu : allowed) cpu63_allowed |= cpu == 63;
  // Where CPU 63 is not usable, this mask names no usable CPU and the affinity should stay as it
  // was.
  cases.push_back({"bit 63", std::uint64_t{1} << 63,
                   cpu63_allowed ? std::vector<int>{63} : allowed});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> seen;
    // The new thread inherits this thread's affinity, so it starts from `allowed`; the join
    // finishes the write to `seen` before the comparison.
    std::thread([&] {
      ThreadAffinityThunk{}(c.mask, [&seen] { seen = CpusOfThisThread(); });
    }).join();
    EXPECT_EQ(seen, c.expected);
  }
}

TEST(ThreadAffinity, ThunkPassesArgumentsAndResult) {
  // Mask 0, since this call runs on the test's own thread.
  const int result = ThreadAffinityThunk{}(0, [](int a, int b) { return a * b; }, 6, 7);
  EXPECT_EQ(result, 42);
}

}  // namespace
}  // namespace quendalith::detail
