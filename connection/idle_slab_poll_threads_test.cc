// A thread that read long replies and then idles keeps its large slabs for
// its next roots; while a connection lives, nothing else gives them back
// but a root call of some thread, and a host that only polls makes none.
// The poll itself releases those left idle past their time. Runs under
// ThreadSanitizer too.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "connection/testing/connection.h"
#include "foundations/slab_cache.h"
#include "foundations/testing/idle_thread.h"
#include "foundations/testing/wait_until.h"

namespace quendalith::connection_testing {
namespace {

// Makes a few roots of 4 MiB at once and destroys them: their slabs are
// kept for the thread's next roots.
void ReadLongReplies() {
  std::vector<Schema_GenericData*> roots;
  for (int i = 0; i < 3; ++i) {
    Schema_GenericData* data = Schema_CreateGenericData();
    std::memset(Schema_AllocateBuffer(Schema_GetGenericDataObject(data), 4u << 20), 1, 4u << 20);
    roots.push_back(data);
  }
  for (Schema_GenericData* data : roots) Schema_DestroyGenericData(data);
}

TEST(IdleSlabPoll, PollsReleaseTheSlabsOfAThreadLeftIdle) {
  ConnectionOverStack s;
  testing_support::IdleThread reader(ReadLongReplies);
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
