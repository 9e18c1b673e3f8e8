// The default allocator and the process's malloc: the library never
// replaces malloc, and once warm, memory that one thread allocates and
// another frees circulates without reaching malloc at all. A host
// allocator still sees every call. Its own program: it counts every
// malloc of the process through the sanitizers' hooks.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "foundations/allocator.h"
#include "foundations/testing/counting_allocator.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QW_TEST_MALLOC_HOOKS 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QW_TEST_MALLOC_HOOKS 1
#endif
#ifdef QW_TEST_MALLOC_HOOKS
// From the sanitizer runtimes (GCC ships no header declaring it).
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void*, std::size_t),
    void (*free_hook)(const volatile void*));
#endif

namespace quendalith {
namespace {

#ifdef QW_TEST_MALLOC_HOOKS
std::atomic<std::int64_t> mallocs{0};

void CountMalloc(const volatile void*, std::size_t) { mallocs.fetch_add(1); }
void IgnoreFree(const volatile void*) {}
bool InstallHooks() {
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(&CountMalloc, &IgnoreFree) != 0;
  return installed;
}
#endif

// A multiple of the pool's list length for each size below, so the lists
// each side holds look the same after every round.
constexpr int kPerRound = 192;

// One thread allocates `count` blocks of each size per round, another frees
// them, as the user's thread and the writer do with messages.
class CrossThreadTraffic {
 public:
  CrossThreadTraffic() : consumer_([this] { Consume(); }) {}
  ~CrossThreadTraffic() {
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return !full_; });
      stop_ = true;
    }
    changed_.notify_all();
    consumer_.join();
  }

  // Two vectors change hands and keep their capacity: once warm, the
  // round itself allocates nothing but the blocks.
  void Round(int count) {
    blocks_.clear();
    for (int i = 0; i < count; ++i) {
      for (std::size_t size : {24, 200, 1024, 4096}) {
        blocks_.push_back({Allocator::Allocate(size), size});
      }
    }
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !full_; });
    handed_.swap(blocks_);
    full_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !full_; });
  }

 private:
  struct Block {
    void* pointer;
    std::size_t size;
  };

  void Consume() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return full_ || stop_; });
      if (!full_) return;
      for (const Block& b : handed_) Allocator::Deallocate(b.pointer, b.size);
      handed_.clear();
      full_ = false;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Block> blocks_;
  std::vector<Block> handed_;
  bool full_ = false;
  bool stop_ = false;
  std::thread consumer_;
};

TEST(AllocatorMalloc, LibraryDoesNotDefineMalloc) {
  Dl_info malloc_info{};
  Dl_info library_info{};
  ASSERT_NE(dladdr(dlsym(RTLD_DEFAULT, "malloc"), &malloc_info), 0);
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&Allocator::Allocate), &library_info), 0);
  EXPECT_NE(malloc_info.dli_fbase, library_info.dli_fbase) << malloc_info.dli_fname;
  for (const char* name : {"free", "calloc", "realloc", "posix_memalign"}) {
    Dl_info info{};
    ASSERT_NE(dladdr(dlsym(RTLD_DEFAULT, name), &info), 0) << name;
    EXPECT_EQ(info.dli_fbase, malloc_info.dli_fbase) << name;
  }
}

TEST(AllocatorMalloc, WarmCrossThreadTrafficLeavesMallocAloneWhileHostMallocsAreSeen) {
#ifndef QW_TEST_MALLOC_HOOKS
  GTEST_SKIP() << "counting malloc needs a sanitizer's hooks";
#else
  ASSERT_TRUE(InstallHooks());
  CrossThreadTraffic traffic;
  for (int i = 0; i < 3; ++i) traffic.Round(kPerRound);  // warm-up
  const std::int64_t before = mallocs.load();
  for (int i = 0; i < 20; ++i) traffic.Round(kPerRound);
  EXPECT_EQ(mallocs.load() - before, 0);

  // The host's own allocations still go through malloc (called through a
  // volatile pointer: a malloc/free pair may otherwise be optimised away).
  void* (*volatile host_malloc)(std::size_t) = &std::malloc;
  void* host = host_malloc(100);
  EXPECT_EQ(mallocs.load() - before, 1);
  std::free(host);
#endif
}

TEST(AllocatorMalloc, HostAllocatorSeesEveryCallWhileThePoolHoldsBlocks) {
  {
    CrossThreadTraffic traffic;
    traffic.Round(kPerRound);  // the pool now holds blocks of these sizes
  }
  testing_support::CountingAllocator counting;
  std::vector<void*> sized, c_style, stateful;
  for (int i = 0; i < 100; ++i) {
    sized.push_back(Allocator::Allocate(200));
    c_style.push_back(Allocator::Malloc(200));
    stateful.push_back(Allocator::AllocateStateful(3000, nullptr));
  }
  EXPECT_EQ(counting.allocations(), 300);
  for (int i = 0; i < 100; ++i) {
    Allocator::Deallocate(sized[i], 200);
    Allocator::Free(c_style[i]);
    Allocator::DeallocateStateful(stateful[i], 3000, nullptr);
  }
  EXPECT_EQ(counting.deallocations(), 300);
  EXPECT_EQ(counting.outstanding_bytes(), 0);
}

}  // namespace
}  // namespace quendalith
