// What the library holds once a program's work is done: threads that made
// and destroyed schema roots, small and large, some freed by a neighbour,
// then stay idle. With every root and connection gone, the library holds
// at most 1 MiB per thread that used it, whether a connection or a root
// went last, and no large slab but the few the thread that destroyed the
// last root keeps for its next one. The host's operator new counts
// the bytes in use (the default record takes its blocks from it); a
// program of its own, since the replacement holds for the whole process.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "foundations/slab_cache.h"
#include "foundations/thread_caching_pool.h"
#include "quendalith/c_schema.h"

namespace {

constexpr std::size_t kHeader = 16;
std::atomic<std::int64_t> live_bytes{0};

void* CountedAllocate(std::size_t size) {
  auto* raw = static_cast<unsigned char*>(std::malloc(size + kHeader));
  if (raw == nullptr) throw std::bad_alloc();
  std::memcpy(raw, &size, sizeof size);
  live_bytes.fetch_add(static_cast<std::int64_t>(size), std::memory_order_relaxed);
  return raw + kHeader;
}

void CountedFree(void* block) {
  if (block == nullptr) return;
  unsigned char* raw = static_cast<unsigned char*>(block) - kHeader;
  std::size_t size = 0;
  std::memcpy(&size, raw, sizeof size);
  live_bytes.fetch_sub(static_cast<std::int64_t>(size), std::memory_order_relaxed);
  std::free(raw);
}

}  // namespace

void* operator new(std::size_t size) { return CountedAllocate(size); }
void* operator new[](std::size_t size) { return CountedAllocate(size); }
void operator delete(void* block) noexcept { CountedFree(block); }
void operator delete[](void* block) noexcept { CountedFree(block); }
void operator delete(void* block, std::size_t) noexcept { CountedFree(block); }
void operator delete[](void* block, std::size_t) noexcept { CountedFree(block); }

namespace {

using namespace worker::c;  // NOLINT: the exported API, as a host calls it
namespace pool = quendalith::thread_caching_pool;

constexpr std::int64_t kMiB = std::int64_t{1} << 20;

// A root with `fields` small fields, or one buffer of `buffer` bytes.
Schema_GenericData* MakeRoot(int fields, std::uint32_t buffer) {
  Schema_GenericData* data = Schema_CreateGenericData();
  Schema_Object* object = Schema_GetGenericDataObject(data);
  for (int i = 0; i < fields; ++i) {
    Schema_AddInt64(object, 1 + static_cast<std::uint32_t>(i % 7), i);
  }
  if (buffer != 0) std::memset(Schema_AllocateBuffer(object, buffer), 1, buffer);
  return data;
}

struct Held {
  std::int64_t bytes;       // beyond what was held before
  std::int64_t large_kept;  // large slabs this thread keeps, among them
};

// Runs the threads' work and returns what is held once every root and,
// with `connection`, a connection's hold on the pool are gone, the
// threads idle.
Held HeldAfterTheWork(int thread_count, bool connection) {
  constexpr int kRoots = 200;
  const std::int64_t baseline = live_bytes.load();

  std::mutex mutex;
  std::condition_variable changed;
  int done = 0;
  bool finish = false;
  // Roots each thread hands to the next one to destroy (so blocks cross
  // threads and reach the pool's shared stock).
  std::vector<std::vector<Schema_GenericData*>> handed(static_cast<std::size_t>(thread_count));
  std::vector<std::thread> threads;
  {
    // A connection's hold on the pool, for the whole work.
    std::optional<quendalith::thread_caching_pool::User> hold;
    if (connection) hold.emplace();
    for (int t = 0; t < thread_count; ++t) {
      threads.emplace_back([&, t] {
        std::vector<Schema_GenericData*> mine;
        for (int i = 0; i < kRoots; ++i) mine.push_back(MakeRoot(1 + i % 150, 0));
        // Large roots, one after another and a few at once.
        for (int i = 0; i < 8; ++i) Schema_DestroyGenericData(MakeRoot(4, 4u << 20));
        std::vector<Schema_GenericData*> large;
        for (int i = 0; i < 6; ++i) large.push_back(MakeRoot(4, 3u << 20));
        for (Schema_GenericData* data : large) Schema_DestroyGenericData(data);
        std::unique_lock lock(mutex);
        for (std::size_t i = 0; i < mine.size(); ++i) {
          if (i % 2 == 0) {
            handed[static_cast<std::size_t>((t + 1) % thread_count)].push_back(mine[i]);
          } else {
            lock.unlock();
            Schema_DestroyGenericData(mine[i]);
            lock.lock();
          }
        }
        ++done;
        changed.notify_all();
        changed.wait(lock, [&] { return done >= thread_count || finish; });
        std::vector<Schema_GenericData*> theirs;
        theirs.swap(handed[static_cast<std::size_t>(t)]);
        lock.unlock();
        for (Schema_GenericData* data : theirs) Schema_DestroyGenericData(data);
        lock.lock();
        ++done;
        changed.notify_all();
        // Idle until the end of the test.
        changed.wait(lock, [&] { return finish; });
      });
    }
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return done == 2 * thread_count; });
    // This thread reads a long reply too, of more than a thread keeps.
    lock.unlock();
    std::vector<Schema_GenericData*> reply;
    for (int i = 0; i < 6; ++i) reply.push_back(MakeRoot(4, 16u << 20));
    for (Schema_GenericData* data : reply) Schema_DestroyGenericData(data);
  }

  // Every root and the connection gone; the threads idle.
  const Held held{live_bytes.load() - baseline,
                  static_cast<std::int64_t>(quendalith::slab_cache::LargeBytesKept())};
  EXPECT_EQ(quendalith::thread_caching_pool::SharedBytes(), 0u) << connection;
  {
    std::lock_guard lock(mutex);
    finish = true;
  }
  changed.notify_all();
  for (std::thread& thread : threads) thread.join();
  return held;
}

