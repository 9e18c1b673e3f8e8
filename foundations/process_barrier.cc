#include "foundations/process_barrier.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace quendalith::process_barrier {
namespace {

long Membarrier(int command) { return syscall(__NR_membarrier, command, 0, 0); }

}  // namespace

bool Available() {
  static const bool available = [] {
    const long commands = Membarrier(MEMBARRIER_CMD_QUERY);
    if (commands < 0 || (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return false;
    return Membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
  }();
  return available;
}

void Heavy() {
  // Fails only for want of kernel memory, once registered.
  static_cast<void>(Membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED));
}

}  // namespace quendalith::process_barrier
