// A worker through the C API over the legacy "RakNet" connection type
// against the test bridge, whose server side runs on a RakNet transport on
// 127.0.0.1: connection with the initial configuration, ops from the
// bridge's messages, a command round trip and both ways the connection ends.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quendalith/c_schema.h"
#include "quendalith/c_worker.h"
#include "tests/runtime/test_bridge.h"
#include "tests/support/lossy_network.h"
#include "tests/runtime/wire_message.h"

namespace quendalith::testing {
namespace {

using namespace worker::c;  // NOLINT: the C API under test
using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;
using quendalith::testing::LossyOptions;
using quendalith::testing::LossyUdpRelay;

constexpr std::uint32_t kComponent = 1000;
constexpr std::int64_t kEntity = 100;
constexpr std::uint8_t kRakNetTransport = 1;

struct SeenOp {
  std::uint8_t type = 0;
  std::int64_t request_id = 0;
  std::int64_t entity_id = 0;
  std::uint8_t status = 0;
  std::string text;
};

class RakNetEndToEnd : public ::testing::Test {
 protected:
  void TearDown() override {
    if (connection_ != nullptr) Worker_Connection_Destroy(connection_);
    bridge_.reset();
    relay_.reset();
  }

  // `relay_options` puts a lossy relay between the worker and the bridge.
  void ConnectWorker(std::optional<LossyOptions> relay_options = std::nullopt) {
    TestBridge::Options options;
    options.transport_type = kRakNetTransport;
    std::string error;
    bridge_ = TestBridge::Start(options, &error);
    ASSERT_NE(bridge_, nullptr) << error;
    std::uint16_t port = bridge_->port();
    if (relay_options) {
      relay_ = std::make_unique<LossyUdpRelay>(*relay_options, port);
      port = relay_->port();
    }
    Worker_ConnectionParameters parameters = Worker_DefaultConnectionParameters();
    parameters.network.connection_type = WORKER_NETWORK_CONNECTION_TYPE_RAKNET;
    parameters.network.connection_timeout_millis = 10000;
    parameters.built_in_metrics_report_period_millis = 0;
    parameters.enable_dynamic_components = 1;
    std::memset(&vtable_, 0, sizeof vtable_);
    parameters.default_component_vtable = &vtable_;
    Worker_ConnectionFuture* future =
        Worker_Test_ConnectDirectAsync("127.0.0.1", port, "tok", nullptr, 0, &parameters);
    ASSERT_NE(future, nullptr);
    connection_ = Worker_ConnectionFuture_Get(future, nullptr);
    Worker_ConnectionFuture_Destroy(future);
    ASSERT_NE(connection_, nullptr);
    ASSERT_EQ(Worker_Connection_GetConnectionStatusCode(connection_), 1)
        << Worker_Connection_GetConnectionStatusDetailString(connection_);
    std::string token;
    ASSERT_TRUE(bridge_->WaitReady(milliseconds(10000), &token));
    EXPECT_EQ(token, "tok");
  }

  std::optional<SeenOp> WaitForOp(std::uint8_t type) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      Worker_OpList* list = Worker_Connection_GetOpList(connection_, 50);
      std::optional<SeenOp> found;
      for (std::uint32_t i = 0; i < list->op_count; ++i) {
        const Worker_Op& op = list->ops[i];
        SeenOp seen;
        seen.type = op.op_type;
        if (op.op_type == WORKER_OP_TYPE_DISCONNECT) {
          seen.status = op.op.disconnect.connection_status_code;
          seen.text = op.op.disconnect.reason;
        } else if (op.op_type == WORKER_OP_TYPE_COMMAND_REQUEST) {
          seen.request_id = op.op.command_request.request_id;
          seen.text = op.op.command_request.caller_worker_id;
        } else if (op.op_type == WORKER_OP_TYPE_COMMAND_RESPONSE) {
          seen.request_id = op.op.command_response.request_id;
          seen.status = op.op.command_response.status_code;
        } else if (op.op_type == WORKER_OP_TYPE_ADD_ENTITY) {
          seen.entity_id = op.op.add_entity.entity_id;
        }
        seen_.push_back(seen);
        if (seen.type == type && !found) found = seen;
      }
      Worker_OpList_Destroy(list);
      if (found) return found;
    }
    return std::nullopt;
  }

