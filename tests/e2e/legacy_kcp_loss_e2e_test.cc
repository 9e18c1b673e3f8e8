// A worker through the C API over the legacy "Kcp" connection type (insecure)
// against the test bridge, with a seeded relay between them that drops 5 % of
// the datagrams each way and holds some back: sequence-numbered component
// updates arrive once and in order in both directions.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quendalith/c_schema.h"
#include "quendalith/c_worker.h"
#include "tests/runtime/test_bridge.h"
#include "tests/runtime/wire_message.h"
#include "tests/support/lossy_network.h"
#include "tests/support/worker_end_to_end.h"

namespace quendalith::testing {
namespace {

using namespace worker::c;  // NOLINT: the C API under test
using std::chrono::milliseconds;

constexpr int kUpdates = 300;
// Enough bytes per update that the traffic spans a few hundred datagrams.
const std::string kPadding(400, '.');

class LegacyKcpLossyEndToEnd : public WorkerEndToEnd {
 protected:
  void TearDown() override {
    WorkerEndToEnd::TearDown();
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
    peer_ = Peer::Of(*bridge_);
    relay_ = std::make_unique<LossyUdpRelay>(relay_options, bridge_->port());

    Worker_ConnectionParameters parameters = BaseParameters();
    parameters.network.connection_type = WORKER_NETWORK_CONNECTION_TYPE_KCP;
    parameters.network.kcp.multiplex_level = 2;
    parameters.network.kcp.security_type = WORKER_NETWORK_SECURITY_TYPE_INSECURE;
    parameters.network.kcp.enable_erasure_codec = 0;
    parameters.enable_dynamic_components = 1;
    ASSERT_NO_FATAL_FAILURE(Connect(relay_->port(), "tok", {}, parameters));
    ASSERT_NO_FATAL_FAILURE(AssertConnected());
    ASSERT_TRUE(bridge_->WaitReady(milliseconds(10000)));
  }

  std::unique_ptr<TestBridge> bridge_;
  std::unique_ptr<LossyUdpRelay> relay_;
};

TEST_F(LegacyKcpLossyEndToEnd, EveryUpdateArrivesOnceInOrderBothWays) {
  ConnectThroughRelay(LossyOptions{.seed = 23, .loss = 0.05, .reorder = 0.1, .reorder_delay_ms = 5});
  ASSERT_NO_FATAL_FAILURE(SendEnvelope(2, WireMessage().Varint(1, kEntity)));
  ASSERT_NO_FATAL_FAILURE(SendEnvelope(4, AddComponentBody("start")));

  // Both directions at once, interleaved.
  std::vector<std::string> expected_ops, expected_at_bridge;
  for (int i = 0; i < kUpdates; ++i) {
    expected_ops.push_back("b-" + std::to_string(i) + kPadding);
    SendEnvelope(8, ComponentStateBody(expected_ops.back()));
    expected_at_bridge.push_back("w-" + std::to_string(i) + kPadding);
    SendBytesUpdate(expected_at_bridge.back());
    if (i % 20 == 0) PollOnce();
  }

  // Ops: the bridge's updates, each once and in order. The worker's own
  // sends come back as update ops too; they are left out here.
  const auto from_bridge = [](std::string_view value) { return value.rfind("b-", 0) == 0; };
  EXPECT_EQ(WaitForUpdates(from_bridge, expected_ops.size(), milliseconds(60000)), expected_ops);

  // Bridge: the worker's updates, each once and in order.
  std::vector<std::string> at_bridge;
  while (at_bridge.size() < expected_at_bridge.size()) {
    auto message = bridge_->WaitForMessage(milliseconds(30000));
    if (!message) break;
    if (auto value = UpdateValue(*message)) at_bridge.push_back(*value);
  }
  EXPECT_EQ(at_bridge, expected_at_bridge);
  // Nothing more than that comes afterwards.
  PollOnce();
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
