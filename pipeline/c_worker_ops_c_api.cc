// The exported functions of c_worker_ops.h: op lists and handle records,
// each forwarding to the pipeline inside the export guard.
#include "foundations/c_export_guard.h"
#include "pipeline/component_handles.h"
#include "pipeline/op_list.h"

namespace worker::c {

using quendalith::AcquireHandle;
using quendalith::GuardExport;
using quendalith::ReleaseHandle;
using quendalith::Returns;
using quendalith::ReturnsNothing;

// Runs inside the guard because the caller is C code, which no C++ exception may reach. With
// ReturnsNothing the caller gets no sign of a failure.
QUENDALITH_API void Worker_OpList_Destroy(Worker_OpList* op_list) {
  GuardExport(ReturnsNothing{},
              [&] { quendalith::message_pipeline::DestroyWorkerOpList(op_list); });
}

// The null given to Returns is the result when the guarded call fails, so test the pointer before
// use. Keep the returned pointer rather than the argument, and hand it to
// Worker_ReleaseComponentData in the end.
QUENDALITH_API Worker_ComponentData* Worker_AcquireComponentData(const Worker_ComponentData* data) {
  return GuardExport(Returns<Worker_ComponentData*>{nullptr}, [&] { return AcquireHandle(data); });
}
QUENDALITH_API Worker_ComponentUpdate* Worker_AcquireComponentUpdate(
    const Worker_ComponentUpdate* update) {
  return GuardExport(Returns<Worker_ComponentUpdate*>{nullptr},
                     [&] { return AcquireHandle(update); });
}
// Takes a const request but returns a mutable handle. Worker_ReleaseCommandRequest is its
// counterpart.
QUENDALITH_API Worker_CommandRequest* Worker_AcquireCommandRequest(
    const Worker_CommandRequest* request) {
  return GuardExport(Returns<Worker_CommandRequest*>{nullptr},
                     [&] { return AcquireHandle(request); });
}
QUENDALITH_API Worker_CommandResponse* Worker_AcquireCommandResponse(
    const Worker_CommandResponse* response) {
  return GuardExport(Returns<Worker_CommandResponse*>{nullptr},
                     [&] { return AcquireHandle(response); });
}

// Balances Worker_AcquireComponentData: one release for one acquired handle, and no use of the
// pointer afterwards.
QUENDALITH_API void Worker_ReleaseComponentData(Worker_ComponentData* data) {
  GuardExport(ReturnsNothing{}, [&] { ReleaseHandle(data); });
}
QUENDALITH_API void Worker_ReleaseComponentUpdate(Worker_ComponentUpdate* update) {
  GuardExport(ReturnsNothing{}, [&] { ReleaseHandle(update); });
}
QUENDALITH_API void Worker_ReleaseCommandRequest(Worker_CommandRequest* request) {
  GuardExport(ReturnsNothing{}, [&] { ReleaseHandle(request); });
}
// Each handle type has its own release function, so a response must not go through the request's.
QUENDALITH_API void Worker_ReleaseCommandResponse(Worker_CommandResponse* response) {
  GuardExport(ReturnsNothing{}, [&] { ReleaseHandle(response); });
}

}  // namespace worker::c