  // The next worker message's one top-level field, metrics reports skipped.
  std::optional<WireField> NextMessage(Bytes& keep) {
    for (;;) {
      auto message = bridge_->WaitForMessage();
      if (!message) return std::nullopt;
      keep = std::move(*message);
      const std::string_view bytes(reinterpret_cast<const char*>(keep.data()), keep.size());
      auto fields = SplitFields(bytes);
      if (!fields || fields->size() != 1) return std::nullopt;
      if (fields->front().number != 5) return fields->front();
    }
  }

  void SendEnvelope(std::uint32_t field, const WireMessage& body, std::uint64_t stream = 0) {
    ASSERT_TRUE(bridge_->Send(WireMessage().Message(field, body).bytes(), stream));
  }

  Worker_ComponentVtable vtable_{};
  std::unique_ptr<TestBridge> bridge_;
  std::unique_ptr<LossyUdpRelay> relay_;
  Worker_Connection* connection_ = nullptr;
  std::vector<SeenOp> seen_;
};

TEST_F(RakNetEndToEnd, ConnectsAndTurnsTrafficIntoOps) {
  ConnectWorker();
  EXPECT_STREQ(Worker_Connection_GetWorkerId(connection_), "legacy-worker");
  // Entity messages on their entity's stream, as the bridge sends them.
  const WireMessage data = WireMessage().Message(kComponent, WireMessage().Bytes(1, "lantern"));
  SendEnvelope(2, WireMessage().Varint(1, kEntity), kEntity);
  SendEnvelope(4, WireMessage().Varint(1, kEntity).Varint(2, kComponent).Bytes(3, data.view()),
               kEntity);
  SendEnvelope(3, WireMessage().Varint(1, kEntity), kEntity);
  ASSERT_TRUE(WaitForOp(WORKER_OP_TYPE_REMOVE_ENTITY));
  std::vector<std::uint8_t> kinds;
  for (const SeenOp& op : seen_) {
    if (op.type == WORKER_OP_TYPE_ADD_ENTITY || op.type == WORKER_OP_TYPE_ADD_COMPONENT ||
        op.type == WORKER_OP_TYPE_REMOVE_ENTITY) {
      kinds.push_back(op.type);
    }
  }
  EXPECT_EQ(kinds, (std::vector<std::uint8_t>{WORKER_OP_TYPE_ADD_ENTITY, WORKER_OP_TYPE_ADD_COMPONENT,
                                              WORKER_OP_TYPE_REMOVE_ENTITY}));
  // A worker send reaches the bridge.
  Worker_LogMessage log{};
  log.level = WORKER_LOG_LEVEL_INFO;
  log.logger_name = "e2e";
  log.message = "hello over RakNet";
  Worker_Connection_SendLogMessage(connection_, &log);
  Bytes keep;
  const auto field = NextMessage(keep);
  ASSERT_TRUE(field);
  EXPECT_EQ(field->number, 6u);
}

TEST_F(RakNetEndToEnd, CommandsGoRoundTripBothWays) {
  ConnectWorker();
  const WireMessage payload =
      WireMessage().Message(kComponent, WireMessage().Message(1, WireMessage().Varint(1, 7)));
  const WireMessage request = WireMessage().Message(
      1, WireMessage()
             .Message(1, WireMessage().Varint(1, kEntity).Varint(2, kComponent))
             .Bytes(2, payload.view()));
  SendEnvelope(14, WireMessage().Varint(1, 41).Message(2, request)
                       .Message(3, WireMessage().Varint(1, 5000))
                       .Message(4, WireMessage().Bytes(1, "the-bridge")));
  const auto incoming = WaitForOp(WORKER_OP_TYPE_COMMAND_REQUEST);
  ASSERT_TRUE(incoming);
  EXPECT_EQ(incoming->text, "the-bridge");
  Worker_CommandResponse response{};
  response.component_id = kComponent;
  response.command_index = 1;
  response.schema_type = Schema_CreateCommandResponse();
  EXPECT_EQ(Worker_Connection_SendCommandResponse(connection_, incoming->request_id, &response), 0);
  Bytes keep;
  auto answer = NextMessage(keep);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->number, 10u);
  EXPECT_EQ(FindField(answer->bytes, 1)->varint, 41u);

  Worker_CommandRequest out{};
  out.component_id = kComponent;
  out.command_index = 1;
  out.schema_type = Schema_CreateCommandRequest();
  const std::int64_t id =
      Worker_Connection_SendCommandRequest(connection_, kEntity, &out, nullptr, nullptr);
  ASSERT_GE(id, 0);
  auto begin = NextMessage(keep);
  ASSERT_TRUE(begin);
  ASSERT_EQ(begin->number, 9u);
  const auto wire_id = FindField(begin->bytes, 1);
  ASSERT_TRUE(wire_id);
  const WireMessage reply_payload = WireMessage().Message(kComponent, WireMessage().Marker(2));
  SendEnvelope(15, WireMessage().Varint(1, wire_id->varint)
                       .Message(2, WireMessage().Message(1, WireMessage().Bytes(1, reply_payload.view())))
                       .Message(3, WireMessage().Varint(1, 1)));
  const auto result = WaitForOp(WORKER_OP_TYPE_COMMAND_RESPONSE);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->request_id, id);
  EXPECT_EQ(result->status, 1);
}

