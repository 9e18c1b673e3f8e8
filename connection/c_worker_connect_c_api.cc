// The exported connect calls and future functions of c_worker_connect.h:
// argument checks, then straight into the attempt code, inside the export
// guard.
#include <string_view>

#include "connection/c_boundary.h"
#include "connection/callback_refusal.h"
#include "connection/connect_attempt.h"
#include "connection/login_attempt.h"
#include "foundations/c_export_guard.h"
#include "quendalith/c_worker.h"

using worker::c::Worker_Connection;
using worker::c::Worker_ConnectionFuture;
using worker::c::Worker_ConnectionParameters;

extern "C" {

// Null stands for a refused argument and for an exception alike, so the result alone does not tell
// them apart. GuardExport is used directly because there is no connection yet on which a failure
// could be latched.
QUENDALITH_API Worker_ConnectionFuture* Worker_ConnectAsync(
    const char* hostname, uint16_t port, const char* worker_id,
    const Worker_ConnectionParameters* parameters) {
  return quendalith::GuardExport(
      quendalith::Returns<Worker_ConnectionFuture*>{nullptr}, [&]() -> Worker_ConnectionFuture* {
        if (hostname == nullptr || worker_id == nullptr || parameters == nullptr) return nullptr;
        return quendalith::ConnectViaReceptionistAsync(
            hostname, port, worker_id, *parameters, quendalith::DefaultModularConnectorFactory());
      });
}

QUENDALITH_API Worker_ConnectionFuture* Worker_Test_ConnectDirectAsync(
    const char* host, uint16_t port, const char* session_token,
    const uint8_t* deployment_certificate, uint64_t deployment_certificate_length,
    const Worker_ConnectionParameters* parameters) {
  // A null certificate is accepted only together with length 0: null with length 5 is refused,
  // while null with length 0 goes on as a view of no bytes.
  if (host == nullptr || session_token == nullptr || parameters == nullptr ||
      (deployment_certificate == nullptr && deployment_certificate_length != 0)) {
    return nullptr;
  }
  // A view of the caller's bytes, measured by the given length and not by a terminating zero.
  // Building it allocates nothing, so it can stay outside the guard.
  const std::string_view certificate(reinterpret_cast<const char*>(deployment_certificate),
                                     deployment_certificate == nullptr ? 0 : deployment_certificate_length);
  // Null when memory runs out, as for a refused argument.
  return quendalith::CallGuarded(nullptr, static_cast<Worker_ConnectionFuture*>(nullptr), [&] {
    return quendalith::ConnectDirectAsync(host, port, session_token, certificate, *parameters,
                                          quendalith::DefaultModularConnectorFactory());
  });
}

QUENDALITH_API Worker_Connection* Worker_ConnectionFuture_Get(Worker_ConnectionFuture* future,
                                                              const uint32_t* timeout_millis) {
  // The null test comes first, so the callback check gets a real future. A refused call returns
  // before GetConnection and so does not start to wait.
  if (future == nullptr ||
      quendalith::RefuseInsideQueueCallback(future, "Worker_ConnectionFuture_Get")) {
    return nullptr;
  }
  return quendalith::CallGuarded(nullptr, static_cast<Worker_Connection*>(nullptr),
                                 [&] { return quendalith::GetConnection(*future, timeout_millis); });
}

QUENDALITH_API void Worker_ConnectionFuture_Destroy(Worker_ConnectionFuture* future) {
  if (quendalith::RefuseInsideQueueCallback(future, "Worker_ConnectionFuture_Destroy")) return;
  // The null argument means there is no connection to fail: if the body throws, FailOnException
  // returns at once and the exception ends in the guard.
  quendalith::CallGuarded(nullptr, [&] { quendalith::DestroyConnectionFuture(future); });
}

}  // extern "C"
