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

#ifdef QW_ADDRESS_SANITIZER
struct Report {
  int direct;  // objects reported as directly lost
  int all;     // allocations lost in all, the indirect ones too
};

// What LeakSanitizer reports lost after a child process made `lost`
// component data and lost them ({-1, -1} if the child failed), with the
// default allocator or a host's, as its first objects or amid others made
// and destroyed.
Report Reported(int lost, bool host_allocator, bool amid_work) {
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return {-1, -1};
  const pid_t child = fork();
  if (child == 0) {
    dup2(pipe_ends[1], STDERR_FILENO);
    close(pipe_ends[0]);
    if (host_allocator) Worker_Alpha_SetAllocator(&HostAllocate, &HostDeallocate, nullptr);
    if (amid_work) EarlierWork();
    MakeAndHide(lost);
    if (amid_work) EarlierWork();
    ScrubStack();
    __lsan_do_recoverable_leak_check();
    _exit(0);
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
