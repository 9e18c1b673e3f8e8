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
#include "pipeline/payload_codecs.h"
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

// The bytes of a command request from the runtime for component 54, index
// 1, on `entity_id`.
inline std::vector<std::uint8_t> CommandRequestBytes(std::uint32_t wire_id,
                                                     std::int64_t entity_id = 5) {
  message_pipeline::ToWorkerRoot root;
  auto begin = root->add_begin_command();
  begin.set_request_id(wire_id);
  auto request = begin.add_request().add_entity_command_request();
  request.add_endpoint().set_entity_id(entity_id);
  request.endpoint()->set_component_id(kComponent);
  Schema_CommandRequest* payload = pipeline_testing::RequestWithValue(3);
  auto bytes = CommandRequestToShunt(kComponent, 1, *payload).value();
  Schema_DestroyCommandRequest(payload);
  request.set_payload(pbio::lib::ByteSpan(bytes.data(), bytes.size()));
  const auto serialized = root->Serialize().value();
  return std::vector<std::uint8_t>(serialized.begin(), serialized.end());
}

// Delivers that command request and returns the request id the user
// answers with.
inline std::int64_t ReceiveCommandRequest(ConnectionOverStack& s, std::uint32_t wire_id,
                                          std::int64_t entity_id = 5) {
  s.state->Deliver(CommandRequestBytes(wire_id, entity_id));
  for (int i = 0; i < 400; ++i) {
    for (const Worker_Op& op : s.Poll(10)) {
      if (op.op_type == WORKER_OP_TYPE_COMMAND_REQUEST) return op.op.command_request.request_id;
    }
  }
  ADD_FAILURE() << "no command request op";
  return -1;
}

}  // namespace quendalith::connection_testing

#endif  // QUENDALITH_CONNECTION_TESTING_CONNECTION_H_
