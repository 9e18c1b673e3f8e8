// A worker and the test bridge at different multiplex levels over the legacy
// "Tcp" and "Kcp" types, through the C API: whether the worker connects,
// which of the two sides' messages on streams 0 and 1 arrive, and how the
// worker learns that the bridge has ended. One table row per combination;
// the equal levels are the baseline. A connect expected to fail has 2 s, a
// heartbeat gives up after 2 s of silence: every row ends in seconds.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <ostream>
#include <optional>
#include <string>
#include <thread>

#include "quendalith/c_schema.h"
#include "quendalith/c_worker.h"
#include "tests/runtime/test_bridge.h"
#include "tests/runtime/wire_message.h"
#include "tests/support/worker_end_to_end.h"

namespace quendalith::testing {
namespace {

using namespace worker::c;  // NOLINT: the C API under test
using std::chrono::milliseconds;

constexpr std::uint32_t kFailingConnectTimeoutMs = 2000;
// An interval far above the time-out: a bridge that has gone is noticed
// within the time-out of its last datagram, not after the next ping.
constexpr std::uint64_t kHeartbeatIntervalMs = 30000;
constexpr std::uint64_t kHeartbeatTimeoutMs = 2000;

struct Case {
  const char* name;
  bool kcp;
  std::uint8_t bridge_level;
  std::uint8_t worker_level;
  // The connect: status, and the start and end of its detail text.
  std::uint8_t connect_status;
  std::string detail_head;
  std::string detail_tail;
  // Once connected: whether the worker's messages on stream 1 reach the
  // bridge (checked only where the bridge's socket is known: not on "Tcp"
  // with more worker sockets, whose extra ones the bridge never accepts
  // and may be any of them), whether the bridge's on stream 1 reach the
  // worker, and the disconnect the worker sees when the bridge ends.
  std::optional<bool> bridge_gets_stream_1;
  bool worker_gets_stream_1;
  std::uint8_t end_status;
  std::string end_text;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

std::string PrintName(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

constexpr char kClosed[] = "Disconnected: transport remote peer closed the connection";
constexpr char kTimedOut[] = "Disconnected: transport remote peer timed out";

const Case kCases[] = {
    {"Tcp2And2", false, 2, 2, WORKER_CONNECTION_STATUS_CODE_SUCCESS, "", "", true, true,
     WORKER_CONNECTION_STATUS_CODE_SERVER_SHUTDOWN, kClosed},
    // The worker's second socket waits in the bridge's listen queue; what
    // the worker writes there is never read.
    {"TcpBridge1Worker2", false, 1, 2, WORKER_CONNECTION_STATUS_CODE_SUCCESS, "", "", std::nullopt,
     true, WORKER_CONNECTION_STATUS_CODE_SERVER_SHUTDOWN, kClosed},
    // The bridge waits for a second socket before it sends the configuration.
    {"TcpBridge2Worker1", false, 2, 1, WORKER_CONNECTION_STATUS_CODE_TIMEOUT,
     "Connection failed: timeout while waiting for initial configuration", "", false, false, 0, ""},
    // The library's default level: the bridge's listen queue holds a few
    // sockets, the rest never connect.
    {"TcpBridge1Worker32", false, 1, 32, WORKER_CONNECTION_STATUS_CODE_TIMEOUT,
     "Connection failed: TCP stream ", ": connection timed out", false, false, 0, ""},
    {"Kcp2And2", true, 2, 2, WORKER_CONNECTION_STATUS_CODE_SUCCESS, "", "", true, true,
     WORKER_CONNECTION_STATUS_CODE_SERVER_SHUTDOWN, kClosed},
    // The bridge's KCP stream 2 does not exist at the worker: its datagrams
    // are dropped; the first end marker ends the worker's single stream.
    {"KcpBridge2Worker1", true, 2, 1, WORKER_CONNECTION_STATUS_CODE_SUCCESS, "", "", true, false,
     WORKER_CONNECTION_STATUS_CODE_SERVER_SHUTDOWN, kClosed},
    // The worker's stream 2 does not exist at the bridge; one end marker
    // never ends the worker's two streams: the heartbeat notices the
    // bridge has gone.
    {"KcpBridge1Worker2", true, 1, 2, WORKER_CONNECTION_STATUS_CODE_SUCCESS, "", "", false, true,
     WORKER_CONNECTION_STATUS_CODE_NETWORK_ERROR, kTimedOut},
};

class LegacyMultiplex : public WorkerEndToEnd, public ::testing::WithParamInterface<Case> {
 protected:
  void TearDown() override {
    // The worker first: a "Kcp" bridge whose stream the worker lacks waits
    // for the worker's close before its own shutdown ends.
    DestroyConnection();
    if (closing_.joinable()) closing_.join();
    bridge_.reset();
  }

  void SendUpdate(std::int64_t entity) {
    Worker_ComponentUpdate update{};
    update.component_id = kComponent;
    update.schema_type = Schema_CreateComponentUpdate();
    Schema_AddDouble(Schema_GetComponentUpdateFields(update.schema_type), 2, 1.5);
    ASSERT_EQ(Worker_Connection_SendComponentUpdate(connection_, entity, &update, nullptr), 0);
  }

  // The entity ids of the worker's component updates the bridge has, once
  // `count` came or the wait passed.
  std::vector<std::int64_t> BridgeUpdates(std::size_t count, milliseconds wait) {
    std::vector<std::int64_t> entities;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (entities.size() < count) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      auto message =
          bridge_->WaitForMessage(std::chrono::ceil<milliseconds>(deadline - now));
      if (!message) continue;
      const std::string_view bytes(reinterpret_cast<const char*>(message->data()),
                                   message->size());
      auto update = FindField(bytes, 4);
      if (!update) continue;
      if (auto entity = FindField(update->bytes, 1)) {
        entities.push_back(static_cast<std::int64_t>(entity->varint));
      }
    }
    return entities;
  }

  std::unique_ptr<TestBridge> bridge_;
  std::thread closing_;
};

TEST_P(LegacyMultiplex, ConnectsExchangesAndEndsAsTheTableSays) {
  const Case& c = GetParam();
  TestBridge::Options options;
  options.multiplex_level = c.bridge_level;
  Worker_ConnectionParameters parameters = BaseParameters();
  if (c.connect_status != WORKER_CONNECTION_STATUS_CODE_SUCCESS) {
    parameters.network.connection_timeout_millis = kFailingConnectTimeoutMs;
  }
  if (c.kcp) {
    shunt::LegacyKcpSettings kcp;
    kcp.multiplex_level = c.bridge_level;
    kcp.security_type = 0;
    kcp.heartbeat_interval_ms = kHeartbeatIntervalMs;
    kcp.heartbeat_timeout_ms = kHeartbeatTimeoutMs;
    options.kcp = kcp;
    parameters.network.connection_type = WORKER_NETWORK_CONNECTION_TYPE_KCP;
    parameters.network.kcp.multiplex_level = c.worker_level;
    parameters.network.kcp.security_type = WORKER_NETWORK_SECURITY_TYPE_INSECURE;
    parameters.network.kcp.heartbeat.interval_millis = kHeartbeatIntervalMs;
    parameters.network.kcp.heartbeat.timeout_millis = kHeartbeatTimeoutMs;
  } else {
    parameters.network.connection_type = WORKER_NETWORK_CONNECTION_TYPE_TCP;
    parameters.network.tcp.multiplex_level = c.worker_level;
  }
  std::string error;
  bridge_ = TestBridge::Start(options, &error);
  ASSERT_NE(bridge_, nullptr) << error;
  peer_ = Peer::Of(*bridge_);

  Connect(bridge_->port(), "tok", "", parameters);
  const std::string detail = Worker_Connection_GetConnectionStatusDetailString(connection_);
  ASSERT_EQ(Worker_Connection_GetConnectionStatusCode(connection_), c.connect_status) << detail;
  EXPECT_EQ(detail.substr(0, c.detail_head.size()), c.detail_head) << detail;
  ASSERT_GE(detail.size(), c.detail_tail.size()) << detail;
  EXPECT_EQ(detail.substr(detail.size() - c.detail_tail.size()), c.detail_tail) << detail;
  if (c.connect_status != WORKER_CONNECTION_STATUS_CODE_SUCCESS) return;

  // Bridge to worker: entity 100 on stream 0, 101 on stream 1.
  SendEnvelope(2, WireMessage().Varint(1, kEntity), 0);
  SendEnvelope(2, WireMessage().Varint(1, kEntity + 1), 1);
  const std::vector<std::int64_t> sent{kEntity, kEntity + 1};
  const std::vector<std::int64_t> first{kEntity};
  auto added = WaitForAddedEntities(2, milliseconds(c.worker_gets_stream_1 ? 10000 : 1000));
  std::sort(added.begin(), added.end());
  EXPECT_EQ(added, c.worker_gets_stream_1 ? sent : first);

  // Worker to bridge: the update of entity e goes on stream e.
  if (c.bridge_gets_stream_1) {
    ASSERT_TRUE(bridge_->WaitReady(milliseconds(10000)));
    ASSERT_NO_FATAL_FAILURE(SendUpdate(kEntity));
    ASSERT_NO_FATAL_FAILURE(SendUpdate(kEntity + 1));
    const bool both = *c.bridge_gets_stream_1;
    auto updates = BridgeUpdates(2, milliseconds(both ? 10000 : 1000));
    std::sort(updates.begin(), updates.end());
    EXPECT_EQ(updates, both ? sent : first);
  }

  // The bridge ends. Its shutdown may wait for the worker (see TearDown):
  // on a thread of its own, while the worker is polled.
  const auto closed = std::chrono::steady_clock::now();
  closing_ = std::thread([this] { bridge_->Close(); });
  ExpectDisconnect(c.end_status, c.end_text);
  // The time-out and the bridge's shutdown; the next ping is 30 s away.
  EXPECT_LT(std::chrono::steady_clock::now() - closed, milliseconds(8000));
}

INSTANTIATE_TEST_SUITE_P(Levels, LegacyMultiplex, ::testing::ValuesIn(kCases), PrintName);

}  // namespace
}  // namespace quendalith::testing
