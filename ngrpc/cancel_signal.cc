/*
 * Backs the cancel flag with an eventfd that waiters can poll.
 */
#include "ngrpc/cancel_signal.h"

#include <sys/eventfd.h>
#include <unistd.h>

namespace quendalith::ngrpc {

CancelSignal::CancelSignal() : descriptor_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CancelSignal::~CancelSignal() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

void CancelSignal::Cancel() {
  // Only the first caller goes on, so the descriptor is written once, and after the flag is set.
  if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
  if (descriptor_ >= 0) {
    const std::uint64_t one = 1;
    // Stays readable: the counter is never read back.
    (void)!::write(descriptor_, &one, sizeof one);
  }
}

}  // namespace quendalith::ngrpc
