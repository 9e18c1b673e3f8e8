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

// Latches the failure above on `connection` (may be null) and closes its
// network connection, waiting for the stack's end: for the calls that
// belong to the user's thread, which holds no lock of the stack. Gives up
// quietly if that runs out of memory too.
void FailOnException(worker::c::Worker_Connection* connection) noexcept;
// The same for the getters, which may run inside a user's callback on any
// thread, also a stack thread that holds the stack's locks: latches and
// stops the queues without touching the stack, whose close the network
// layer's writer thread then asks for.
void FailOnExceptionInCallback(const worker::c::Worker_Connection* connection) noexcept;

// The connection family's failure: FailOnException, then `fallback`.
template <typename R>
struct ConnectionFailure {
  worker::c::Worker_Connection* connection;
  R fallback;
  R operator()() const noexcept {
    FailOnException(connection);
    return fallback;
  }
};

template <>
struct ConnectionFailure<void> {
  worker::c::Worker_Connection* connection;
  void operator()() const noexcept { FailOnException(connection); }
};

// The getters' failure: FailOnExceptionInCallback, then `fallback`.
template <typename R>
struct GetterFailure {
  const worker::c::Worker_Connection* connection;
  R fallback;
  R operator()() const noexcept {
    FailOnExceptionInCallback(connection);
    return fallback;
  }
};

template <>
struct GetterFailure<void> {
  const worker::c::Worker_Connection* connection;
  void operator()() const noexcept { FailOnExceptionInCallback(connection); }
};

// Runs `body` in the export guard and returns its result, or `fallback`
// after FailOnException. User's thread only.
template <typename R, typename F>
R CallGuarded(worker::c::Worker_Connection* connection, R fallback, F&& body) noexcept {
  return GuardExport(ConnectionFailure<R>{connection, fallback}, std::forward<F>(body));
}

template <typename F>
void CallGuarded(worker::c::Worker_Connection* connection, F&& body) noexcept {
  GuardExport(ConnectionFailure<void>{connection}, std::forward<F>(body));
}

// The same for a getter, on any thread: FailOnExceptionInCallback.
template <typename R, typename F>
R CallGuardedGetter(const worker::c::Worker_Connection* connection, R fallback, F&& body) noexcept {
  return GuardExport(GetterFailure<R>{connection, fallback}, std::forward<F>(body));
}

template <typename F>
void CallGuardedGetter(const worker::c::Worker_Connection* connection, F&& body) noexcept {
  GuardExport(GetterFailure<void>{connection}, std::forward<F>(body));
}

}  // namespace quendalith

#endif  // QUENDALITH_CONNECTION_C_BOUNDARY_H_
