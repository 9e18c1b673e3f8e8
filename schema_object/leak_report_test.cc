// A host that loses schema objects must get LeakSanitizer's report of each,
// even when it loses one alone: the pool keeps blocks for the thread's next
// allocations, and nothing it keeps may count as a reference to a block the
// host lost. A program of its own, as a leak check looks at the whole
// process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "foundations/address_sanitizer.h"
#include "foundations/thread_caching_pool.h"
#include "quendalith/c_schema.h"
#include "quendalith/c_worker.h"

#ifdef QW_ADDRESS_SANITIZER
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using namespace worker::c;  // NOLINT: the exported API, as a host calls it

// The objects, inverted: a word the leak check does not take for a
// reference to them.
std::uintptr_t hidden[3];

__attribute__((noinline)) void MakeAndHide(int count) {
  for (int i = 0; i < count; ++i) {
    Schema_ComponentData* data = Schema_CreateComponentData();
    Schema_AddInt64(Schema_GetComponentDataFields(data), 1, i);
    hidden[i] = ~reinterpret_cast<std::uintptr_t>(data);
  }
}

// Overwrites the stack the objects were made on, so no copy of their
// address is left where the check looks.
__attribute__((noinline)) void ScrubStack() {
  volatile unsigned char bytes[64 * 1024];
  for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] = 0;
}

// A block freed to the pool after its user wrote the address of another
// block into it, which the host then loses (hidden in hidden[0]).
__attribute__((noinline)) void LoseABlockWhoseAddressAKeptBlockHolds() {
  namespace pool = quendalith::thread_caching_pool;
  void* holder = pool::Allocate(64);
  void* lost = pool::Allocate(64);
  static_cast<void**>(holder)[3] = lost;
  hidden[0] = ~reinterpret_cast<std::uintptr_t>(lost);
  pool::Deallocate(holder, 64);  // kept for the thread's next block
#ifdef QW_ADDRESS_SANITIZER
  // As a library built without AddressSanitizer leaves it, in a host that
  // runs LeakSanitizer: the check skips poisoned words.
  ASAN_UNPOISON_MEMORY_REGION(holder, 64);
#endif
}

// Two blocks handed out one after the other from the thread's list; the
// host keeps the first, whose bytes it has not written yet, and loses the
// second (hidden in hidden[1]).
void* kept_block = nullptr;
__attribute__((noinline)) void LoseTheBlockHandedOutAfterAKeptOne() {
  namespace pool = quendalith::thread_caching_pool;
  void* first = pool::Allocate(96);
  void* second = pool::Allocate(96);
  pool::Deallocate(second, 96);
  pool::Deallocate(first, 96);  // the list: first, then second
  kept_block = pool::Allocate(96);
  hidden[1] = ~reinterpret_cast<std::uintptr_t>(pool::Allocate(96));
}

bool LeakCheckOn() {
  const char* options = std::getenv("ASAN_OPTIONS");
  return options == nullptr || std::strstr(options, "detect_leaks=0") == nullptr;
}

void* HostAllocate(std::size_t size, void* /*state*/) { return std::malloc(size); }
void HostDeallocate(void* block, std::size_t /*size*/, void* /*state*/) { std::free(block); }

// Objects made and destroyed, so that the pool keeps blocks that held
// their data.
void EarlierWork() {
  for (int round = 0; round < 3; ++round) {
    Schema_ComponentData* made[40];
    for (Schema_ComponentData*& data : made) {
      data = Schema_CreateComponentData();
      Schema_AddInt64(Schema_GetComponentDataFields(data), 1, round);
    }
    for (Schema_ComponentData* data : made) Schema_DestroyComponentData(data);
  }
}

