/*
 * Connects a real connection object to an in-memory stack whose state is shared by the functions
 * below. Each connect replaces that state, so the wait and close functions act on the latest
 * connection and need a connect first.
 */
#include "connection_in_memory_fixture.h"

#include <memory>

#include "connection/testing/in_memory_stack.h"
#include "connection/worker_connection.h"

namespace {

std::shared_ptr<quendalith::testing_stack::InMemoryStackState>& State() {
  static std::shared_ptr<quendalith::testing_stack::InMemoryStackState> state;
  return state;
}

}  // namespace

extern "C" worker::c::Worker_Connection* connection_fixture_connect(
    const worker::c::Worker_ConnectionParameters* parameters) {
  State() = std::make_shared<quendalith::testing_stack::InMemoryStackState>();
  State()->configuration.worker_id = "worker-1";
  return quendalith::CreateConnection(*parameters,
                                      quendalith::testing_stack::InMemoryConnector(State()));
}

extern "C" uint64_t connection_fixture_wait_sent(uint64_t count) {
  State()->WaitForSent(count);
  return State()->sent_count();
}

extern "C" void connection_fixture_remote_close(void) {
  State()->End(quendalith::shunt::ErrorCode::REMOTE_SHUTDOWN, "closed by the runtime");
}

extern "C" worker::c::Worker_OpList* connection_fixture_poll_for(
    worker::c::Worker_Connection* connection, uint8_t op_type) {
  // At most 400 polls of up to 10 ms, about 4 seconds of waiting in all.
  for (int i = 0; i < 400; ++i) {
    worker::c::Worker_OpList* ops = worker::c::Worker_Connection_GetOpList(connection, 10);
    for (uint32_t j = 0; j < ops->op_count; ++j) {
      // The whole list is handed over, other ops included. Lists without a match are destroyed, so
      // their ops never reach the caller.
      if (ops->ops[j].op_type == op_type) return ops;
    }
    worker::c::Worker_OpList_Destroy(ops);
  }
  return nullptr;
}
