/*
 * Wraps Linux's membarrier system call: the availability check queries and registers once, then
 * caches the answer for later callers, and Heavy issues the barrier.
 */
#include "foundations/process_barrier.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace quendalith::process_barrier {
namespace {

long Membarrier(int command) { return syscall(__NR_membarrier, command, 0, 0); }

}  // namespace

namespace detail {

bool AskAvailable() {
  static const bool answer = [] {
    const long commands = Membarrier(MEMBARRIER_CMD_QUERY);
    if (commands < 0 || (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return false;
    // The kernel refuses the expedited command to an unregistered process, so Heavy depends on
    // this step.
    return Membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
  }();
  available.store(answer ? 1 : 0, std::memory_order_relaxed);
  return answer;
}

}  // namespace detail

void Heavy() {
  // Fails only for want of kernel memory, once registered.
  static_cast<void>(Membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED));
}

}  // namespace quendalith::process_barrier
