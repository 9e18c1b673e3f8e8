// What schema roots of some MiB cost the process in page faults and memory
// mappings when many threads make, copy and destroy them with no
// connection alive: payloads of every length, so no two slabs have the
// same size. A thread that maps a fresh block for each slab and unmaps it
// with its root faults in every page it writes (some 600 faults and a
// dozen mapping calls per root); one that reuses the blocks its last roots
// freed, resized to the next, takes a few.
//
// Counted, not timed: minor page faults of the whole process (getrusage)
// and the library's own calls that map, resize or unmap memory. Built
// without sanitizers only: their allocators, not the library's, serve the
// memory.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <barrier>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#include "foundations/mapped_blocks.h"
#include "quendalith/c_schema.h"

namespace {

using namespace worker::c;  // NOLINT: the C API under test

constexpr int kThreads = 8;
constexpr int kWarmUpRoots = 10;   // per thread
constexpr int kCountedRoots = 40;  // per thread
constexpr std::uint32_t kLargestMiB = 16;

// Per root, after the warm-up. Reuse needs a few (a block that grows
// faults its new pages in); the bounds leave room for a loaded machine.
constexpr double kMaxFaultsPerRoot = 150;
constexpr double kMaxMappingCallsPerRoot = 4;

long MinorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// A root of `bytes` in one buffer (a byte written in each 4 KiB page) and
// `records` small objects (slabs doubling up to some MiB), and its copy.
Schema_GenericData* MakeAndCopy(std::uint32_t bytes, int records) {
  Schema_GenericData* data = Schema_CreateGenericData();
  Schema_Object* object = Schema_GetGenericDataObject(data);
  for (int i = 0; i < records; ++i) {
    Schema_Object* record = Schema_AddObject(object, 1);
    Schema_AddInt64(record, 1, i);
    Schema_AddInt64(record, 2, -i);
  }
  std::uint8_t* buffer = Schema_AllocateBuffer(object, bytes);
  for (std::uint32_t at = 0; at < bytes; at += 4096) buffer[at] = static_cast<std::uint8_t>(at >> 12);
  Schema_AddBytes(object, 9, buffer, bytes);
  Schema_GenericData* copy = Schema_CopyGenericData(data);
  Schema_DestroyGenericData(data);
  return copy;
}

TEST(LargeRootFaults, ThreadsReuseTheBlocksOfTheirLastRoots) {
  ASSERT_TRUE(quendalith::mapped_blocks::Enabled()) << "large blocks are not mapped here";
  long faults_at_start = 0;
  std::size_t calls_at_start = 0;
  // The last thread to reach the barrier reads the counters, warm-up done.
  std::barrier warmed_up(kThreads, [&]() noexcept {
    faults_at_start = MinorFaults();
    calls_at_start = quendalith::mapped_blocks::MapAndUnmapCalls();
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &warmed_up] {
      // Each thread holds its last few copies, destroying the oldest.
      std::vector<Schema_GenericData*> held(3, nullptr);
      for (int n = 0; n < kWarmUpRoots + kCountedRoots; ++n) {
        if (n == kWarmUpRoots) warmed_up.arrive_and_wait();
        const int i = n * kThreads + t;
        // 1 to 16 MiB less a varying tail of up to 512 KiB.
        const std::uint32_t mib = 1 + static_cast<std::uint32_t>(i * 13 + t) % kLargestMiB;
        const std::uint32_t bytes = (mib << 20) - static_cast<std::uint32_t>((i * 40503) % (512 * 1024));
        Schema_GenericData*& slot = held[static_cast<std::size_t>(n) % held.size()];
        if (slot != nullptr) Schema_DestroyGenericData(slot);
        slot = MakeAndCopy(bytes, (i * 2731) % 20000);
      }
      for (Schema_GenericData* data : held) Schema_DestroyGenericData(data);
    });
  }
  for (std::thread& thread : threads) thread.join();
  // The last copies' destruction is counted too: it may only keep or unmap.
  const double roots = kThreads * kCountedRoots;
  const double faults = static_cast<double>(MinorFaults() - faults_at_start) / roots;
  const double calls =
      static_cast<double>(quendalith::mapped_blocks::MapAndUnmapCalls() - calls_at_start) / roots;
  std::printf("per root: %.1f minor faults, %.2f mapping calls\n", faults, calls);
  EXPECT_LE(faults, kMaxFaultsPerRoot);
  EXPECT_LE(calls, kMaxMappingCallsPerRoot);
}

}  // namespace