TEST(PoolRelease, IdleThreadsHoldLittleOnceEveryRootAndConnectionIsGone) {
  constexpr int kThreads = 4;
  for (bool connection : {true, false}) {
    const Held held = HeldAfterTheWork(kThreads, connection);
    EXPECT_LE(held.bytes - held.large_kept, (kThreads + 1) * kMiB)
        << held.bytes / 1024 << " KiB held, with a connection: " << connection;
    // This thread's last roots had 96 MiB of slabs, the others' some MiB:
    // the last root's end releases them as a connection's does, save what
    // this thread keeps for its next root.
    if (connection) {
      EXPECT_EQ(held.large_kept, 0);
    } else {
      EXPECT_LE(held.large_kept, static_cast<std::int64_t>(pool::kLargeKeptAfterLastRoot));
    }
  }
}

}  // namespace

namespace {

// Roots made while a connection lives are counted on the thread that
// makes or destroys them; those of a thread that ended still count until
// destroyed elsewhere, also after the connection went: the slabs this
// thread keeps stay while such a root lives, and go with it. Without a
// connection alike.
TEST(PoolRelease, ARootMadeOnAThreadThatEndedStillCountsUntilDestroyed) {
  for (bool connection : {true, false}) {
    SCOPED_TRACE(connection);
    Schema_GenericData* orphan = nullptr;
    {
      std::optional<quendalith::thread_caching_pool::User> hold;
      if (connection) hold.emplace();
      std::thread([&] { orphan = MakeRoot(4, 0); }).join();
    }
    // A slab longer than the last root's end lets a thread keep.
    Schema_DestroyGenericData(MakeRoot(4, 24u << 20));
    EXPECT_GT(quendalith::slab_cache::LargeBytesKept(), 0u);
    Schema_DestroyGenericData(orphan);
    EXPECT_EQ(quendalith::slab_cache::LargeBytesKept(), 0u);
  }
}

}  // namespace