// What a block kept by the pool held for its last user is no reference.
TEST(LeakReport, ABlockThePoolKeepsHidesNoLostBlock) {
#ifndef QW_ADDRESS_SANITIZER
  GTEST_SKIP() << "needs LeakSanitizer";
#else
  if (!LeakCheckOn()) GTEST_SKIP() << "leak detection is off";
  LoseABlockWhoseAddressAKeptBlockHolds();
  ScrubStack();
  EXPECT_NE(__lsan_do_recoverable_leak_check(), 0);
  quendalith::thread_caching_pool::Deallocate(reinterpret_cast<void*>(~hidden[0]), 64);
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

#ifdef QW_ADDRESS_SANITIZER
struct Report {
  int direct;  // objects reported as directly lost
  int all;     // allocations lost in all, the indirect ones too
};

// A block handed out holds nothing of the list it came from.
TEST(LeakReport, ABlockHandedOutHidesNoLostBlock) {
#ifndef QW_ADDRESS_SANITIZER
  GTEST_SKIP() << "needs LeakSanitizer";
#else
  if (!LeakCheckOn()) GTEST_SKIP() << "leak detection is off";
  LoseTheBlockHandedOutAfterAKeptOne();
  ScrubStack();
  EXPECT_NE(__lsan_do_recoverable_leak_check(), 0);
  quendalith::thread_caching_pool::Deallocate(reinterpret_cast<void*>(~hidden[1]), 96);
  quendalith::thread_caching_pool::Deallocate(kept_block, 96);
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

// The child's part (a fresh run of this program, see Reported): makes the
// objects and loses them, then has LeakSanitizer report on stderr.
constexpr char kChildVariable[] = "QW_LEAK_REPORT_CHILD";

TEST(LeakReport, ChildLosesObjects) {
  const char* task = std::getenv(kChildVariable);
  if (task == nullptr) GTEST_SKIP() << "run by ReportsEveryLostObjectAsWithAHostAllocator";
  int lost = 0;
  int host_allocator = 0;
  int amid_work = 0;
  if (std::sscanf(task, "%d %d %d", &lost, &host_allocator, &amid_work) != 3) _exit(2);
  if (host_allocator != 0) Worker_Alpha_SetAllocator(&HostAllocate, &HostDeallocate, nullptr);
  if (amid_work != 0) EarlierWork();
  MakeAndHide(lost);
  if (amid_work != 0) EarlierWork();
  ScrubStack();
  __lsan_do_recoverable_leak_check();
  _exit(0);
}

// What LeakSanitizer reports lost after a child process made `lost`
// component data and lost them ({-1, -1} if the child failed), with the
// default allocator or a host's, as its first objects or amid others made
// and destroyed. The child is this program run afresh, so that nothing
// earlier tests left behind plays a part.
Report Reported(int lost, bool host_allocator, bool amid_work) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return {-1, -1};
  const std::string task = std::to_string(lost) + " " + std::to_string(host_allocator ? 1 : 0) +
                           " " + std::to_string(amid_work ? 1 : 0);
  const pid_t child = fork();
  if (child == 0) {
    dup2(pipe_ends[1], STDERR_FILENO);
    close(pipe_ends[0]);
    setenv(kChildVariable, task.c_str(), 1);
    // The child runs its one test whatever shard or output this run has.
    unsetenv("GTEST_SHARD_INDEX");
    unsetenv("GTEST_TOTAL_SHARDS");
    unsetenv("GTEST_OUTPUT");
    execl("/proc/self/exe", "leak_report_child", "--gtest_filter=LeakReport.ChildLosesObjects",
          static_cast<char*>(nullptr));
    _exit(3);
  }
  close(pipe_ends[1]);
  std::string text;
  char buffer[4096];
  ssize_t got;
  while ((got = read(pipe_ends[0], buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
  close(pipe_ends[0]);
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return {-1, -1};
  }
  Report report{0, 0};
  // "Direct leak of <bytes> byte(s) in <n> object(s) allocated from:"
  constexpr std::string_view kDirect = "Direct leak of ";
  constexpr std::string_view kIn = " in ";
  for (std::size_t at = text.find(kDirect); at != std::string::npos;
       at = text.find(kDirect, at + 1)) {
    const std::size_t in = text.find(kIn, at);
    if (in != std::string::npos) report.direct += std::atoi(text.c_str() + in + kIn.size());
  }
  // "SUMMARY: AddressSanitizer: <bytes> byte(s) leaked in <n> allocation(s)."
  constexpr std::string_view kLeakedIn = " leaked in ";
  const std::size_t at = text.find(kLeakedIn);
  if (at != std::string::npos) report.all = std::atoi(text.c_str() + at + kLeakedIn.size());
  return report;
}
#endif

TEST(LeakReport, EveryLostComponentDataIsReported) {
#ifndef QW_ADDRESS_SANITIZER
  GTEST_SKIP() << "needs LeakSanitizer";
#else
  if (!LeakCheckOn()) GTEST_SKIP() << "leak detection is off";
  for (int lost = 1; lost <= 3; ++lost) {
    MakeAndHide(lost);
    ScrubStack();
    EXPECT_NE(__lsan_do_recoverable_leak_check(), 0) << lost << " lost";
    for (int i = 0; i < lost; ++i) {
      Schema_DestroyComponentData(reinterpret_cast<Schema_ComponentData*>(~hidden[i]));
    }
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << lost << " destroyed";
  }
#endif
}

// The report names every lost object as a leak of its own, as it does when
// the host's own allocator serves the library.
TEST(LeakReport, ReportsEveryLostObjectAsWithAHostAllocator) {
#ifndef QW_ADDRESS_SANITIZER
  GTEST_SKIP() << "needs LeakSanitizer";
#else
  if (!LeakCheckOn()) GTEST_SKIP() << "leak detection is off";
  ASSERT_EQ(Reported(1, /*host_allocator=*/true, /*amid_work=*/false).direct, 1);
  for (bool amid_work : {false, true}) {
    for (int lost = 1; lost <= 3; ++lost) {
      const Report report = Reported(lost, /*host_allocator=*/false, amid_work);
      EXPECT_EQ(report.direct, lost) << lost << " lost, amid work: " << amid_work;
      EXPECT_GE(report.all, lost) << lost << " lost, amid work: " << amid_work;
    }
  }
#endif
}

}  // namespace
