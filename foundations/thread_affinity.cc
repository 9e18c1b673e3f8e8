#include "foundations/thread_affinity.h"

#include <pthread.h>
#include <sched.h>

namespace quendalith::detail {

void SetCurrentThreadAffinityMask(std::uint64_t mask) noexcept {
  if (mask == 0) return;
  cpu_set_t set;  // 1024 CPUs
  CPU_ZERO(&set);
  for (int cpu = 0; cpu < 64; ++cpu) {
    if ((mask >> cpu) & 1u) CPU_SET(cpu, &set);
  }
  // Ignored on purpose: affinity is a hint, and the kernel refuses a set
  // without any usable CPU by leaving the thread as it was.
  (void)pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

}  // namespace quendalith::detail
