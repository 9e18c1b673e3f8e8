// The exported locator functions: argument checks, then straight into
// connection/locator.h.
#include "connection/locator.h"
#include "quendalith/c_worker.h"

using worker::c::Worker_ConnectionFuture;
using worker::c::Worker_ConnectionParameters;
using worker::c::Worker_DeploymentListCallback;
using worker::c::Worker_DeploymentListFuture;
using worker::c::Worker_Locator;
using worker::c::Worker_LocatorParameters;
using worker::c::Worker_QueueStateCallback;

extern "C" {

// Turns a null pointer from a C caller into a null result or a silent return, because the internal
// functions take the locator, the parameters and the futures they read by reference. A locator
// comes first; deployment lists and connection attempts are started from it and come back as
// futures, which the caller later destroys. Both connect forms supply the default connector
// factory, which the internal functions take as an argument.
QUENDALITH_API Worker_Locator* Worker_Locator_Create(const char* hostname, uint16_t port,
                                                     const Worker_LocatorParameters* parameters) {
  if (hostname == nullptr || parameters == nullptr) return nullptr;
  return quendalith::CreateLocator(hostname, port, *parameters);
}

QUENDALITH_API void Worker_Locator_Destroy(Worker_Locator* locator) {
  // Null is passed on unchecked, and callers do destroy a null locator after a failed create, so
  // the deleter has to accept it.
  quendalith::qsl::detail::DefaultDelete<Worker_Locator>{}(locator);
}

QUENDALITH_API Worker_DeploymentListFuture* Worker_Locator_GetDeploymentListAsync(
    Worker_Locator* locator) {
  if (locator == nullptr) return nullptr;
  return quendalith::GetDeploymentListAsync(*locator);
}

QUENDALITH_API void Worker_DeploymentListFuture_Get(Worker_DeploymentListFuture* future,
                                                   const uint32_t* timeout_millis, void* user_data,
                                                   Worker_DeploymentListCallback* callback) {
  // With a null future the callback is not called at all, so no list and no error text arrive. A
  // null timeout_millis is passed on as it is.
  if (future == nullptr || callback == nullptr) return;
  quendalith::GetDeploymentList(*future, timeout_millis, user_data, callback);
}

QUENDALITH_API void Worker_DeploymentListFuture_Destroy(Worker_DeploymentListFuture* future) {
  quendalith::DestroyDeploymentListFuture(future);
}

QUENDALITH_API Worker_ConnectionFuture* Worker_Locator_ConnectAsync(
    Worker_Locator* locator, const Worker_ConnectionParameters* parameters) {
  if (locator == nullptr || parameters == nullptr) return nullptr;
  return quendalith::LocatorConnectAsync(*locator, *parameters,
                                         quendalith::DefaultModularConnectorFactory());
}

QUENDALITH_API Worker_ConnectionFuture* Worker_Locator_ConnectAndQueueAsync(
    Worker_Locator* locator, const char* deployment_name,
    const Worker_ConnectionParameters* parameters, void* user_data,
    Worker_QueueStateCallback* callback) {
  // The callback is deliberately left out of this check: null is forwarded, and the attempt then
  // queues without reporting its states.
  if (locator == nullptr || deployment_name == nullptr || parameters == nullptr) return nullptr;
  return quendalith::LocatorConnectAndQueueAsync(*locator, deployment_name, *parameters, user_data,
                                                 callback,
                                                 quendalith::DefaultModularConnectorFactory());
}

}  // extern "C"
