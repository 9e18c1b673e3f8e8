// The exported locator functions: argument checks, then straight into
// connection/locator.h, inside the export guard (null or nothing when
// memory runs out).
#include "connection/locator.h"
#include "foundations/c_export_guard.h"
#include "quendalith/c_worker.h"

using worker::c::Worker_ConnectionFuture;
using worker::c::Worker_ConnectionParameters;
using worker::c::Worker_DeploymentListCallback;
using worker::c::Worker_DeploymentListFuture;
using worker::c::Worker_Locator;
using worker::c::Worker_LocatorParameters;
using worker::c::Worker_QueueStateCallback;

using quendalith::GuardExport;
using quendalith::Returns;
using quendalith::ReturnsNothing;

extern "C" {

// A null result covers two cases the caller cannot tell apart: a null argument, or the guard's
// fallback. The port is not tested, so 0 goes on to CreateLocator like any other value.
QUENDALITH_API Worker_Locator* Worker_Locator_Create(const char* hostname, uint16_t port,
                                                     const Worker_LocatorParameters* parameters) {
  // The lambda names its return type because one branch returns nullptr and the other a pointer,
  // from which the compiler could deduce no common type.
  return GuardExport(Returns<Worker_Locator*>{nullptr}, [&]() -> Worker_Locator* {
    if (hostname == nullptr || parameters == nullptr) return nullptr;
    return quendalith::CreateLocator(hostname, port, *parameters);
  });
}

// Takes the locator back from the caller, whose pointer must not be passed to any call here
// afterwards.
QUENDALITH_API void Worker_Locator_Destroy(Worker_Locator* locator) {
  GuardExport(ReturnsNothing{},
              [&] { quendalith::qsl::detail::DefaultDelete<Worker_Locator>{}(locator); });
}

QUENDALITH_API Worker_DeploymentListFuture* Worker_Locator_GetDeploymentListAsync(
    Worker_Locator* locator) {
  return GuardExport(Returns<Worker_DeploymentListFuture*>{nullptr},
                     [&]() -> Worker_DeploymentListFuture* {
                       // The test has to come before the next line, which dereferences the
                       // pointer.
                       if (locator == nullptr) return nullptr;
                       return quendalith::GetDeploymentListAsync(*locator);
                     });
}

QUENDALITH_API void Worker_DeploymentListFuture_Get(Worker_DeploymentListFuture* future,
                                                   const uint32_t* timeout_millis, void* user_data,
                                                   Worker_DeploymentListCallback* callback) {
  GuardExport(ReturnsNothing{}, [&] {
    // With either pointer null the function returns without running the callback, and the caller
    // gets no other sign. The time-out and user data are not tested: a null in either reaches
    // GetDeploymentList as it is.
    if (future == nullptr || callback == nullptr) return;
    quendalith::GetDeploymentList(*future, timeout_millis, user_data, callback);
  });
}

QUENDALITH_API void Worker_DeploymentListFuture_Destroy(Worker_DeploymentListFuture* future) {
  GuardExport(ReturnsNothing{}, [&] { quendalith::DestroyDeploymentListFuture(future); });
}

QUENDALITH_API Worker_ConnectionFuture* Worker_Locator_ConnectAsync(
    Worker_Locator* locator, const Worker_ConnectionParameters* parameters) {
  return GuardExport(Returns<Worker_ConnectionFuture*>{nullptr}, [&]() -> Worker_ConnectionFuture* {
    if (locator == nullptr || parameters == nullptr) return nullptr;
    // Both connect calls take their factory from the same function, so a change of the default
    // connector reaches both.
    return quendalith::LocatorConnectAsync(*locator, *parameters,
                                           quendalith::DefaultModularConnectorFactory());
  });
}

QUENDALITH_API Worker_ConnectionFuture* Worker_Locator_ConnectAndQueueAsync(
    Worker_Locator* locator, const char* deployment_name,
    const Worker_ConnectionParameters* parameters, void* user_data,
    Worker_QueueStateCallback* callback) {
  return GuardExport(Returns<Worker_ConnectionFuture*>{nullptr}, [&]() -> Worker_ConnectionFuture* {
    // The callback is not part of this test, unlike in Worker_DeploymentListFuture_Get: a null one
    // is passed on to LocatorConnectAndQueueAsync. An empty deployment name passes too, since the
    // pointer alone is looked at.
    if (locator == nullptr || deployment_name == nullptr || parameters == nullptr) return nullptr;
    return quendalith::LocatorConnectAndQueueAsync(*locator, deployment_name, *parameters,
                                                   user_data, callback,
                                                   quendalith::DefaultModularConnectorFactory());
  });
}

}  // extern "C"
