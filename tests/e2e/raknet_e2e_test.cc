// A worker through the C API over the legacy "RakNet" connection type
// against the test bridge, whose server side runs on a RakNet transport on
// 127.0.0.1: connection with the initial configuration, ops from the
// bridge's messages, a command round trip and both ways the connection ends.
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

constexpr std::uint8_t kRakNetTransport = 1;

class RakNetEndToEnd : public WorkerEndToEnd {
 protected:
  void TearDown() override {
    WorkerEndToEnd::TearDown();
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
    peer_ = Peer::Of(*bridge_);
    std::uint16_t port = bridge_->port();
    if (relay_options) {
      relay_ = std::make_unique<LossyUdpRelay>(*relay_options, port);
      port = relay_->port();
    }
    Worker_ConnectionParameters parameters = BaseParameters();
    parameters.network.connection_type = WORKER_NETWORK_CONNECTION_TYPE_RAKNET;
    parameters.enable_dynamic_components = 1;
    ASSERT_NO_FATAL_FAILURE(Connect(port, "tok", {}, parameters));
    ASSERT_NO_FATAL_FAILURE(AssertConnected());
    std::string token;
    ASSERT_TRUE(bridge_->WaitReady(milliseconds(10000), &token));
    EXPECT_EQ(token, "tok");
  }

  std::unique_ptr<TestBridge> bridge_;
  std::unique_ptr<LossyUdpRelay> relay_;
};

TEST_F(RakNetEndToEnd, ConnectsAndTurnsTrafficIntoOps) {
  ConnectWorker();
  EXPECT_STREQ(Worker_Connection_GetWorkerId(connection_), "legacy-worker");
  // Entity messages on their entity's stream, as the bridge sends them.
  PlayEntityLifetime(std::nullopt, kEntity);
  EXPECT_EQ(SeenKinds([](std::uint8_t type) {
              return type == WORKER_OP_TYPE_ADD_ENTITY || type == WORKER_OP_TYPE_ADD_COMPONENT ||
                     type == WORKER_OP_TYPE_REMOVE_ENTITY;
            }),
            (std::vector<std::uint8_t>{WORKER_OP_TYPE_ADD_ENTITY, WORKER_OP_TYPE_ADD_COMPONENT,
                                       WORKER_OP_TYPE_REMOVE_ENTITY}));
  // A worker send reaches the bridge.
  SendNumberedLogs(1, " over RakNet");
  ExpectNumberedLogs(1, " over RakNet");
}

TEST_F(RakNetEndToEnd, CommandsGoRoundTripBothWays) {
  ConnectWorker();
  ExpectCommandsRoundTripBothWays("the-bridge");
}

// The worker's close reaches the bridge as the end of the session, not as
// stray empty messages.
TEST_F(RakNetEndToEnd, DestroyEndsTheBridgeSessionCleanly) {
  ConnectWorker();
  const std::uint64_t before = bridge_->received_count();
  DestroyConnection();
  EXPECT_TRUE(bridge_->WaitForEnd());
  EXPECT_FALSE(bridge_->WaitForMessage(milliseconds(0)));
  EXPECT_LE(bridge_->received_count(), before + 1);  // at most a last metrics report
}

TEST_F(RakNetEndToEnd, BridgeCloseIsARemoteShutdown) {
  ConnectWorker();
  bridge_->Close();
  ExpectDisconnect(WORKER_CONNECTION_STATUS_CODE_SERVER_SHUTDOWN,
                   "Disconnected: transport remote peer closed the connection");
}

// Through a relay that drops 5 % of the datagrams each way and holds some
// back: every message arrives once and in order in both directions.
TEST_F(RakNetEndToEnd, LossyLinkDeliversEveryMessageOnceInOrder) {
  ConnectWorker(LossyOptions{.seed = 11, .loss = 0.05, .reorder = 0.1, .reorder_delay_ms = 5});
  constexpr int kMessages = 300;
  // Long enough that each message needs a datagram of its own: the peer packs
  // short messages together, and too few datagrams may all get through.
  const std::string suffix(1000, '.');
  SendNumberedLogs(kMessages, suffix);
  ExpectNumberedLogs(kMessages, suffix);
  // One stream: order holds within a stream, not across them.
  for (int i = 0; i < kMessages; ++i) SendEnvelope(2, WireMessage().Varint(1, kEntity + i), kEntity);
  const std::vector<std::int64_t> added = WaitForAddedEntities(kMessages, milliseconds(60000));
  ASSERT_EQ(added.size(), std::size_t(kMessages));
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ(added[static_cast<std::size_t>(i)], kEntity + i);
  EXPECT_GT(relay_->upstream_counters().dropped, 0u);
  EXPECT_GT(relay_->downstream_counters().dropped, 0u);
}

}  // namespace
}  // namespace quendalith::testing
