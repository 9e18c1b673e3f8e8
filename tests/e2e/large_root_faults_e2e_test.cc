// What schema roots of some MiB cost the process in page faults and memory
// mappings when many threads make, copy and destroy them with no
// connection alive: payloads of every length, so no two slabs have the
// same size. A thread that maps a fresh block for each slab and unmaps it
// with its root faults in every page it writes (some 600 faults and a
// dozen mapping calls per root); one that reuses the blocks its last roots
// freed, resized to the next, takes a few. What the threads kept goes back
// when they end. And one thread reading one reply after another, each the
// only root alive.
//
// Counted, not timed: minor page faults of the whole process (getrusage),
// the library's own calls that map, resize or unmap memory, and the
// resident size (/proc/self/statm). Built
// without sanitizers only: their allocators, not the library's, serve the
// memory.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <barrier>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "foundations/mapped_blocks.h"
#include "quendalith/c_schema.h"
#include "schema_object/testing/large_roots.h"

namespace {

using namespace worker::c;  // NOLINT: the C API under test
using quendalith::testing_support::LargeRootBytes;
using quendalith::testing_support::LargeRootRecords;
using quendalith::testing_support::MakeAndCopyLargeRoot;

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

// The process's resident size in bytes.
long ResidentBytes() {
  long pages = 0;
  long resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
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
        Schema_GenericData*& slot = held[static_cast<std::size_t>(n) % held.size()];
        if (slot != nullptr) Schema_DestroyGenericData(slot);
        slot = MakeAndCopyLargeRoot(LargeRootBytes(i, t, kLargestMiB), LargeRootRecords(i));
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

// 8 threads make, copy and destroy 1,504 roots of 1-32 MiB, each holding
// its last three copies, and end: what each kept for its next roots (up to
// 128 MiB) goes back as it ends, so the process is left near the resident
// size it started at, with what glibc's arenas hold of the small blocks.
TEST(LargeRootFaults, ThreadsThatEndLeaveTheResidentSizeWhereItWas) {
  ASSERT_TRUE(quendalith::mapped_blocks::Enabled()) << "large blocks are not mapped here";
  constexpr int kRootsPerThread = 188;
  constexpr std::uint32_t kLargestRootMiB = 32;
  // A thread's kept blocks left behind would be some 100 MiB or more.
  constexpr long kMaxGrowth = 32L << 20;
  const long resident_at_start = ResidentBytes();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      std::vector<Schema_GenericData*> held(3, nullptr);
      for (int n = 0; n < kRootsPerThread; ++n) {
        const int i = n * kThreads + t;
        Schema_GenericData*& slot = held[static_cast<std::size_t>(n) % held.size()];
        if (slot != nullptr) Schema_DestroyGenericData(slot);
        slot = MakeAndCopyLargeRoot(LargeRootBytes(i, t, kLargestRootMiB), LargeRootRecords(i));
      }
      for (Schema_GenericData* data : held) Schema_DestroyGenericData(data);
    });
  }
  for (std::thread& thread : threads) thread.join();
  const long growth = ResidentBytes() - resident_at_start;
  std::printf("resident size after the threads ended: %+.1f MiB\n",
              static_cast<double>(growth) / (1 << 20));
  EXPECT_LE(growth, kMaxGrowth);
}

// A program with no connection that reads one reply of some 10^4 entries
// after another, no other root alive: each reply's end is the last root's,
// which gave every large slab back, so the next reply faulted all its
// pages in again (some 600 faults and a mapping per reply, ten times the
// time per entry). The thread keeps a few MiB of them for its next root.
TEST(LargeRootFaults, OneReplyAtATimeWithNoOtherRootReusesTheLastOnesSlabs) {
  ASSERT_TRUE(quendalith::mapped_blocks::Enabled()) << "large blocks are not mapped here";
  constexpr int kEntries = 10000;
  constexpr int kWarmUp = 5;
  constexpr int kCounted = 50;
  const auto reply = [] {
    Schema_DestroyGenericData(MakeAndCopyLargeRoot(kEntries * 16, kEntries));
  };
  for (int i = 0; i < kWarmUp; ++i) reply();
  const long faults_at_start = MinorFaults();
  const std::size_t calls_at_start = quendalith::mapped_blocks::MapAndUnmapCalls();
  for (int i = 0; i < kCounted; ++i) reply();
  const double faults = static_cast<double>(MinorFaults() - faults_at_start) / kCounted;
  const double calls =
      static_cast<double>(quendalith::mapped_blocks::MapAndUnmapCalls() - calls_at_start) / kCounted;
  std::printf("per reply: %.1f minor faults, %.2f mapping calls\n", faults, calls);
  EXPECT_LE(faults, 30);
  EXPECT_LE(calls, 0.5);
}

}  // namespace
