// A worker through the C API over the legacy "Tcp" connection type (or, with
// QW_LEGACY_E2E_KCP set to "insecure", "fec", "dtls" or "dtls_fec", the
// "Kcp" type) against the test bridge: connection with the initial
// configuration, ops from the bridge's messages, every send kind on the
// wire, commands round trip, delta encoding both ways, and each way the
// connection ends. The run against the independent Python bridge is
// legacy_python_pair_test (tests/runtime).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "quendalith/c_schema.h"
#include "quendalith/c_worker.h"
#include "shunt/negotiation/testing/binary_logger.h"
#include "tests/runtime/test_bridge.h"
#include "tests/runtime/test_certificate.h"
#include "tests/runtime/wire_message.h"
#include "tests/support/worker_end_to_end.h"

namespace quendalith::testing {
namespace {

using namespace worker::c;  // NOLINT: the C API under test
using std::chrono::milliseconds;

// The "Kcp" variant of the suite: "insecure", "fec" (insecure with erasure
// coding), "dtls", "dtls_fec", or empty for "Tcp".
std::string KcpMode() {
  const char* mode = std::getenv("QW_LEGACY_E2E_KCP");
  return mode != nullptr ? mode : "";
}
bool Dtls() { return KcpMode().rfind("dtls", 0) == 0; }
bool ErasureCoded() { return KcpMode() == "fec" || KcpMode() == "dtls_fec"; }

// The bridge's certificate for the DTLS variants, made once per run.
const TestCertificate& Certificate() {
  static const TestCertificate* certificate = new TestCertificate();
  return *certificate;
}

class LegacyEndToEnd : public WorkerEndToEnd {
 protected:
  // The bridge options on the transport of this run of the suite.
  static TestBridge::Options WithTransport(TestBridge::Options options) {
    if (!KcpMode().empty()) {
      shunt::LegacyKcpSettings kcp;
      kcp.multiplex_level = 2;
      kcp.security_type = Dtls() ? 1 : 0;
      if (ErasureCoded()) kcp.erasure_codec = shunt::transport::KcpErasureCodec{};
      options.kcp = kcp;
      if (Dtls()) {
        options.certificate = Certificate().certificate;
        options.private_key = Certificate().key;
      }
    }
    return options;
  }

  void StartBridge(const TestBridge::Options& options = {}) {
    if (Dtls()) {
      ASSERT_TRUE(Certificate().ok) << "openssl could not make a certificate";
    }
    std::string error;
    bridge_ = TestBridge::Start(WithTransport(options), &error);
    ASSERT_NE(bridge_, nullptr) << error;
    peer_ = Peer::Of(*bridge_);
  }

  Worker_ConnectionParameters Parameters() {
    Worker_ConnectionParameters parameters = BaseParameters();
    parameters.network.connection_type = WORKER_NETWORK_CONNECTION_TYPE_TCP;
    parameters.network.tcp.multiplex_level = 1;
    if (!KcpMode().empty()) {
      parameters.network.connection_type = WORKER_NETWORK_CONNECTION_TYPE_KCP;
      parameters.network.kcp.multiplex_level = 2;
      parameters.network.kcp.security_type =
          Dtls() ? WORKER_NETWORK_SECURITY_TYPE_TLS : WORKER_NETWORK_SECURITY_TYPE_INSECURE;
      parameters.network.kcp.enable_erasure_codec = ErasureCoded() ? 1 : 0;
    }
    return parameters;
  }

  void Connect(const Worker_ConnectionParameters& parameters, std::uint16_t port,
               const char* token = "tok", const std::string* trust = nullptr) {
    // The DTLS variants trust the bridge's certificate as the deployment's.
    const std::string& trusted =
        trust != nullptr ? *trust : Dtls() ? Certificate().certificate : std::string();
    WorkerEndToEnd::Connect(port, token, trusted, parameters);
  }

  void ConnectWorker(const TestBridge::Options& options = {}) {
    StartBridge(options);
    Worker_ConnectionParameters parameters = Parameters();
    parameters.enable_dynamic_components = 1;
    Connect(parameters, bridge_->port());
    ASSERT_NO_FATAL_FAILURE(AssertConnected());
    std::string token;
    ASSERT_TRUE(bridge_->WaitReady(milliseconds(10000), &token));
    EXPECT_EQ(token, "tok");
  }

