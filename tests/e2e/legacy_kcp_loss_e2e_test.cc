// A worker through the C API over the legacy "Kcp" connection type (insecure)
// against the test bridge, with a seeded relay between them that drops 5 % of
// the datagrams each way and holds some back: sequence-numbered component
// updates arrive once and in order in both directions.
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
#include "tests/runtime/wire_message.h"
#include "tests/support/lossy_network.h"

namespace quendalith::testing {
namespace {

using namespace worker::c;  // NOLINT: the C API under test
using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;

constexpr std::uint32_t kComponent = 1000;
constexpr std::int64_t kEntity = 100;
constexpr int kUpdates = 300;
// Enough bytes per update that the traffic spans a few hundred datagrams.
const std::string kPadding(400, '.');

class LegacyKcpLossyEndToEnd : public ::testing::Test {
 protected:
  void TearDown() override {
    if (connection_ != nullptr) Worker_Connection_Destroy(connection_);
    bridge_.reset();
    relay_.reset();
  }

  void ConnectThroughRelay(const LossyOptions& relay_options) {
    TestBridge::Options options;
    shunt::LegacyKcpSettings kcp;
    kcp.multiplex_level = 2;
    kcp.security_type = 0;
    options.kcp = kcp;
    std::string error;
    bridge_ = TestBridge::Start(options, &error);
    ASSERT_NE(bridge_, nullptr) << error;
    relay_ = std::make_unique<LossyUdpRelay>(relay_options, bridge_->port());

    Worker_ConnectionParameters parameters = Worker_DefaultConnectionParameters();
    parameters.network.connection_type = WORKER_NETWORK_CONNECTION_TYPE_KCP;
    parameters.network.kcp.multiplex_level = 2;
    parameters.network.kcp.security_type = WORKER_NETWORK_SECURITY_TYPE_INSECURE;
    parameters.network.kcp.enable_erasure_codec = 0;
    parameters.network.connection_timeout_millis = 10000;
    parameters.built_in_metrics_report_period_millis = 0;
    parameters.enable_dynamic_components = 1;
    std::memset(&vtable_, 0, sizeof vtable_);
    parameters.default_component_vtable = &vtable_;
    Worker_ConnectionFuture* future = Worker_Test_ConnectDirectAsync(
        "127.0.0.1", relay_->port(), "tok", nullptr, 0, &parameters);
    ASSERT_NE(future, nullptr);
    connection_ = Worker_ConnectionFuture_Get(future, nullptr);
    Worker_ConnectionFuture_Destroy(future);
    ASSERT_NE(connection_, nullptr);
    ASSERT_EQ(Worker_Connection_GetConnectionStatusCode(connection_), 1)
        << Worker_Connection_GetConnectionStatusDetailString(connection_);
    ASSERT_TRUE(bridge_->WaitReady(milliseconds(10000)));
  }

  // Polls once; keeps field 1 of every component update op.
  void Poll() {
    Worker_OpList* list = Worker_Connection_GetOpList(connection_, 50);
    for (std::uint32_t i = 0; i < list->op_count; ++i) {
      const Worker_Op& op = list->ops[i];
      if (op.op_type == WORKER_OP_TYPE_DISCONNECT) disconnected_ = true;
      if (op.op_type != WORKER_OP_TYPE_COMPONENT_UPDATE) continue;
      Schema_Object* fields =
          Schema_GetComponentUpdateFields(op.op.component_update.update.schema_type);
      const std::uint8_t* bytes = Schema_GetBytes(fields, 1);
      updates_.emplace_back(reinterpret_cast<const char*>(bytes), Schema_GetBytesLength(fields, 1));
    }
    Worker_OpList_Destroy(list);
  }

  void BridgeSends(const std::string& value) {
    const WireMessage state = WireMessage().Message(kComponent, WireMessage().Bytes(1, value));
    ASSERT_TRUE(bridge_->Send(WireMessage()
                                  .Message(8, WireMessage().Varint(1, kEntity).Varint(2, kComponent)
                                                  .Bytes(3, WireMessage().Message(2, state).view()))
                                  .bytes()));
  }

