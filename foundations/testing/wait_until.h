// Test support: a bounded wait for a condition that another thread makes
// true. The bound only keeps a broken test from hanging; it is generous
// because a loaded 2-core machine under ThreadSanitizer may run the other
// thread late. Polls with short sleeps so that busy threads of the test get
// the processor.
#ifndef QUENDALITH_FOUNDATIONS_TESTING_WAIT_UNTIL_H_
#define QUENDALITH_FOUNDATIONS_TESTING_WAIT_UNTIL_H_

#include <chrono>
#include <thread>

namespace quendalith::testing_support {

inline constexpr std::chrono::seconds kWaitUntilBound{120};

// True once pred() holds; false when the bound passed first.
template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::steady_clock::duration bound = kWaitUntilBound) {
  const auto give_up = std::chrono::steady_clock::now() + bound;
  for (int polls = 0; !pred(); ++polls) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    // Yield first (cheap hand-offs), then sleep so a spinning test thread
    // cannot starve the thread it waits for.
    if (polls < 100) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  return true;
}

}  // namespace quendalith::testing_support

#endif  // QUENDALITH_FOUNDATIONS_TESTING_WAIT_UNTIL_H_