  std::unique_ptr<TestBridge> bridge_;
};

TEST_F(LegacyEndToEnd, ConnectsWithTheInitialConfiguration) {
  ConnectWorker();
  EXPECT_STREQ(Worker_Connection_GetWorkerId(connection_), "legacy-worker");
  const auto flag = WaitForOp(WORKER_OP_TYPE_FLAG_UPDATE);
  ASSERT_TRUE(flag);
  EXPECT_EQ(flag->text, "mode=test");
  const Worker_WorkerAttributes* attributes = Worker_Connection_GetWorkerAttributes(connection_);
  ASSERT_EQ(attributes->attribute_count, 1u);
  EXPECT_STREQ(attributes->attributes[0], "physics");  // no "workerId:" on this stack
}

TEST_F(LegacyEndToEnd, ScriptedTrafficBecomesOps) {
  ConnectWorker();
  EXPECT_EQ(PlayEntityLifetime(8),  // 8: a component update
            (std::vector<std::uint8_t>{WORKER_OP_TYPE_ADD_ENTITY, WORKER_OP_TYPE_ADD_COMPONENT,
                                       WORKER_OP_TYPE_COMPONENT_UPDATE,
                                       WORKER_OP_TYPE_REMOVE_COMPONENT,
                                       WORKER_OP_TYPE_REMOVE_ENTITY}));
}

TEST_F(LegacyEndToEnd, EverySendKindReachesTheBridge) {
  ConnectWorker();
  ExpectEverySendKindReaches();
}

TEST_F(LegacyEndToEnd, CommandsGoRoundTripBothWays) {
  ConnectWorker();
  ExpectCommandsRoundTripBothWays("the-bridge");
}

// With binary diffs for every component, updates travel as diffs in both
// directions and arrive whole.
TEST_F(LegacyEndToEnd, DeltaEncodedUpdatesArriveWholeBothWays) {
  TestBridge::Options options;
  options.component_diff_default = 2;  // binary_v1
  ConnectWorker(options);
  Bytes value(300);
  for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<std::uint8_t>(i * 7);
  SendEnvelope(2, WireMessage().Varint(1, kEntity));
  for (int round = 0; round < 3; ++round) {
    value[static_cast<std::size_t>(round) * 10] ^= 0xFF;
    const std::string_view view(reinterpret_cast<const char*>(value.data()), value.size());
    // Bridge to worker.
    SendEnvelope(8, ComponentStateBody(view));
    // The worker's own sends come back as update ops too: look for ours.
    const auto arrived = [&] {
      for (const SeenOp& op : seen_) {
        if (op.type == WORKER_OP_TYPE_COMPONENT_UPDATE && op.field == value) return true;
      }
      return false;
    };
    while (!arrived()) ASSERT_TRUE(WaitForOp(WORKER_OP_TYPE_COMPONENT_UPDATE)) << "round " << round;
    // Worker to bridge.
    ASSERT_NO_FATAL_FAILURE(SendBytesUpdate(view));
    Bytes keep;
    auto sent = NextMessage(keep);
    ASSERT_TRUE(sent);
    ASSERT_EQ(sent->number, 4u);
    EXPECT_FALSE(FindField(sent->bytes, 4)) << "the bridge sees no field diffs";
    EXPECT_EQ(UpdateValue(keep), std::string(view)) << "round " << round;
  }
  // Both caches of the bridge hold the entity until it is removed.
  auto instance = bridge_->session().current_instance();
  EXPECT_EQ(instance->caches.receive.cached_entity_count(), 1u);
}

TEST_F(LegacyEndToEnd, BridgeCloseIsARemoteShutdown) {
  ConnectWorker();
  bridge_->Close();
  ExpectDisconnect(WORKER_CONNECTION_STATUS_CODE_SERVER_SHUTDOWN,
                   "Disconnected: transport remote peer closed the connection");
}

// A peer that once sends a message whose KCP fragment numbers do not count
// down (2 then 0) has broken that stream for good: the worker acknowledged
// the segments, so nothing after them can ever be delivered in order. The
// connection used to stay up while the stream stopped in silence; it must
// fail, naming the stream and the fault.
TEST_F(LegacyEndToEnd, BrokenKcpFragmentRunFailsTheConnection) {
  // Raw segments skip the erasure coder, which the worker's decoder expects.
  if (KcpMode().empty() || ErasureCoded()) GTEST_SKIP() << "raw KCP segments need plain \"Kcp\"";
  ConnectWorker();
  // Application stream 1 is KCP conversation 2, unused so far: sequence
  // numbers from 0. Each message holds one legacy fragment (count byte 1).
  const auto segment = [](std::uint8_t fragment, std::uint32_t sn) {
    Bytes out;
    const auto put32 = [&out](std::uint32_t v) {
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    put32(2);
    out.push_back(81);  // push
    out.push_back(fragment);
    out.push_back(128);
    out.push_back(0);  // window
    put32(0);          // time stamp
    put32(sn);
    put32(0);  // una
    put32(2);
    out.push_back(1);
    out.push_back('x');
    return out;
  };
  ASSERT_TRUE(bridge_->SendRawKcpDatagram(segment(2, 0)));
  ASSERT_TRUE(bridge_->SendRawKcpDatagram(segment(0, 1)));
  auto op = ExpectDisconnect(WORKER_CONNECTION_STATUS_CODE_NETWORK_ERROR);
  ASSERT_TRUE(op);
  EXPECT_NE(op->text.find("KCP stream 1 input error: fragment numbers do not count down by one, "
                          "so the stream can no longer deliver in order"),
            std::string::npos)
      << op->text;
  // The worker is gone: the bridge's own close need not wait for it.
  bridge_->session().LimitShutdown(Timeout(0));
}

TEST_F(LegacyEndToEnd, DestroyEndsTheBridgeSession) {
  ConnectWorker();
  Worker_Connection_Destroy(connection_);
  connection_ = nullptr;
  EXPECT_TRUE(bridge_->WaitForEnd());
}

TEST_F(LegacyEndToEnd, FirstMessageWithoutConfigurationFails) {
  TestBridge::Options options;
  options.first_message = WireMessage().Message(1, WireMessage().Varint(1, 5)).bytes();  // a ping
  StartBridge(options);
  Connect(Parameters(), bridge_->port());
  EXPECT_EQ(Worker_Connection_GetConnectionStatusCode(connection_),
            WORKER_CONNECTION_STATUS_CODE_INTERNAL_ERROR)
      << Worker_Connection_GetConnectionStatusDetailString(connection_);
  EXPECT_EQ(std::string(Worker_Connection_GetConnectionStatusDetailString(connection_)),
            "Connection failed: missing configuration update");
}

TEST_F(LegacyEndToEnd, DtlsRefusesABridgeItDoesNotTrust) {
  if (!Dtls()) GTEST_SKIP() << "the DTLS variants only";
  StartBridge();
  const TestCertificate other;
  ASSERT_TRUE(other.ok);
  Worker_ConnectionParameters parameters = Parameters();
  parameters.network.connection_timeout_millis = 3000;
  Connect(parameters, bridge_->port(), "tok", &other.certificate);
  EXPECT_EQ(Worker_Connection_GetConnectionStatusCode(connection_),
            WORKER_CONNECTION_STATUS_CODE_NETWORK_ERROR);
  EXPECT_EQ(std::string(Worker_Connection_GetConnectionStatusDetailString(connection_)),
            "Connection failed: DTLS handshake failed");
  EXPECT_FALSE(bridge_->WaitReady(milliseconds(0)));
}

TEST_F(LegacyEndToEnd, NothingListeningFailsToConnect) {
  if (!KcpMode().empty()) GTEST_SKIP() << "the TCP connect failure text";
  StartBridge();
  const std::uint16_t port = bridge_->port();
  bridge_.reset();
  Connect(Parameters(), port);
  EXPECT_EQ(Worker_Connection_GetConnectionStatusCode(connection_),
            WORKER_CONNECTION_STATUS_CODE_NETWORK_ERROR);
  // The local port is the system's choice.
  const std::string detail = Worker_Connection_GetConnectionStatusDetailString(connection_);
  const std::string head = "Connection failed: TCP stream 0 failed to connect from 127.0.0.1:";
  const std::string tail = " to 127.0.0.1:" + std::to_string(port) + ": Connection refused";
  ASSERT_GT(detail.size(), head.size() + tail.size()) << detail;
  EXPECT_EQ(detail.substr(0, head.size()), head) << detail;
  EXPECT_EQ(detail.substr(detail.size() - tail.size()), tail) << detail;
  const std::string local_port =
      detail.substr(head.size(), detail.size() - head.size() - tail.size());
  EXPECT_EQ(local_port.find_first_not_of("0123456789"), std::string::npos) << detail;
}

// Protocol logging at start-up records the session's messages in the binary
// protocol log, beside the text log (which takes the prefix itself): the
// clock pairing first, then, in the order of their time stamps (threads
// queue their entries side by side), the bridge's configuration (server to
// client), the worker-ready message (client to server), the bridge's next
// message and the worker's update on its entity's stream, each once.
TEST_F(LegacyEndToEnd, ProtocolLoggingWritesTheBinaryLog) {
  using shunt::replay::testing::ParsedEntry;
  using shunt::replay::testing::ReadFile;
  using shunt::replay::testing::SplitRecords;
  using shunt::replay::testing::TempDirectory;
  namespace wire = ::pbio_temporary::quendalith::replay;
  TempDirectory directory;
  const std::string prefix = directory.path() + "/proto-";
  StartBridge();
  Worker_ConnectionParameters parameters = Parameters();
  parameters.enable_protocol_logging_at_startup = 1;
  parameters.protocol_logging.log_prefix = prefix.c_str();
  Connect(parameters, bridge_->port());
  ASSERT_EQ(Worker_Connection_GetConnectionStatusCode(connection_), 1)
      << Worker_Connection_GetConnectionStatusDetailString(connection_);
  ASSERT_TRUE(bridge_->WaitReady());
  // One message each way after the greeting.
  const Bytes added = WireMessage().Message(2, WireMessage().Varint(1, kEntity)).bytes();
  SendEnvelope(2, WireMessage().Varint(1, kEntity));
  ASSERT_TRUE(WaitForOp(WORKER_OP_TYPE_ADD_ENTITY));
  ASSERT_NO_FATAL_FAILURE(SendBytesUpdate("logged"));
  Bytes sent;
  const auto field = NextMessage(sent);
  ASSERT_TRUE(field);
  ASSERT_EQ(field->number, 4u);
  // Destroying the connection writes out what the logger still holds.
  DestroyConnection();

  const auto records = SplitRecords(ReadFile(prefix + "binary-0.log"));
  ASSERT_FALSE(records.empty());
  ParsedEntry clock(records[0]);
  EXPECT_FALSE(clock->has_sent() || clock->has_received() || clock->has_flush_requested());
  EXPECT_GT(clock->unix_timestamp_ns(), 0);
  struct Logged {
    std::int64_t at;
    bool from_worker;
    std::string payload;
    std::uint64_t stream;
  };
  std::vector<Logged> messages;
  for (std::size_t i = 1; i < records.size(); ++i) {
    ParsedEntry entry(records[i]);
    EXPECT_FALSE(entry->entries_dropped());
    EXPECT_GT(entry->timestamp_ns(), 0);
    if (!entry->has_sent() && !entry->has_received()) continue;
    auto raw = entry->has_sent() ? entry->sent()->raw() : entry->received()->raw();
    EXPECT_EQ(raw->raw_message_type(),
              entry->has_sent() ? wire::CLIENT_TO_SERVER : wire::SERVER_TO_CLIENT);
    messages.push_back({entry->timestamp_ns(), entry->has_sent(), entry.payload(), raw->stream()});
  }
  std::stable_sort(messages.begin(), messages.end(),
                   [](const Logged& a, const Logged& b) { return a.at < b.at; });
  const auto first_field = [](const std::string& payload) -> std::uint32_t {
    auto fields = SplitFields(payload);
    return fields && !fields->empty() ? fields->front().number : 0;
  };
  ASSERT_EQ(messages.size(), 4u);
  // The bridge's messages as they came off the wire (a TCP bridge adds its
  // stream mark behind them).
  EXPECT_FALSE(messages[0].from_worker);
  EXPECT_EQ(first_field(messages[0].payload), 13u);  // the configuration
  EXPECT_EQ(messages[0].stream, 0u);
  EXPECT_TRUE(messages[1].from_worker);
  EXPECT_EQ(first_field(messages[1].payload), 2u);  // worker ready
  EXPECT_EQ(messages[1].stream, 0u);
  EXPECT_FALSE(messages[2].from_worker);
  EXPECT_EQ(messages[2].payload.rfind(std::string(added.begin(), added.end()), 0), 0u);
  EXPECT_EQ(messages[2].stream, 0u);
  EXPECT_TRUE(messages[3].from_worker);
  EXPECT_EQ(messages[3].payload, std::string(sent.begin(), sent.end()));
  EXPECT_EQ(messages[3].stream, static_cast<std::uint64_t>(kEntity));
}

// The bridge hands the worker over to a second bridge while updates flow
// both ways: every update arrives once and in order across the move.
TEST_F(LegacyEndToEnd, MigratesMidTrafficWithoutLosingOrReordering) {
  ConnectWorker();
  TestBridge::Options target;
  target.migration_target = true;
  std::string error;
  auto new_bridge = TestBridge::Start(WithTransport(target), &error);
  ASSERT_NE(new_bridge, nullptr) << error;
  SendEnvelope(2, WireMessage().Varint(1, kEntity));
  SendEnvelope(4, AddComponentBody("start"));
  const auto bridge_sends = [&](TestBridge& bridge, const std::string& value) {
    ASSERT_TRUE(Peer::Of(bridge).SendEnvelope(8, ComponentStateBody(value)));
  };
  std::uint64_t worker_sent = 0;
  const auto worker_sends = [&](int count) {
    for (int i = 0; i < count; ++i) {
      ASSERT_NO_FATAL_FAILURE(SendBytesUpdate("w-" + std::to_string(worker_sent++)));
    }
  };
  // The worker's updates as the bridges receive them, and how many the
  // old one got.
  std::vector<std::string> at_bridges;
  std::uint64_t at_old = 0;
  std::vector<std::string> expected_ops;
  for (int i = 0; i < 40; ++i) {
    if (i == 20) {
      // Waits for the old bridge's share to begin: the worker's updates
      // leave on its flush timer, which may not have run yet.
      while (at_old == 0) {
        auto message = bridge_->WaitForMessage(milliseconds(10000));
        ASSERT_TRUE(message.has_value()) << "no update reached the old bridge";
        if (auto value = UpdateValue(*message)) at_bridges.push_back(*value), ++at_old;
      }
      ASSERT_TRUE(bridge_->ChangeBridge(new_bridge->port()));
    }
    expected_ops.push_back("old-" + std::to_string(i));
    bridge_sends(*bridge_, expected_ops.back());
    if (i % 4 == 0) worker_sends(1);
  }
  // The new bridge speaks as soon as the worker is there, while the old
  // one may still be waiting for the worker's last messages.
  ASSERT_TRUE(new_bridge->WaitReady(milliseconds(10000)));
  for (int i = 0; i < 20; ++i) {
    expected_ops.push_back("new-" + std::to_string(i));
    bridge_sends(*new_bridge, expected_ops.back());
    if (i % 4 == 0) worker_sends(1);
  }
  EXPECT_EQ(bridge_->WaitForEnd(milliseconds(20000)).value_or("still running"), "migrated");
  worker_sends(5);

  // Ops: the bridges' updates, old then new, each once.
  const auto from_bridges = [](std::string_view value) { return value.rfind("w-", 0) != 0; };
  EXPECT_EQ(WaitForUpdates(from_bridges, expected_ops.size(), milliseconds(20000)), expected_ops);
  EXPECT_EQ(Worker_Connection_IsConnected(connection_), 1);

  // Bridges: the worker's updates, the old bridge's share then the new
  // one's, each once.
  while (auto message = bridge_->WaitForMessage(milliseconds(0))) {
    if (auto value = UpdateValue(*message)) at_bridges.push_back(*value), ++at_old;
  }
  while (at_bridges.size() < worker_sent) {
    auto message = new_bridge->WaitForMessage(milliseconds(20000));
    if (!message) break;
    if (auto value = UpdateValue(*message)) at_bridges.push_back(*value);
  }
  std::vector<std::string> expected_updates;
  for (std::uint64_t i = 0; i < worker_sent; ++i) expected_updates.push_back("w-" + std::to_string(i));
  EXPECT_EQ(at_bridges, expected_updates);
  EXPECT_GT(at_old, 0u);
  EXPECT_LT(at_old, worker_sent);
}

}  // namespace
}  // namespace quendalith::testing
