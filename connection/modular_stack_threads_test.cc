// A whole connection over the modular stack's client runtime against a
// server-role connection manager on a thread of its own, over loopback TCP:
// the initial configuration, traffic both ways, local shutdown, and a
// refused attempt.
#include "connection/modular_stack.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "connection/worker_connection.h"
#include "pipeline/payload_codecs.h"
#include "pipeline/testing/pipeline.h"
#include "shunt/runtime/testing/connection_manager.h"

namespace quendalith {
namespace {

using namespace worker::c;  // NOLINT: the C API under test
using shunt::connection::testing::Event;
using shunt::connection::testing::RecordingPeer;
using shunt::connection::testing::ServerEnd;
using shunt::connection::testing::TcpClientParameters;
using shunt::connection::testing::TestWorker;

// Polls about once a millisecond for up to 10 seconds, because the peer's records are filled from
// another thread. The condition is tested before the clock, so it gets one more chance after the
// last sleep even if the deadline has passed by then.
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

// Connects to the loopback server with the given token. The caller owns the result and must
// destroy it, also when the attempt failed.
Worker_Connection* Connect(std::uint16_t port, const std::string& token) {
  Worker_ConnectionParameters parameters = Worker_DefaultConnectionParameters();
  // The first test waits for exactly one received message, and a built-in metrics report arriving
  // as well would break that count.
  parameters.built_in_metrics_report_period_millis = 0;
  return CreateConnection(parameters, ModularStackConnector("127.0.0.1", port,
                                                            TcpClientParameters(token),
                                                            QuietLogger(), {}));
}

// Runs the server on its own thread for each test. Stop is called in TearDown, before either
// member is destroyed; members then go in reverse order of declaration, so the order of these two
// fields matters.
class ModularStackEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { server_.RunThread(); }
  void TearDown() override { server_.Stop(); }

  ServerEnd server_;
  RecordingPeer peer_;  // released before the server's shard
};

TEST_F(ModularStackEndToEnd, ConnectsExchangesAndShutsDownLocally) {
  // The token must be known to the server before the client presents it, so the announcement comes
  // before the connect.
  server_.Announce(peer_, "tok", TestWorker("w1"));
  Worker_Connection* connection = Connect(server_.port(), "tok");
  ASSERT_EQ(Worker_Connection_GetConnectionStatusCode(connection), 1)
      << Worker_Connection_GetConnectionStatusDetailString(connection);
  EXPECT_STREQ(Worker_Connection_GetWorkerId(connection), "w1");
  const Worker_WorkerAttributes* attributes = Worker_Connection_GetWorkerAttributes(connection);
  // Asserted, not just expected: with a count of 0 the "count - 1" index below would wrap round to
  // a huge value.
  ASSERT_GE(attributes->attribute_count, 1u);
  EXPECT_STREQ(attributes->attributes[0], "physics");
  // The connector appends this entry after the layers the server sent, which is why it is looked
  // for at the end.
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
  // The op may arrive some lists later, after other ops, so up to 1000 lists are searched. Each
  // one is destroyed before the next is fetched.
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
    // One snapshot serves both the empty test and the look at the last event, so they cannot
    // disagree while the server thread adds more.
    const auto events = peer_.events();
    return !events.empty() && events.back().kind == Event::kDisconnect;
  }));
  // The client closed the connection, so from the server's side the shutdown is a remote one.
  EXPECT_EQ(peer_.events().back().code, shunt::ErrorCode::REMOTE_SHUTDOWN);
}

