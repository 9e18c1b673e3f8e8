#include "connection/c_boundary.h"

#include "connection/worker_connection.h"

namespace quendalith {

void FailOnException(const worker::c::Worker_Connection* connection) noexcept {
  if (connection == nullptr) return;
  // The status and the network layer are the user thread's to change: the
  // exported calls run on it, one at a time per connection.
  auto& mutable_connection = const_cast<worker::c::Worker_Connection&>(*connection);
  // A static text: latching it needs no memory, so the status is 2 even
  // when nothing more can be allocated (else the shutdown below would be
  // taken for a local one).
  mutable_connection.LatchStaticStatus(worker::c::WORKER_CONNECTION_STATUS_CODE_INTERNAL_ERROR,
                                       kOutOfMemoryDetail);
  try {
    mutable_connection.network_layer.Shutdown();
  } catch (...) {
  }
}

}  // namespace quendalith
