/*
 * Checks that the promise takes its shared state from the library allocator and otherwise behaves
 * as the standard one. The allocation tests create a CountingAllocator before the promise, so the
 * promise's own allocations are counted or made to fail.
 */
#include "foundations/promise.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "foundations/testing/counting_allocator.h"

namespace quendalith::qsl {
namespace {

using testing_support::CountingAllocator;

TEST(Promise, SharedStateComesFromTheLibraryAllocator) {
  CountingAllocator counting;
  {
    promise<std::string> p;
    EXPECT_GT(counting.allocations(), 0);
    future<std::string> f = p.get_future();
    p.set_value("ready");
    EXPECT_EQ(f.get(), "ready");
  }
  // Promise and future share the state, so the balance is read only after the block has destroyed
  // both.
  EXPECT_EQ(counting.outstanding_bytes(), 0);
}

TEST(Promise, DroppedWithoutValueReportsBrokenPromise) {
  future<int> f;
  {
    promise<int> p;
    f = p.get_future();
  }
  // The promise is already gone here, so get() throws instead of waiting forever.
  try {
    f.get();
    FAIL() << "no error";
  } catch (const std::future_error& e) {
    EXPECT_EQ(e.code(), std::future_errc::broken_promise);
  }
}

TEST(Promise, SecondFutureIsRefused) {
  promise<void> p;
  future<void> f = p.get_future();
  try {
    (void)p.get_future();
    FAIL() << "no error";
  } catch (const std::future_error& e) {
    EXPECT_EQ(e.code(), std::future_errc::future_already_retrieved);
  }
  // Moving carries the shared state along, so the future taken from p still receives the result.
  promise<void> moved(std::move(p));
  moved.set_value();
  EXPECT_NO_THROW(f.get());
}

TEST(Promise, NoMemoryForTheStateIsBadAlloc) {
  CountingAllocator counting;
  counting.FailNextAllocations(1);
  EXPECT_THROW({ promise<int> p; }, std::bad_alloc);
}

}  // namespace
}  // namespace quendalith::qsl
