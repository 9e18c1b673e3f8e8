#include "connection/c_boundary.h"

#include "connection/worker_connection.h"

namespace quendalith {
namespace {

void LatchOutOfMemory(const worker::c::Worker_Connection& connection) noexcept {
  try {
    connection.LatchStatus(worker::c::WORKER_CONNECTION_STATUS_CODE_INTERNAL_ERROR,
                           kOutOfMemoryDetail);
  } catch (...) {
  }
}

}  // namespace

void FailOnException(worker::c::Worker_Connection* connection) noexcept {
  if (connection == nullptr) return;
  LatchOutOfMemory(*connection);
  // The peer must see the end now, not at Destroy: the stack is asked to
  // close and waited for, as a refused argument does.
  try {
    connection->network_layer.Shutdown();
  } catch (...) {
  }
}

void FailOnExceptionInCallback(const worker::c::Worker_Connection* connection) noexcept {
  if (connection == nullptr) return;
  // The latch takes the first status of any thread; the network layer's
  // latch is locked.
  LatchOutOfMemory(*connection);
  // Not the stack: this may be a stack thread under the stack's locks. The
  // writer thread asks for the close once the queues stop.
  try {
    const_cast<worker::c::Worker_Connection&>(*connection).network_layer.StopQueues();
  } catch (...) {
  }
}

}  // namespace quendalith