// The worker's close reaches the bridge as the end of the session, not as
// stray empty messages.
TEST_F(RakNetEndToEnd, DestroyEndsTheBridgeSessionCleanly) {
  ConnectWorker();
  const std::uint64_t before = bridge_->received_count();
  Worker_Connection_Destroy(connection_);
  connection_ = nullptr;
  EXPECT_TRUE(bridge_->WaitForEnd());
  EXPECT_FALSE(bridge_->WaitForMessage(milliseconds(0)));
  EXPECT_LE(bridge_->received_count(), before + 1);  // at most a last metrics report
}

TEST_F(RakNetEndToEnd, BridgeCloseIsARemoteShutdown) {
  ConnectWorker();
  bridge_->Close();
  const auto op = WaitForOp(WORKER_OP_TYPE_DISCONNECT);
  ASSERT_TRUE(op);
  EXPECT_EQ(op->status, WORKER_CONNECTION_STATUS_CODE_SERVER_SHUTDOWN) << op->text;
  EXPECT_EQ(op->text, "Disconnected: transport remote peer closed the connection");
}

// Through a relay that drops 5 % of the datagrams each way and holds some
// back: every message arrives once and in order in both directions.
TEST_F(RakNetEndToEnd, LossyLinkDeliversEveryMessageOnceInOrder) {
  ConnectWorker(LossyOptions{.seed = 11, .loss = 0.05, .reorder = 0.1, .reorder_delay_ms = 5});
  constexpr int kMessages = 300;
  for (int i = 0; i < kMessages; ++i) {
    const std::string text = "message " + std::to_string(i) + ".";
    Worker_LogMessage log{};
    log.level = WORKER_LOG_LEVEL_INFO;
    log.logger_name = "e2e";
    log.message = text.c_str();
    Worker_Connection_SendLogMessage(connection_, &log);
  }
  for (int i = 0; i < kMessages; ++i) {
    Bytes keep;
    const auto field = NextMessage(keep);
    ASSERT_TRUE(field) << "message " << i;
    ASSERT_EQ(field->number, 6u);
    const std::string expected = "message " + std::to_string(i) + ".";
    EXPECT_NE(std::string(field->bytes).find(expected), std::string::npos) << expected;
  }
  // One stream: order holds within a stream, not across them.
  for (int i = 0; i < kMessages; ++i) SendEnvelope(2, WireMessage().Varint(1, kEntity + i), kEntity);
  std::vector<std::int64_t> added;
  while (added.size() < kMessages) {
    ASSERT_TRUE(WaitForOp(WORKER_OP_TYPE_ADD_ENTITY)) << added.size();
    added.clear();
    for (const SeenOp& op : seen_) {
      if (op.type == WORKER_OP_TYPE_ADD_ENTITY) added.push_back(op.entity_id);
    }
  }
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ(added[static_cast<std::size_t>(i)], kEntity + i);
  EXPECT_GT(relay_->upstream_counters().dropped, 0u);
  EXPECT_GT(relay_->downstream_counters().dropped, 0u);
}

}  // namespace
}  // namespace quendalith::testing
