/*
 * Installs the engine's memory hooks through std::call_once, which makes concurrent first callers
 * wait until installation has finished.
 */
#include "shunt/datagram/ikcp_init.h"

#include <mutex>

#include "foundations/allocator.h"
#include "shunt/datagram/ikcp.h"

namespace quendalith::shunt::protocol {

void EnsureIkcpIsInitialized() {
  static std::once_flag once;
  std::call_once(once, [] { ikcp_allocator(&Allocator::Malloc, &Allocator::Free); });
}

}  // namespace quendalith::shunt::protocol
