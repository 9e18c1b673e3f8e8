// The exported connect calls that log in first: argument checks, then
// straight into the attempt code.
#include <string_view>

#include "connection/login_attempt.h"
#include "foundations/c_export_guard.h"
#include "quendalith/c_worker.h"

using worker::c::Worker_ConnectionFuture;
using worker::c::Worker_ConnectionParameters;

extern "C" {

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

}  // extern "C"
