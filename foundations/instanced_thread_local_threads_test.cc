#include "foundations/instanced_thread_local.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <thread>
#include <vector>

namespace quendalith::concurrency {
namespace {

// Counts live per-thread entries so purges and thread exits are visible.
struct Entry {
  static inline std::atomic<int> live{0};
  int value = 0;
  Entry() { ++live; }
  Entry(const Entry&) = delete;
  ~Entry() { --live; }
};

class Owner : public InstancedThreadLocalStorage<Owner, Entry> {
 public:
  int& value() const { return local().value; }
};

TEST(InstancedThreadLocal, IdsCountUpAndAreNeverReused) {
  std::uint64_t first;
  {
    Owner a;
    first = a.instance_id();
  }
  Owner b;
  Owner c;
  EXPECT_EQ(b.instance_id(), first + 1);
  EXPECT_EQ(c.instance_id(), first + 2);
}

TEST(InstancedThreadLocal, EachThreadAndOwnerHasItsOwnValue) {
  Owner a;
  Owner b;
  a.value() = 1;
  b.value() = 2;
  std::thread([&] {
    EXPECT_EQ(a.value(), 0);  // value-initialised for a new thread
    a.value() = 10;
    EXPECT_EQ(b.value(), 0);
  }).join();
  EXPECT_EQ(a.value(), 1);
  EXPECT_EQ(b.value(), 2);
}

// Exiting threads destroy their entries and unregister.
TEST(InstancedThreadLocal, ThreadExitDestroysEntriesAndUnregisters) {
  Owner a;
  Owner b;
  const std::size_t registered = Owner::registered_thread_count();
  const int live = Entry::live.load();
  std::thread([&] {
    a.value() = 1;
    b.value() = 1;
    EXPECT_EQ(Entry::live.load(), live + 2);
    EXPECT_EQ(Owner::registered_thread_count(), registered + 1);
  }).join();
  EXPECT_EQ(Entry::live.load(), live);
  EXPECT_EQ(Owner::registered_thread_count(), registered);
}

// An owner destroyed while another thread has an entry: the entry stays
// until that thread next misses a lookup, then it is purged.
TEST(InstancedThreadLocal, DestroyedOwnerIsPurgedOnTheNextMiss) {
  auto* first = new Owner;
  std::promise<void> first_used, first_destroyed, second_made, done;
  std::atomic<int> live_before_purge{-1}, live_after_purge{-1};
  Owner* second = nullptr;
  std::thread worker([&] {
    first->value() = 5;
    first_used.set_value();
    first_destroyed.get_future().wait();
    live_before_purge = Entry::live.load();
    second_made.get_future().wait();
    EXPECT_EQ(second->value(), 0);  // a miss: purges the stale entry
    live_after_purge = Entry::live.load();
    done.set_value();
  });
  first_used.get_future().wait();
  const int live_with_entry = Entry::live.load();
  const std::uint64_t old_id = first->instance_id();
  delete first;
  first_destroyed.set_value();
  second = new Owner;
  EXPECT_NE(second->instance_id(), old_id);
  second_made.set_value();
  done.get_future().wait();
  worker.join();
  EXPECT_EQ(live_before_purge.load(), live_with_entry);  // not touched by the destructor
  EXPECT_EQ(live_after_purge.load(), live_with_entry);   // one purged, one created
  delete second;
}

// Owners come and go while threads use them.
TEST(InstancedThreadLocal, ConcurrentOwnersAndThreads) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  const int live = Entry::live.load();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int r = 0; r < kRounds; ++r) {
        Owner owner;
        owner.value() += r;
        EXPECT_EQ(owner.value(), r);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(Entry::live.load(), live);
}

}  // namespace
}  // namespace quendalith::concurrency
