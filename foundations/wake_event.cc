/*
 * Signals the poller through a non-blocking eventfd, with atomic flags shared between poller and
 * wakers deciding when the descriptor is touched.
 */
#include "foundations/wake_event.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace quendalith::concurrency {

WakeEvent::WakeEvent() : descriptor_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

WakeEvent::~WakeEvent() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

bool WakeEvent::EndWait() {
  waiting_.store(false, std::memory_order_seq_cst);
  // The read is a system call, so it is made only if a waker got past the waiting flag.
  if (signalled_.exchange(false, std::memory_order_seq_cst)) {
    std::uint64_t count = 0;
    // Non-blocking: reads the counter back to 0 (or nothing, if already read).
    (void)!::read(descriptor_, &count, sizeof count);
  }
  return TakeWake();
}

void WakeEvent::Wake() {
  changed_.store(true, std::memory_order_seq_cst);
  // The exchange lets one waker per BeginWait through to the write; later ones return with the
  // change recorded.
  if (descriptor_ < 0 || !waiting_.exchange(false, std::memory_order_seq_cst)) return;
  signalled_.store(true, std::memory_order_seq_cst);
  const std::uint64_t one = 1;
  (void)!::write(descriptor_, &one, sizeof one);
}

}  // namespace quendalith::concurrency
