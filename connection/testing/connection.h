// A whole connection over the in-memory stack, for the connection's tests:
// parameters with one counting vtable (component 54), the stack's state to
// deliver and inspect messages, and protoc to decode what was sent.
#ifndef QUENDALITH_CONNECTION_TESTING_CONNECTION_H_
#define QUENDALITH_CONNECTION_TESTING_CONNECTION_H_

#include <gtest/gtest.h>

#include <concepts>
#include <memory>
#include <string>
#include <vector>

#include "connection/connection_parameters.h"
#include "connection/testing/in_memory_stack.h"
#include "connection/testing/network_layer.h"
#include "connection/worker_connection.h"
#include "pipeline/testing/pipeline.h"

namespace quendalith::connection_testing {

using namespace worker::c;  // NOLINT: the C API under test
using pipeline_testing::CallbackCounts;
using testing_stack::InMemoryStackState;
using testing_stack::SentMessage;

inline constexpr std::uint32_t kComponent = 54;

struct ConnectionOverStack {
  // `adjust` may change the parameters before the connection is made.
  template <typename Adjust>
    requires std::invocable<Adjust&, Worker_ConnectionParameters&, InMemoryStackState&>
  explicit ConnectionOverStack(Adjust&& adjust) : state(std::make_shared<InMemoryStackState>()) {
    state->configuration = testing_stack::TestConfiguration();
    vtable = pipeline_testing::CountingVtable(kComponent, &counts);
    parameters = DefaultConnectionParameters();
    parameters.component_vtable_count = 1;
    parameters.component_vtables = &vtable;
    parameters.built_in_metrics_report_period_millis = 0;
    adjust(parameters, *state);
    connection = CreateConnection(parameters, testing_stack::InMemoryConnector(state));
  }
  ConnectionOverStack() : ConnectionOverStack([](Worker_ConnectionParameters&, InMemoryStackState&) {}) {}
  ~ConnectionOverStack() {
    FreeLists();
    Worker_Connection_Destroy(connection);
  }

  // Waits for `count` messages sent in all and returns those not yet taken.
  std::vector<SentMessage> Sent(std::uint64_t count) {
    EXPECT_TRUE(state->WaitForSent(count)) << "only " << state->sent_count() << " sent";
    return state->TakeSent();
  }
  // protoc's text of one sent FromWorker envelope.
  static std::string Decode(const SentMessage& message) {
    return pipeline_testing::Protoc("--decode=quendalith.protocol.FromWorker from_worker.proto",
                                    message.bytes.data(), message.bytes.size());
  }
  // Polls once without waiting.
  std::vector<Worker_Op> Poll(std::uint32_t timeout_millis = 0) {
    Worker_OpList* list = Worker_Connection_GetOpList(connection, timeout_millis);
    std::vector<Worker_Op> ops(list->ops, list->ops + list->op_count);
    lists.push_back(list);
    return ops;
  }
  void FreeLists() {
    for (Worker_OpList* list : lists) Worker_OpList_Destroy(list);
    lists.clear();
  }

  CallbackCounts counts;
  Worker_ComponentVtable vtable{};
  Worker_ConnectionParameters parameters{};
  std::shared_ptr<InMemoryStackState> state;
  std::vector<Worker_OpList*> lists;
  Worker_Connection* connection = nullptr;
};


}  // namespace quendalith::connection_testing

#endif  // QUENDALITH_CONNECTION_TESTING_CONNECTION_H_
