// The guard every exported connection call runs its C++ operation in: an
// exception (in practice, memory running out) must not cross into the C
// caller, where it would end the process. The call returns its documented
// failure value instead, and the connection it was made on fails with
// status 2 (INTERNAL_ERROR) "Disconnected: out of memory" and shuts down,
// so nothing is lost silently while the connection looks healthy.
#ifndef QUENDALITH_CONNECTION_C_BOUNDARY_H_
#define QUENDALITH_CONNECTION_C_BOUNDARY_H_

#include "quendalith/c_worker.h"

namespace worker::c {
struct Worker_Connection;
}

namespace quendalith {

inline constexpr const char* kOutOfMemoryDetail = "Disconnected: out of memory";

// Latches the failure above on `connection` (may be null) and shuts its
// network layer down; gives up quietly if that runs out of memory too.
void FailOnException(const worker::c::Worker_Connection* connection) noexcept;

// Runs `body` and returns its result, or `fallback` after FailOnException.
template <typename R, typename F>
R CallGuarded(const worker::c::Worker_Connection* connection, R fallback, F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    FailOnException(connection);
    return fallback;
  }
}

template <typename F>
void CallGuarded(const worker::c::Worker_Connection* connection, F&& body) noexcept {
  try {
    body();
  } catch (...) {
    FailOnException(connection);
  }
}

}  // namespace quendalith

#endif  // QUENDALITH_CONNECTION_C_BOUNDARY_H_
