// The pool's process-wide barrier, counted: the program's own `syscall`
// stands in front of libc's and counts the barriers the pool asks of the
// system. A root's end stores its count with no locked instruction and
// relies on the last connection's end making every thread pass a barrier
// before it releases (thread_caching_pool.cc, LiveRoots). Whether a root's
// end races a connection's end is up to each core's store buffer, so no
// race run here can miss that barrier every time; the count can.
#include <dlfcn.h>
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <thread>

#include "foundations/process_barrier.h"
#include "foundations/thread_caching_pool.h"

namespace {

std::atomic<int> barriers{0};
// The shared stock's bytes at the latest barrier: a barrier placed after
// the release sees none.
std::atomic<std::size_t> stock_at_barrier{0};

}  // namespace

extern "C" long syscall(long number, ...) noexcept {
  va_list list;
  va_start(list, number);
  long arguments[6];
  for (long& a : arguments) a = va_arg(list, long);
  va_end(list);
  if (number == __NR_membarrier && arguments[0] == MEMBARRIER_CMD_PRIVATE_EXPEDITED) {
    stock_at_barrier.store(quendalith::thread_caching_pool::SharedBytes());
    barriers.fetch_add(1);
  }
  using Real = long (*)(long, ...);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "syscall"));
  return real(number, arguments[0], arguments[1], arguments[2], arguments[3], arguments[4],
              arguments[5]);
}

namespace quendalith {
namespace {

namespace pool = thread_caching_pool;

class PoolBarrier : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!process_barrier::Available()) GTEST_SKIP() << "the system offers no process-wide barrier";
    pool::ReleaseSharedStock();
    barriers.store(0);
  }

  // A large block in the shared stock: a thread keeps one per class, the
  // second goes to the stock.
  static void FillTheStock() {
    void* first = pool::Allocate(pool::kMaxPooledSize);
    void* second = pool::Allocate(pool::kMaxPooledSize);
    pool::Deallocate(first, pool::kMaxPooledSize);
    pool::Deallocate(second, pool::kMaxPooledSize);
    ASSERT_GT(pool::SharedBytes(), 0u);
  }
};

// Only the last connection's end asks for the barrier, once, before what
// is kept goes back; with a root alive on another thread too (the case
// the barrier is for: that root's end is a plain store).
TEST_F(PoolBarrier, TheLastConnectionsEndPassesOneBarrierBeforeItsRelease) {
  for (const bool root_elsewhere : {false, true}) {
    SCOPED_TRACE(root_elsewhere ? "a root alive on another thread" : "no root alive");
    barriers.store(0);
    pool::AddUser();
    pool::AddUser();
    bool counted = false;
    if (root_elsewhere) std::thread([&] { counted = pool::AddRoot(); }).join();
    FillTheStock();
    pool::RemoveUser();
    EXPECT_EQ(barriers.load(), 0) << "a connection still lives";
    pool::RemoveUser();
    EXPECT_EQ(barriers.load(), 1);
    EXPECT_GT(stock_at_barrier.load(), 0u) << "the barrier came after the release";
    EXPECT_EQ(pool::SharedBytes(), 0u);
    if (root_elsewhere) {
      EXPECT_TRUE(counted);
      std::thread([&] { pool::RemoveRoot(counted); }).join();
    }
  }
}

// A root's end is on the data path: it must never ask the system for the
// barrier, with or without a connection.
TEST_F(PoolBarrier, RootsEndWithoutAskingTheSystem) {
  pool::AddUser();
  for (int i = 0; i < 10000; ++i) pool::RemoveRoot(pool::AddRoot());
  pool::RemoveUser();
  barriers.store(0);
  for (int i = 0; i < 10000; ++i) pool::RemoveRoot(pool::AddRoot());
  EXPECT_EQ(barriers.load(), 0);
}

}  // namespace
}  // namespace quendalith
