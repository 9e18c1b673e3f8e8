// A host that loses schema objects must get LeakSanitizer's report of each,
// even when it loses one alone: the pool keeps blocks for the thread's next
// allocations, and nothing it keeps may count as a reference to a block the
// host lost, nor may an address a cache let go of (the block the system
// hands out there next may be the one lost). A program of its own, as a
// leak check looks at the whole process.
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
#include "foundations/producer_ring_queue.h"
#include "foundations/slab_cache.h"
#include "foundations/thread_caching_pool.h"
#include "quendalith/c_schema.h"
#include "quendalith/c_worker.h"

#ifdef QW_ADDRESS_SANITIZER
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using namespace worker::c;  // NOLINT: the exported API, as a host calls it

// Helpers of the checks, which need LeakSanitizer.
#ifdef QW_ADDRESS_SANITIZER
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

// Overwrites the stack the objects were made on, and the registers a call
// may leave as they were, so no copy of their address is left where the
// check looks (the check's own frames save registers on the stack).
// Uninstrumented, so the array lies on the thread's stack, not on
// AddressSanitizer's fake stack of returned frames.
__attribute__((noinline, no_sanitize_address)) void ScrubStack() {
  volatile unsigned char bytes[64 * 1024];
  for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] = 0;
#if defined(__x86_64__)
  asm volatile(
      "xor %%eax, %%eax\n xor %%ecx, %%ecx\n xor %%edx, %%edx\n xor %%esi, %%esi\n"
      "xor %%edi, %%edi\n xor %%r8d, %%r8d\n xor %%r9d, %%r9d\n xor %%r10d, %%r10d\n"
      "xor %%r11d, %%r11d\n"
      :
      :
      : "rax", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11");
  // Vector registers too: a struct of pointers is often copied through
  // them (a new object's root address).
  if (__builtin_cpu_supports("avx")) {
    asm volatile("vzeroall" ::: "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7",
                 "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
  } else {
    asm volatile(
        "pxor %%xmm0, %%xmm0\n pxor %%xmm1, %%xmm1\n pxor %%xmm2, %%xmm2\n"
        "pxor %%xmm3, %%xmm3\n pxor %%xmm4, %%xmm4\n pxor %%xmm5, %%xmm5\n"
        "pxor %%xmm6, %%xmm6\n pxor %%xmm7, %%xmm7\n pxor %%xmm8, %%xmm8\n"
        "pxor %%xmm9, %%xmm9\n pxor %%xmm10, %%xmm10\n pxor %%xmm11, %%xmm11\n"
        "pxor %%xmm12, %%xmm12\n pxor %%xmm13, %%xmm13\n pxor %%xmm14, %%xmm14\n"
        "pxor %%xmm15, %%xmm15\n" ::: "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6",
        "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
  }
#endif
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
#endif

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

// Runs this program afresh as a child with `variable` set to `task`, its
// one test `filter` (so that nothing earlier tests left behind plays a
// part), and returns what LeakSanitizer reported lost in it ({-1, -1} if
// the child failed); `exit_code` is the child's. Freed memory is reused at
// once in the child, as a program's own malloc does.
Report RunChild(const char* variable, const std::string& task, const char* filter,
                int* exit_code) {
  *exit_code = -1;
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return {-1, -1};
  const pid_t child = fork();
  if (child == 0) {
    dup2(pipe_ends[1], STDERR_FILENO);
    close(pipe_ends[0]);
    setenv(variable, task.c_str(), 1);
    const char* given = std::getenv("ASAN_OPTIONS");
    std::string options = given == nullptr ? "" : given;
    options += options.empty() ? "quarantine_size_mb=0" : ":quarantine_size_mb=0";
    setenv("ASAN_OPTIONS", options.c_str(), 1);
    // The child runs its one test whatever shard or output this run has.
    unsetenv("GTEST_SHARD_INDEX");
    unsetenv("GTEST_TOTAL_SHARDS");
    unsetenv("GTEST_OUTPUT");
    const std::string filter_flag = std::string("--gtest_filter=") + filter;
    execl("/proc/self/exe", "leak_report_child", filter_flag.c_str(), static_cast<char*>(nullptr));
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
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return {-1, -1};
  *exit_code = WEXITSTATUS(status);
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

// What LeakSanitizer reports lost after a child process made `lost`
// component data and lost them, with the default allocator or a host's,
// as its first objects or amid others made and destroyed.
Report Reported(int lost, bool host_allocator, bool amid_work) {
  const std::string task = std::to_string(lost) + " " + std::to_string(host_allocator ? 1 : 0) +
                           " " + std::to_string(amid_work ? 1 : 0);
  int exit_code = 0;
  const Report report =
      RunChild(kChildVariable, task, "LeakReport.ChildLosesObjects", &exit_code);
  return exit_code == 0 ? report : Report{-1, -1};
}

// Ways a cache lets go of a block whose address the host's next block of
// the same size gets.
enum class LetGo {
  kSlabReleased,       // kept by the slab cache, then released with the rest
  kSlabsTaken,         // two kept, then both taken back and freed
  kLargeSlabReleased,  // a large one, released with every thread's
  kLargeSlabTaken,     // a large one, taken back and freed
  kMeasuredRoot,       // a root measured for writing, then destroyed
  kQueueDestroyed,     // a queue this thread pushed to, then destroyed
};

constexpr char kLetGoChildVariable[] = "QW_LET_GO_CHILD";
// The child's exit code when the host's block did not get the address
// let go of (malloc handed out another).
constexpr int kAddressNotReused = 4;
constexpr std::size_t kSmallSlab = 96 * 1024;
constexpr std::size_t kLargeSlab = 2 * 1024 * 1024;

// Stands for the system allocator, which hands the block freed last to its
// next caller of the same size: the slabs' release puts a block here, and
// the host's next block is taken from here. Inverted, as `hidden`.
std::uintptr_t system_stock = 0;

void ReturnToSystem(void* block, std::size_t /*size*/, void* /*state*/) {
  system_stock = ~reinterpret_cast<std::uintptr_t>(block);
}

// A host allocator whose slabs go to the stock (handles, smaller, to free).
constexpr std::size_t kSmallestSlab = 256;
void StockDeallocate(void* block, std::size_t size, void* state) {
  if (size < kSmallestSlab) return std::free(block);
  if (system_stock != 0) std::free(reinterpret_cast<void*>(~system_stock));
  ReturnToSystem(block, size, state);
}

// Has a cache hold blocks and let go of them; returns the address the
// host gets next, inverted.
__attribute__((noinline)) std::uintptr_t LetGoOfABlock(LetGo how) {
  namespace slab_cache = quendalith::slab_cache;
  switch (how) {
    case LetGo::kSlabReleased:
      if (!slab_cache::Keep(std::malloc(kSmallSlab), kSmallSlab, &ReturnToSystem)) return 0;
      slab_cache::ReleaseAll();
      return system_stock;
    case LetGo::kSlabsTaken:
      if (!slab_cache::Keep(std::malloc(kSmallSlab), kSmallSlab, &ReturnToSystem) ||
          !slab_cache::Keep(std::malloc(kSmallSlab), kSmallSlab, &ReturnToSystem)) {
        return 0;
      }
      // The newest first: the slots move up, then empty.
      ReturnToSystem(slab_cache::Take(kSmallSlab), kSmallSlab, nullptr);
      std::free(reinterpret_cast<void*>(~system_stock));
      ReturnToSystem(slab_cache::Take(kSmallSlab), kSmallSlab, nullptr);
      return system_stock;
    case LetGo::kLargeSlabReleased:
    case LetGo::kLargeSlabTaken:
      slab_cache::Made(kLargeSlab);
      if (!slab_cache::Keep(std::malloc(kLargeSlab), kLargeSlab, &ReturnToSystem)) return 0;
      if (how == LetGo::kLargeSlabReleased) {
        slab_cache::ReleaseAllLarge();
      } else {
        ReturnToSystem(slab_cache::Take(kLargeSlab), kLargeSlab, nullptr);
      }
      return system_stock;
    case LetGo::kMeasuredRoot: {
      // Measured as before a write, then destroyed: its slab goes to the
      // stock. The address is the measured object's, inside the slab.
      Worker_Alpha_SetAllocator(&HostAllocate, &StockDeallocate, nullptr);
      Schema_ComponentData* data = Schema_CreateComponentData();
      Schema_Object* fields = Schema_GetComponentDataFields(data);
      Schema_AddInt64(fields, 1, 1);
      static_cast<void>(Schema_GetWriteBufferLength(fields));
      const std::uintptr_t address = ~reinterpret_cast<std::uintptr_t>(fields);
      Schema_DestroyComponentData(data);
      return address;
    }
    case LetGo::kQueueDestroyed: {
      // The thread's ring is freed last, after its segment.
      Worker_Alpha_SetAllocator(&HostAllocate, &StockDeallocate, nullptr);
      {
        quendalith::concurrency::producer_ring_queue<int> queue(16);
        if (!queue.push(1)) return 0;
      }
      return system_stock;
    }
  }
  return 0;
}

// The host's next block, lost (hidden in hidden[0]): false when it did not
// get the address let go of.
__attribute__((noinline)) bool HostLosesTheNextBlock(LetGo how, std::uintptr_t address) {
  hidden[0] = system_stock;
  system_stock = 0;
  if (how == LetGo::kMeasuredRoot) {
    return ~address - ~hidden[0] < kSmallestSlab;  // inside the slab's head
  }
  return address != 0 && hidden[0] == address;
}

// The child's part of NoAddressACacheLetGoOfHidesALostBlock.
TEST(LeakReport, ChildLosesABlockAtAnAddressLetGoOf) {
  const char* task = std::getenv(kLetGoChildVariable);
  if (task == nullptr) GTEST_SKIP() << "run by NoAddressACacheLetGoOfHidesALostBlock";
  const auto how = static_cast<LetGo>(std::atoi(task));
  const std::uintptr_t address = LetGoOfABlock(how);
  const bool reused = HostLosesTheNextBlock(how, address);
  ScrubStack();
  __lsan_do_recoverable_leak_check();
  _exit(reused ? 0 : kAddressNotReused);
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

// A cache that let go of a block keeps no copy of its address (a slot it
// vacated, a note of a measure): the host's next block of that size, at
// the same address, would look reachable through it if the host lost it.
TEST(LeakReport, NoAddressACacheLetGoOfHidesALostBlock) {
#ifndef QW_ADDRESS_SANITIZER
  GTEST_SKIP() << "needs LeakSanitizer";
#else
  if (!LeakCheckOn()) GTEST_SKIP() << "leak detection is off";
  const struct {
    LetGo how;
    const char* name;
  } kCases[] = {
      {LetGo::kSlabReleased, "slab released"},
      {LetGo::kSlabsTaken, "slabs taken"},
      {LetGo::kLargeSlabReleased, "large slab released"},
      {LetGo::kLargeSlabTaken, "large slab taken"},
      {LetGo::kMeasuredRoot, "measured root destroyed"},
      {LetGo::kQueueDestroyed, "queue destroyed"},
  };
  for (const auto& c : kCases) {
    int exit_code = 0;
    const Report report =
        RunChild(kLetGoChildVariable, std::to_string(static_cast<int>(c.how)),
                 "LeakReport.ChildLosesABlockAtAnAddressLetGoOf", &exit_code);
    if (exit_code == kAddressNotReused) {
      ADD_FAILURE() << c.name << ": malloc did not hand out the freed slab again";
      continue;
    }
    EXPECT_EQ(exit_code, 0) << c.name;
    EXPECT_EQ(report.direct, 1) << c.name;
    EXPECT_EQ(report.all, 1) << c.name;
  }
#endif
}

}  // namespace
