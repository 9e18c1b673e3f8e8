// Test support: the process's session clock, stepped by hand while a
// ManualClock lives. Works in the programs built with
// testing/manual_clock.cc, which replaces the library's session clock at
// link time (every test program of this module).
#ifndef QUENDALITH_SHUNT_DATAGRAM_TESTING_MANUAL_CLOCK_H_
#define QUENDALITH_SHUNT_DATAGRAM_TESTING_MANUAL_CLOCK_H_

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

#include "shunt/datagram/session_clock.h"

namespace quendalith::shunt::datagram::testing {

class ManualClock {
 public:
  explicit ManualClock(std::uint64_t start_ms = 1'000'000) {
    now_.store(start_ms);
    active_.store(true);
    // A program without testing/manual_clock.cc would run on the real
    // clock and fail far from here.
    EXPECT_EQ(detail::NowMs(), start_ms)
        << "the session clock is not the manual one: link testing/manual_clock.cc";
  }
  ~ManualClock() { active_.store(false); }
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  void Advance(std::uint64_t ms) { now_.fetch_add(ms); }
  void Set(std::uint64_t ms) { now_.store(ms); }
  static std::uint64_t Now() { return now_.load(); }
  // Whether an instance lives (the session clock then reads Now()).
  static bool active() { return active_.load(); }

 private:
  static inline std::atomic<std::uint64_t> now_{0};
  static inline std::atomic<bool> active_{false};
};

}  // namespace quendalith::shunt::datagram::testing

#endif  // QUENDALITH_SHUNT_DATAGRAM_TESTING_MANUAL_CLOCK_H_