  void WorkerSends(const std::string& value) {
    Worker_ComponentUpdate update{};
    update.component_id = kComponent;
    update.schema_type = Schema_CreateComponentUpdate();
    Schema_Object* fields = Schema_GetComponentUpdateFields(update.schema_type);
    // The object only points at added bytes: give it its own copy.
    std::uint8_t* copy = Schema_AllocateBuffer(fields, static_cast<std::uint32_t>(value.size()));
    std::memcpy(copy, value.data(), value.size());
    Schema_AddBytes(fields, 1, copy, static_cast<std::uint32_t>(value.size()));
    ASSERT_EQ(Worker_Connection_SendComponentUpdate(connection_, kEntity, &update, nullptr), 0);
  }

  // Field 1 of a worker's component update message, if it is one.
  static std::optional<std::string> UpdateValue(const Bytes& message) {
    const std::string_view bytes(reinterpret_cast<const char*>(message.data()), message.size());
    auto update = FindField(bytes, 4);
    if (!update) return std::nullopt;
    auto whole = FindField(update->bytes, 3);
    auto state = whole ? FindField(whole->bytes, 2) : std::nullopt;
    auto object = state ? FindField(state->bytes, kComponent) : std::nullopt;
    auto field = object ? FindField(object->bytes, 1) : std::nullopt;
    if (!field) return std::nullopt;
    return std::string(field->bytes);
  }

  Worker_ComponentVtable vtable_{};
  std::unique_ptr<TestBridge> bridge_;
  std::unique_ptr<LossyUdpRelay> relay_;
  Worker_Connection* connection_ = nullptr;
  std::vector<std::string> updates_;
  bool disconnected_ = false;
};

TEST_F(LegacyKcpLossyEndToEnd, EveryUpdateArrivesOnceInOrderBothWays) {
  ConnectThroughRelay(LossyOptions{.seed = 23, .loss = 0.05, .reorder = 0.1, .reorder_delay_ms = 5});
  const WireMessage data = WireMessage().Message(kComponent, WireMessage().Bytes(1, "start"));
  ASSERT_TRUE(bridge_->Send(WireMessage().Message(2, WireMessage().Varint(1, kEntity)).bytes()));
  ASSERT_TRUE(bridge_->Send(
      WireMessage()
          .Message(4, WireMessage().Varint(1, kEntity).Varint(2, kComponent).Bytes(3, data.view()))
          .bytes()));

  // Both directions at once, interleaved.
  std::vector<std::string> expected_ops, expected_at_bridge;
  for (int i = 0; i < kUpdates; ++i) {
    expected_ops.push_back("b-" + std::to_string(i) + kPadding);
    BridgeSends(expected_ops.back());
    expected_at_bridge.push_back("w-" + std::to_string(i) + kPadding);
    WorkerSends(expected_at_bridge.back());
    if (i % 20 == 0) Poll();
  }

  // Ops: the bridge's updates, each once and in order. The worker's own
  // sends come back as update ops too; they are left out here.
  const auto from_bridge = [&] {
    std::vector<std::string> got;
    for (const std::string& value : updates_) {
      if (value.rfind("b-", 0) == 0) got.push_back(value);
    }
    return got;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (from_bridge().size() < expected_ops.size() && !disconnected_ &&
         std::chrono::steady_clock::now() < deadline) {
    Poll();
  }
  EXPECT_EQ(from_bridge(), expected_ops);

  // Bridge: the worker's updates, each once and in order.
  std::vector<std::string> at_bridge;
  while (at_bridge.size() < expected_at_bridge.size()) {
    auto message = bridge_->WaitForMessage(milliseconds(30000));
    if (!message) break;
    if (auto value = UpdateValue(*message)) at_bridge.push_back(*value);
  }
  EXPECT_EQ(at_bridge, expected_at_bridge);
  // Nothing more than that comes afterwards.
  Poll();
  const auto quiet = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < quiet) {
    auto message = bridge_->WaitForMessage(milliseconds(200));
    if (!message) break;
    EXPECT_FALSE(UpdateValue(*message)) << "a duplicate update";
  }
  EXPECT_EQ(Worker_Connection_IsConnected(connection_), 1);
  const LossyCounters up = relay_->upstream_counters(), down = relay_->downstream_counters();
  EXPECT_GT(up.dropped, 0u) << up.sent;
  EXPECT_GT(down.dropped, 0u) << down.sent;
  EXPECT_GT(relay_->upstream_counters().reordered, 0u);
}

}  // namespace
}  // namespace quendalith::testing
