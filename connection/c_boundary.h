// The guard every exported connection call runs its C++ operation in: an
// exception (in practice, memory running out) must not cross into the C
// caller, where it would end the process. The call returns its documented
// failure value instead, and the connection it was made on fails with
// status 2 (INTERNAL_ERROR) "Disconnected: out of memory" and shuts down,
// so nothing is lost silently while the connection looks healthy.
#ifndef QUENDALITH_CONNECTION_C_BOUNDARY_H_
#define QUENDALITH_CONNECTION_C_BOUNDARY_H_

#include "foundations/c_export_guard.h"
#include "quendalith/c_worker.h"

namespace worker::c {
struct Worker_Connection;
}

namespace quendalith {

inline constexpr const char* kOutOfMemoryDetail = "Disconnected: out of memory";

// Latches the failure above on `connection` (may be null) and stops its
// network layer's queues (never waiting, so any thread may fail); gives up
// quietly if that runs out of memory too.
void FailOnException(const worker::c::Worker_Connection* connection) noexcept;

// The connection family's failure: FailOnException, then `fallback`.
template <typename R>
struct ConnectionFailure {
  const worker::c::Worker_Connection* connection;
  R fallback;
  R operator()() const noexcept {
    FailOnException(connection);
    return fallback;
  }
};

template <>
struct ConnectionFailure<void> {
  const worker::c::Worker_Connection* connection;
  void operator()() const noexcept { FailOnException(connection); }
};

// Runs `body` in the export guard and returns its result, or `fallback`
// after FailOnException.
template <typename R, typename F>
R CallGuarded(const worker::c::Worker_Connection* connection, R fallback, F&& body) noexcept {
  return GuardExport(ConnectionFailure<R>{connection, fallback}, std::forward<F>(body));
}

template <typename F>
void CallGuarded(const worker::c::Worker_Connection* connection, F&& body) noexcept {
  GuardExport(ConnectionFailure<void>{connection}, std::forward<F>(body));
}

}  // namespace quendalith

#endif  // QUENDALITH_CONNECTION_C_BOUNDARY_H_