// Runtime-to-worker traffic mixing plain updates (decoded on the receiving
// thread) of a component without callbacks, updates whose deserialize
// callback runs, and other ops, through a small receive queue that fills:
// every op arrives once and in the order sent, its schema object readable,
// and the callbacks run on one thread, never the user's.
TEST_F(ModularStackEndToEnd, MixedUpdatesAndOpsArriveOnceInOrderThroughAFullQueue) {
  constexpr std::uint32_t kPlain = 55, kCalled = 54;
  constexpr int kMessages = 600;
  struct Calls {
    std::mutex mutex;
    std::set<std::thread::id> threads;
  } calls;
  Worker_ComponentVtable vtables[2] = {};
  // The first table sets only its id, so component 55 has no callbacks; the second gives component
  // 54 a deserialize callback.
  vtables[0].component_id = kPlain;
  vtables[1].component_id = kCalled;
  vtables[1].user_data = &calls;
  vtables[1].component_update_deserialize =
      [](std::uint32_t, void* user_data, Schema_ComponentUpdate*,
         Worker_ComponentUpdateHandle** out) -> std::uint8_t {
    auto* c = static_cast<Calls*>(user_data);
    std::lock_guard lock(c->mutex);
    // A set keeps each thread id once, so its size at the end is the number of different threads
    // that ran the callback. The lock covers calls from more than one thread, the very case the
    // test must be able to detect.
    c->threads.insert(std::this_thread::get_id());
    *out = nullptr;
    return 1;
  };
  server_.Announce(peer_, "tok", TestWorker("w1"));
  Worker_ConnectionParameters parameters = Worker_DefaultConnectionParameters();
  parameters.built_in_metrics_report_period_millis = 0;
  // Far smaller than the 600 messages, so the queue can fill while the reader is still draining
  // it.
  parameters.receive_queue_capacity = 16;
  parameters.component_vtable_count = 2;
  parameters.component_vtables = vtables;
  Worker_Connection* connection = CreateConnection(
      parameters, ModularStackConnector("127.0.0.1", server_.port(), TcpClientParameters("tok"),
                                        QuietLogger(), {}));
  ASSERT_EQ(Worker_Connection_GetConnectionStatusCode(connection), 1);

  // Entity ids number the messages; the kind follows a pattern.
  const auto kind_of = [](int i) { return i % 7 == 3 ? 0 : i % 5 == 1 ? 2 : 1; };
  // Sending has its own thread so that the test thread can read lists at the same time. Until the
  // join below, no ASSERT may be used here: its early return would destroy a joinable thread and
  // end the program.
  std::thread runtime([&] {
    for (int i = 0; i < kMessages; ++i) {
      message_pipeline::ToWorkerRoot envelope;
      // 0 is an added entity, 1 a plain update and 2 an update with a callback. The test for 0
      // comes first: message 1 is kind 2, message 3 is kind 0, and message 31 matches both
      // patterns but is kind 0.
      const int kind = kind_of(i);
      if (kind == 0) {
        envelope->add_add_entity().set_entity_id(i);
      } else {
        const std::uint32_t c = kind == 1 ? kPlain : kCalled;
        // The message number is both the entity id and the value inside the update, which lets the
        // reader check that a payload still belongs to its op.
        OwnedComponentUpdate update(pipeline_testing::UpdateWithValue(i));
        const auto payload = ComponentUpdateToShunt(c, *update).value();
        auto m = envelope->add_component_update();
        m.set_entity_id(i);
        m.set_component_id(c);
        m.set_entity_component_update(m.Copy(pbio::lib::ByteSpan(payload.data(), payload.size())));
      }
      const auto bytes = envelope->Serialize().value();
      peer_.handle.SendRaw(shunt::connection::testing::Bytes(bytes.begin(), bytes.end()), 0,
                           true);
      // Flushes after messages 49, 99 and so on, so the traffic leaves in runs of 50.
      if (i % 50 == 49) peer_.handle.Flush();
    }
    // Covers a tail shorter than 50. With 600 messages the loop has already flushed at 599, but
    // another total would need this.
    peer_.handle.Flush();
  });
  std::vector<std::pair<int, std::int64_t>> seen;  // (kind, entity)
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Stops once 600 ops are collected or after 20 seconds, so a lost op fails the size check below
  // instead of hanging the test.
  while (seen.size() < static_cast<std::size_t>(kMessages) &&
         std::chrono::steady_clock::now() < deadline) {
    Worker_OpList* ops = Worker_Connection_GetOpList(connection, 10);
    for (std::uint32_t j = 0; j < ops->op_count; ++j) {
      const Worker_Op& op = ops->ops[j];
      if (op.op_type == WORKER_OP_TYPE_ADD_ENTITY) seen.emplace_back(0, op.op.add_entity.entity_id);
      if (op.op_type == WORKER_OP_TYPE_COMPONENT_UPDATE) {
        const auto& u = op.op.component_update;
        // Turns the component id back into the kind number, so that the pair can be compared with
        // kind_of for the same position.
        seen.emplace_back(u.update.component_id == kPlain ? 1 : 2, u.entity_id);
        // The schema object stays readable until the list goes.
        EXPECT_EQ(Schema_GetInt32(Schema_GetComponentUpdateFields(u.update.schema_type), 1),
                  u.entity_id);
      }
    }
    Worker_OpList_Destroy(ops);
  }
  runtime.join();
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i) {
    // Position, kind and entity id must all agree, so a swapped, repeated or lost op shows up at
    // the first index where it matters.
    ASSERT_EQ(seen[i], std::make_pair(kind_of(i), std::int64_t{i})) << "op " << i;
  }
  {
    std::lock_guard lock(calls.mutex);
    // Exactly one thread also proves that the callback ran at all, since an empty set would fail.
    EXPECT_EQ(calls.threads.size(), 1u);
    EXPECT_EQ(calls.threads.count(std::this_thread::get_id()), 0u);
  }
  // The callback's user data points at the local calls, so the connection must be gone before this
  // function returns.
  Worker_Connection_Destroy(connection);
}

// A refused attempt still yields a connection object: the failure is read from its status and from
// a final disconnect op.
TEST_F(ModularStackEndToEnd, RefusedAttemptLatchesTheSetUpFailure) {
  server_.Announce(peer_, "tok", TestWorker("w1"));
  Worker_Connection* connection = Connect(server_.port(), "not-the-token");
  EXPECT_NE(Worker_Connection_GetConnectionStatusCode(connection), 1);
  const std::string detail = Worker_Connection_GetConnectionStatusDetailString(connection);
  // Finding the text at position 0 makes this a prefix test; the rest of the detail is left open.
  EXPECT_EQ(detail.rfind("Connection failed: ", 0), 0u) << detail;
  Worker_OpList* ops = Worker_Connection_GetOpList(connection, 0);
  // Guards the "op_count - 1" index below against an empty list.
  ASSERT_GT(ops->op_count, 0u);
  EXPECT_EQ(ops->ops[ops->op_count - 1].op_type, WORKER_OP_TYPE_DISCONNECT);
  Worker_OpList_Destroy(ops);
  Worker_Connection_Destroy(connection);
}

// Needs no server, as it only reads the parameters. Default client parameters hold no TCP
// settings, so the second half takes the UDP branch.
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
