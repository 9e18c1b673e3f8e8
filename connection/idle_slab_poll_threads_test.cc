// A thread that read long replies and then idles keeps its large slabs for
// its next roots; while a connection lives, nothing else gives them back
// but a root call of some thread, and a host that only polls makes none.
// The poll itself releases those left idle past their time. Runs under
// ThreadSanitizer too.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "connection/testing/connection.h"
#include "foundations/slab_cache.h"
#include "foundations/testing/wait_until.h"

namespace quendalith::connection_testing {
namespace {

// Makes a few roots of 4 MiB at once, destroys them (their slabs kept),
// then idles until Finish, which returns what it kept then.
class IdleReader {
 public:
  IdleReader()
      : thread_([this] {
          std::vector<Schema_GenericData*> roots;
          for (int i = 0; i < 3; ++i) {
            Schema_GenericData* data = Schema_CreateGenericData();
            std::memset(Schema_AllocateBuffer(Schema_GetGenericDataObject(data), 4u << 20), 1, 4u << 20);
            roots.push_back(data);
          }
          for (Schema_GenericData* data : roots) Schema_DestroyGenericData(data);
          std::unique_lock lock(mutex_);
          kept_before_ = slab_cache::LargeBytesKept();
          stage_ = 1;
          changed_.notify_all();
          changed_.wait(lock, [this] { return stage_ == 2; });
          kept_after_ = slab_cache::LargeBytesKept();
        }) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return stage_ == 1; });
  }

  std::size_t kept_before() const { return kept_before_; }

  std::size_t Finish() {
    {
      std::lock_guard lock(mutex_);
      stage_ = 2;
    }
    changed_.notify_all();
    thread_.join();
    return kept_after_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int stage_ = 0;
  std::size_t kept_before_ = 0;
  std::size_t kept_after_ = 0;
  std::thread thread_;  // last: starts once the members above are made
};

TEST(IdleSlabPoll, PollsReleaseTheSlabsOfAThreadLeftIdle) {
  ConnectionOverStack s;
  IdleReader reader;
  ASSERT_GT(reader.kept_before(), 0u);
  // Polls as a host's frame loop does, a few ms each; the blocks go once
  // idle for a second (this bound only keeps a broken test from hanging).
  const bool released = testing_support::WaitUntil(
      [&] {
        s.Poll(5);
        s.FreeLists();
        return !slab_cache::AnyLargeKept();
      },
      std::chrono::seconds(10));
  EXPECT_TRUE(released);
  EXPECT_EQ(reader.Finish(), 0u);
}

}  // namespace
}  // namespace quendalith::connection_testing
