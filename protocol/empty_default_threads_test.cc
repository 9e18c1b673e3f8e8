// Empty default messages are shared by every thread that reads an absent
// sub-message: reading them must touch no shared state.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/gen/component.pbio.h"
#include "protocol/gen/interest.pbio.h"
#include "protocol/gen_test/kinds.pbio.h"

namespace {

namespace protocol = ::pbio_temporary::quendalith::protocol;
namespace pbio_test = ::pbio_temporary::quendalith::pbio_test;

// Four threads read the same three objects without a lock. The comparisons catch wrong values;
// reporting a race reliably takes a tool such as ThreadSanitizer.
TEST(EmptyDefaultThreads, ConcurrentReadsOfSharedDefaultsDoNotRace) {
  const pbio_test::Kinds kinds = pbio_test::Kinds::EmptyDefault();
  const protocol::OpaqueComponentUpdate update = protocol::OpaqueComponentUpdate::EmptyDefault();
  const protocol::ComponentInterest interest = protocol::ComponentInterest::EmptyDefault();
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  // Sized before any thread starts, so it never reallocates, and each thread writes only its own
  // element.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    // The index is copied because the loop goes on changing it; the references stay valid because
    // the threads are joined before the locals go away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        bool ok = kinds.i32() == 0 && !kinds.has_text() && kinds.numbers().empty() &&
                  !kinds.inner().has_value() && kinds.inners(3).a() == 0 &&
                  kinds.counts_at_index(0).has_error() && kinds.DebugString() == "null" &&
                  update.field_diffs_as_map().empty() && update.entity_component_update().empty() &&
                  interest.interest_update_size() == 0 && interest.DebugString() == "null" &&
                  kinds.UnknownFieldIds().empty();
        if (!ok) ++failures[t];
      }
    });
  }
  // Joining first makes the threads' writes to failures visible to the checks below.
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
