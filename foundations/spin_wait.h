// Waiting awake: the processor's spin-wait hint, and a bounded spin on a
// condition for the hand-offs where the other side usually answers within
// microseconds, sooner than a sleeping thread is woken.
#ifndef QUENDALITH_FOUNDATIONS_SPIN_WAIT_H_
#define QUENDALITH_FOUNDATIONS_SPIN_WAIT_H_

#include <chrono>
#include <thread>

namespace quendalith {

// Tells the processor this thread spins (frees the core's shared resources
// for its sibling, saves power); nothing on other targets.
inline void CpuPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Spins until `done()` holds or `wait` has passed; whether it holds. The
// clock is read once per 32 looks at `done`, which cost far less.
template <typename Done>
bool SpinUntil(Done&& done, std::chrono::steady_clock::duration wait) {
  if (done()) return true;
  const auto end = std::chrono::steady_clock::now() + wait;
  do {
    for (int round = 0; round < 32; ++round) {
      if (done()) return true;
      CpuPause();
    }
  } while (std::chrono::steady_clock::now() < end);
  return done();
}

// As SpinUntil, but gives the core up between looks: for waits of up to a
// few hundred microseconds, which on a small machine must not keep its
// other threads off the core.
template <typename Done>
bool YieldUntil(Done&& done, std::chrono::steady_clock::duration wait) {
  if (done()) return true;
  const auto end = std::chrono::steady_clock::now() + wait;
  do {
    std::this_thread::yield();
    if (done()) return true;
  } while (std::chrono::steady_clock::now() < end);
  return done();
}

}  // namespace quendalith

#endif  // QUENDALITH_FOUNDATIONS_SPIN_WAIT_H_
