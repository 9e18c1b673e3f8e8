// A whole connection over the modular stack's client runtime against a
// server-role connection manager on a thread of its own, over loopback TCP:
// the initial configuration, traffic both ways, local shutdown, and a
// refused attempt.
#include "connection/modular_stack.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "connection/worker_connection.h"
#include "shunt/runtime/connection_manager_test_support.h"

namespace quendalith {
namespace {

using namespace worker::c;  // NOLINT: the C API under test
using shunt::connection::testing::Event;
using shunt::connection::testing::RecordingPeer;
using shunt::connection::testing::ServerEnd;
using shunt::connection::testing::TcpClientParameters;
using shunt::connection::testing::TestWorker;

template <typename Done>
bool WaitFor(Done&& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::shared_ptr<logging::Logger> QuietLogger() {
  return std::make_shared<logging::Logger>(logging::LogsinkConfigs{});
}

Worker_Connection* Connect(std::uint16_t port, const std::string& token) {
  Worker_ConnectionParameters parameters = Worker_DefaultConnectionParameters();
  parameters.built_in_metrics_report_period_millis = 0;
  return CreateConnection(parameters, ModularStackConnector("127.0.0.1", port,
                                                            TcpClientParameters(token),
                                                            QuietLogger(), {}));
}

class ModularStackEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { server_.RunThread(); }
  void TearDown() override { server_.Stop(); }

  ServerEnd server_;
  RecordingPeer peer_;  // released before the server's shard
};

TEST_F(ModularStackEndToEnd, ConnectsExchangesAndShutsDownLocally) {
  server_.Announce(peer_, "tok", TestWorker("w1"));
  Worker_Connection* connection = Connect(server_.port(), "tok");
  ASSERT_EQ(Worker_Connection_GetConnectionStatusCode(connection), 1)
      << Worker_Connection_GetConnectionStatusDetailString(connection);
  EXPECT_STREQ(Worker_Connection_GetWorkerId(connection), "w1");
  const Worker_WorkerAttributes* attributes = Worker_Connection_GetWorkerAttributes(connection);
  ASSERT_GE(attributes->attribute_count, 1u);
  EXPECT_STREQ(attributes->attributes[0], "physics");
  EXPECT_STREQ(attributes->attributes[attributes->attribute_count - 1], "workerId:w1");

  // Worker to runtime: one serialised FromWorker per send.
  Worker_Connection_SendDeleteEntityRequest(connection, 12, nullptr);
  ASSERT_TRUE(WaitFor([&] { return peer_.received().size() == 1; }));
  FromWorkerRoot sent;
  const auto bytes = peer_.received()[0];
  ASSERT_TRUE(sent->MergeFrom(pbio::lib::ByteSpan(bytes.data(), bytes.size())).ok());
  EXPECT_TRUE(sent->has_begin_command());

  // Runtime to worker: an op in the next lists.
  message_pipeline::ToWorkerRoot added;
  added->add_add_entity().set_entity_id(99);
  const auto serialized = added->Serialize().value();
  peer_.handle.SendRaw(shunt::connection::testing::Bytes(serialized.begin(), serialized.end()), 0,
                       true);
  peer_.handle.Flush();
  bool seen = false;
  for (int i = 0; i < 1000 && !seen; ++i) {
    Worker_OpList* ops = Worker_Connection_GetOpList(connection, 10);
    for (std::uint32_t j = 0; j < ops->op_count; ++j) {
      seen = seen || (ops->ops[j].op_type == WORKER_OP_TYPE_ADD_ENTITY &&
                      ops->ops[j].op.add_entity.entity_id == 99);
    }
    Worker_OpList_Destroy(ops);
  }
  EXPECT_TRUE(seen);

  Worker_Connection_Destroy(connection);
  ASSERT_TRUE(WaitFor([&] {
    const auto events = peer_.events();
    return !events.empty() && events.back().kind == Event::kDisconnect;
  }));
  EXPECT_EQ(peer_.events().back().code, shunt::ErrorCode::REMOTE_SHUTDOWN);
}

TEST_F(ModularStackEndToEnd, RefusedAttemptLatchesTheSetUpFailure) {
  server_.Announce(peer_, "tok", TestWorker("w1"));
  Worker_Connection* connection = Connect(server_.port(), "not-the-token");
  EXPECT_NE(Worker_Connection_GetConnectionStatusCode(connection), 1);
  const std::string detail = Worker_Connection_GetConnectionStatusDetailString(connection);
  EXPECT_EQ(detail.rfind("Connection failed: ", 0), 0u) << detail;
  Worker_OpList* ops = Worker_Connection_GetOpList(connection, 0);
  ASSERT_GT(ops->op_count, 0u);
  EXPECT_EQ(ops->ops[ops->op_count - 1].op_type, WORKER_OP_TYPE_DISCONNECT);
  Worker_OpList_Destroy(ops);
  Worker_Connection_Destroy(connection);
}

TEST(ModularRuntimeParameters, OneShardOfTheRequestedTransport) {
  auto tcp = ModularRuntimeParameters(TcpClientParameters("t"));
  EXPECT_EQ(tcp.execution.tcp_concurrency, 1u);
  EXPECT_EQ(tcp.execution.udp_concurrency, 0u);
  EXPECT_EQ(tcp.graceful_shutdown_timeout_ms, 5000u);
  EXPECT_NE(tcp.protocol_factory, nullptr);
  auto udp = ModularRuntimeParameters(shunt::ClientConnectionParameters{});
  EXPECT_EQ(udp.execution.tcp_concurrency, 0u);
  EXPECT_EQ(udp.execution.udp_concurrency, 1u);
}

}  // namespace
}  // namespace quendalith
