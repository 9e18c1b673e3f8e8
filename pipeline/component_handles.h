// Acquired handle records: an independent copy of an op's handle record,
// owned by the caller, with its own copy of the vtable (c_worker_ops.h).
#ifndef QUENDALITH_PIPELINE_COMPONENT_HANDLES_H_
#define QUENDALITH_PIPELINE_COMPONENT_HANDLES_H_

#include "quendalith/c_worker.h"

namespace quendalith {

// Null for a null record, one that carries nothing, a user handle that
// cannot be copied, or when memory runs out.
worker::c::Worker_ComponentData* AcquireHandle(const worker::c::Worker_ComponentData* data);
worker::c::Worker_ComponentUpdate* AcquireHandle(const worker::c::Worker_ComponentUpdate* update);
worker::c::Worker_CommandRequest* AcquireHandle(const worker::c::Worker_CommandRequest* request);
worker::c::Worker_CommandResponse* AcquireHandle(
    const worker::c::Worker_CommandResponse* response);

// Ignores null and records that carry nothing.
void ReleaseHandle(worker::c::Worker_ComponentData* data);
void ReleaseHandle(worker::c::Worker_ComponentUpdate* update);
void ReleaseHandle(worker::c::Worker_CommandRequest* request);
void ReleaseHandle(worker::c::Worker_CommandResponse* response);

}  // namespace quendalith

#endif  // QUENDALITH_PIPELINE_COMPONENT_HANDLES_H_
