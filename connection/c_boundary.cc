#include "connection/c_boundary.h"

#include "connection/worker_connection.h"

namespace quendalith {

void FailOnException(const worker::c::Worker_Connection* connection) noexcept {
  if (connection == nullptr) return;
  // The latch takes the first status of any thread; the network layer's
  // latch is locked.
  auto& mutable_connection = const_cast<worker::c::Worker_Connection&>(*connection);
  try {
    mutable_connection.LatchStatus(worker::c::WORKER_CONNECTION_STATUS_CODE_INTERNAL_ERROR,
                                   kOutOfMemoryDetail);
  } catch (...) {
  }
  // Not the stack: the failed call may be a user's callback (a log sink, a
  // vtable callback) that the stack's own thread runs under its locks. The
  // stack closes when the connection is destroyed.
  try {
    mutable_connection.network_layer.StopQueues();
  } catch (...) {
  }
}

}  // namespace quendalith
