// Thread creation with the library's stack size (2 MiB), detached.
#ifndef QUENDALITH_RAKNET_RAK_THREAD_H_
#define QUENDALITH_RAKNET_RAK_THREAD_H_

#include <cstdint>

namespace RakNet {

class RakThread {
 public:
  // Starts a detached thread running `function(argument)`; `priority` goes
  // into the scheduling parameter without changing the policy. Returns 0 or
  // the pthread error number.
  static int Create(void* (*function)(void*), void* argument, std::int32_t priority);
};

}  // namespace RakNet

#endif  // QUENDALITH_RAKNET_RAK_THREAD_H_
