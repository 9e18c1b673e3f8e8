// What a process keeps of the memory its schema roots took once their work
// is done: threads that made, copied and destroyed roots whose slabs are
// 1-32 MiB, then ended. glibc lifts its mmap threshold to the size of each
// mapped block it frees, so such slabs taken from malloc sent later ones
// into its arenas, which hand back little: the process kept 100 MiB and
// more (baseline: some MiB). Its own program, so the resident size is this
// suite's alone; under a sanitizer, whose allocator keeps freed memory on
// its own terms, only what the library maps is checked.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#include "foundations/address_sanitizer.h"
#include "foundations/mapped_blocks.h"
#include "quendalith/c_schema.h"
#include "schema_object/testing/large_roots.h"

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QW_TEST_THREAD_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) && !defined(QW_TEST_THREAD_SANITIZER)
#define QW_TEST_THREAD_SANITIZER 1
#endif

namespace {

using namespace worker::c;  // NOLINT: the exported API, as a host calls it
using quendalith::testing_support::LargeRootBytes;
using quendalith::testing_support::LargeRootRecords;
using quendalith::testing_support::MakeAndCopyLargeRoot;

constexpr std::int64_t kMiB = std::int64_t{1} << 20;
// Whether some root's slabs were mapped while it lived.
std::atomic<bool> saw_mapped{false};

#if defined(QW_ADDRESS_SANITIZER) || defined(QW_TEST_THREAD_SANITIZER)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

std::int64_t ResidentBytes() {
  long pages = 0;
  long resident = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return static_cast<std::int64_t>(resident) * sysconf(_SC_PAGESIZE);
}

TEST(LargeBlockRss, ProcessGivesBackWhatManyThreadsOfLargeRootsTook) {
  constexpr int kThreads = 8;
  // Under a sanitizer, fewer and smaller roots: only the mapping is checked.
  constexpr int kRoots = kSanitized ? 160 : 1500;
  constexpr std::uint32_t kLargestMiB = kSanitized ? 8 : 32;
  const std::int64_t start = ResidentBytes();

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Each thread holds its last few copies, destroying the oldest.
      std::vector<Schema_GenericData*> held(3, nullptr);
      for (int i = t; i < kRoots; i += kThreads) {
        // 1 to 32 MiB (to 8 under a sanitizer).
        const std::uint32_t bytes = LargeRootBytes(i, t, kLargestMiB);
        Schema_GenericData*& slot = held[static_cast<std::size_t>(i / kThreads) % held.size()];
        if (slot != nullptr) Schema_DestroyGenericData(slot);
        slot = MakeAndCopyLargeRoot(bytes, LargeRootRecords(i));
        // The copy's slabs are mapped while it lives.
        if (quendalith::mapped_blocks::LiveBlocks() != 0) saw_mapped.store(true);
      }
      for (Schema_GenericData* data : held) {
        if (data != nullptr) Schema_DestroyGenericData(data);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  // Large blocks are mapped wherever no leak checker looks (it would not
  // look into them); every root and thread is gone, and nothing mapped
  // stays.
  EXPECT_EQ(quendalith::mapped_blocks::Enabled(), !quendalith::LeakCheckerPresent());
  EXPECT_EQ(saw_mapped.load(), quendalith::mapped_blocks::Enabled());
  EXPECT_EQ(quendalith::mapped_blocks::LiveBytes(), 0u);
  if (kSanitized) return;
  const std::int64_t end = ResidentBytes();
  EXPECT_LE(end - start, 32 * kMiB) << "resident at start " << start / kMiB << " MiB, at end "
                                    << end / kMiB << " MiB";
}

}  // namespace
