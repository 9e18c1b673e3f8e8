// A worker through the C API over the legacy "Tcp" connection type (or, with
// QW_LEGACY_E2E_KCP set to "insecure", "fec", "dtls" or "dtls_fec", the
// "Kcp" type) against
// the test bridge (and, when python3 is there, against the independent
// Python bridge): connection with the initial configuration, ops from the
// bridge's messages, every send kind on the wire, commands round trip, delta
// encoding both ways, and each way the connection ends.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quendalith/c_schema.h"
#include "quendalith/c_worker.h"
#include "tests/runtime/test_bridge.h"
#include "tests/runtime/test_certificate.h"
#include "tests/runtime/wire_message.h"

namespace quendalith::testing {
namespace {

using namespace worker::c;  // NOLINT: the C API under test
using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;

constexpr std::uint32_t kComponent = 1000;
constexpr std::int64_t kEntity = 100;

struct SeenOp {
  std::uint8_t type = 0;
  std::int64_t entity_id = 0;
  std::int64_t request_id = 0;
  std::uint8_t status = 0;
  std::string text;
  Bytes field;  // bytes field 1 of a component update
};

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

class LegacyEndToEnd : public ::testing::Test {
 protected:
  void TearDown() override {
    if (connection_ != nullptr) Worker_Connection_Destroy(connection_);
  }

  // The bridge options on the transport of this run of the suite.
  static TestBridge::Options WithTransport(TestBridge::Options options) {
    if (!KcpMode().empty()) {
      shunt::LegacyKcpSettings kcp;
      kcp.multiplex_level = 2;
      kcp.security_type = Dtls() ? 1 : 0;
      if (ErasureCoded()) kcp.erasure_codec = shunt::LegacyKcpSettings::ErasureCodec{};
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
  }

  Worker_ConnectionParameters Parameters() {
    Worker_ConnectionParameters parameters = Worker_DefaultConnectionParameters();
    parameters.network.connection_type = WORKER_NETWORK_CONNECTION_TYPE_TCP;
    parameters.network.tcp.multiplex_level = 1;
    if (!KcpMode().empty()) {
      parameters.network.connection_type = WORKER_NETWORK_CONNECTION_TYPE_KCP;
      parameters.network.kcp.multiplex_level = 2;
      parameters.network.kcp.security_type =
          Dtls() ? WORKER_NETWORK_SECURITY_TYPE_TLS : WORKER_NETWORK_SECURITY_TYPE_INSECURE;
      parameters.network.kcp.enable_erasure_codec = ErasureCoded() ? 1 : 0;
    }
    parameters.network.connection_timeout_millis = 10000;
    parameters.built_in_metrics_report_period_millis = 0;
    std::memset(&vtable_, 0, sizeof vtable_);
    parameters.default_component_vtable = &vtable_;
    return parameters;
  }

  void Connect(const Worker_ConnectionParameters& parameters, std::uint16_t port,
               const char* token = "tok", const std::string* trust = nullptr) {
    // The DTLS variants trust the bridge's certificate as the deployment's.
    const std::string& trusted =
        trust != nullptr ? *trust : Dtls() ? Certificate().certificate : std::string();
    Worker_ConnectionFuture* future = Worker_Test_ConnectDirectAsync(
        "127.0.0.1", port, token, reinterpret_cast<const std::uint8_t*>(trusted.data()),
        trusted.size(), &parameters);
    ASSERT_NE(future, nullptr);
    connection_ = Worker_ConnectionFuture_Get(future, nullptr);
    Worker_ConnectionFuture_Destroy(future);
    ASSERT_NE(connection_, nullptr);
  }

  void ConnectWorker(const TestBridge::Options& options = {}) {
    StartBridge(options);
    Worker_ConnectionParameters parameters = Parameters();
    parameters.enable_dynamic_components = 1;
    Connect(parameters, bridge_->port());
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
        const SeenOp op = Keep(list->ops[i]);
        seen_.push_back(op);
        if (op.type == type && !found) found = op;
      }
      Worker_OpList_Destroy(list);
      if (found) return found;
    }
    return std::nullopt;
  }

  static SeenOp Keep(const Worker_Op& op) {
    SeenOp seen;
    seen.type = op.op_type;
    switch (op.op_type) {
      case WORKER_OP_TYPE_DISCONNECT:
        seen.status = op.op.disconnect.connection_status_code;
        seen.text = op.op.disconnect.reason;
        break;
      case WORKER_OP_TYPE_FLAG_UPDATE:
        seen.text = std::string(op.op.flag_update.name) + "=" +
                    (op.op.flag_update.value != nullptr ? op.op.flag_update.value : "");
        break;
      case WORKER_OP_TYPE_ADD_ENTITY: seen.entity_id = op.op.add_entity.entity_id; break;
      case WORKER_OP_TYPE_COMPONENT_UPDATE: {
        seen.entity_id = op.op.component_update.entity_id;
        Schema_Object* fields =
            Schema_GetComponentUpdateFields(op.op.component_update.update.schema_type);
        const std::uint8_t* bytes = Schema_GetBytes(fields, 1);
        seen.field.assign(bytes, bytes + Schema_GetBytesLength(fields, 1));
        break;
      }
      case WORKER_OP_TYPE_COMMAND_REQUEST:
        seen.request_id = op.op.command_request.request_id;
        seen.entity_id = op.op.command_request.entity_id;
        seen.text = op.op.command_request.caller_worker_id;
        break;
      case WORKER_OP_TYPE_COMMAND_RESPONSE:
        seen.request_id = op.op.command_response.request_id;
        seen.status = op.op.command_response.status_code;
        break;
      default: break;
    }
    return seen;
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

  void SendEnvelope(std::uint32_t field, const WireMessage& body) {
    ASSERT_TRUE(bridge_->Send(WireMessage().Message(field, body).bytes()));
  }

  Worker_ComponentVtable vtable_{};
  std::unique_ptr<TestBridge> bridge_;
  Worker_Connection* connection_ = nullptr;
  std::vector<SeenOp> seen_;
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
  const WireMessage data = WireMessage().Message(kComponent, WireMessage().Bytes(1, "lantern"));
  SendEnvelope(2, WireMessage().Varint(1, kEntity));
  SendEnvelope(4, WireMessage().Varint(1, kEntity).Varint(2, kComponent).Bytes(3, data.view()));
  SendEnvelope(8, WireMessage().Varint(1, kEntity).Varint(2, kComponent)
                      .Bytes(3, WireMessage().Message(2, data).view()));
  SendEnvelope(3, WireMessage().Varint(1, kEntity));
  ASSERT_TRUE(WaitForOp(WORKER_OP_TYPE_REMOVE_ENTITY));
  std::vector<std::uint8_t> kinds;
  for (const SeenOp& op : seen_) {
    if (op.type != WORKER_OP_TYPE_FLAG_UPDATE && op.type != WORKER_OP_TYPE_LOG_MESSAGE) {
      kinds.push_back(op.type);
    }
  }
  EXPECT_EQ(kinds, (std::vector<std::uint8_t>{WORKER_OP_TYPE_ADD_ENTITY, WORKER_OP_TYPE_ADD_COMPONENT,
                                              WORKER_OP_TYPE_COMPONENT_UPDATE,
                                              WORKER_OP_TYPE_REMOVE_COMPONENT,
                                              WORKER_OP_TYPE_REMOVE_ENTITY}));
}

TEST_F(LegacyEndToEnd, EverySendKindReachesTheBridge) {
  ConnectWorker();
  struct Case {
    const char* name;
    std::function<void()> send;
    std::uint32_t field;
  };
  const std::vector<Case> cases = {
      {"update",
       [&] {
         Worker_ComponentUpdate update{};
         update.component_id = kComponent;
         update.schema_type = Schema_CreateComponentUpdate();
         Schema_AddDouble(Schema_GetComponentUpdateFields(update.schema_type), 2, 1.5);
         EXPECT_EQ(Worker_Connection_SendComponentUpdate(connection_, kEntity, &update, nullptr), 0);
       },
       4},
      {"add component",
       [&] {
         Worker_ComponentData data{};
         data.component_id = kComponent;
         data.schema_type = Schema_CreateComponentData();
         EXPECT_EQ(Worker_Connection_SendAddComponent(connection_, kEntity, &data, nullptr), 0);
       },
       13},
      {"remove component",
       [&] { Worker_Connection_SendRemoveComponent(connection_, kEntity, kComponent, nullptr); }, 14},
      {"command request",
       [&] {
         Worker_CommandRequest request{};
         request.component_id = kComponent;
         request.command_index = 1;
         request.schema_type = Schema_CreateCommandRequest();
         EXPECT_GE(Worker_Connection_SendCommandRequest(connection_, kEntity, &request, nullptr,
                                                        nullptr),
                   0);
       },
       9},
      {"reserve ids",
       [&] { EXPECT_GE(Worker_Connection_SendReserveEntityIdsRequest(connection_, 3, nullptr), 0); },
       9},
      {"create entity",
       [&] {
         EXPECT_GE(Worker_Connection_SendCreateEntityRequest(connection_, 0, nullptr, nullptr, nullptr),
                   0);
       },
       9},
      {"delete entity",
       [&] { EXPECT_GE(Worker_Connection_SendDeleteEntityRequest(connection_, kEntity, nullptr), 0); },
       9},
      {"log message",
       [&] {
         Worker_LogMessage message{};
         message.level = WORKER_LOG_LEVEL_INFO;
         message.logger_name = "e2e";
         message.message = "hello bridge";
         Worker_Connection_SendLogMessage(connection_, &message);
       },
       6},
      {"interest",
       [&] {
         Worker_InterestOverride interest{kComponent, 1};
         Worker_Connection_SendComponentInterest(connection_, kEntity, &interest, 1);
       },
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.send();
    Bytes keep;
    const auto field = NextMessage(keep);
    ASSERT_TRUE(field);
    EXPECT_EQ(field->number, c.field);
  }
}

TEST_F(LegacyEndToEnd, CommandsGoRoundTripBothWays) {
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
  const std::int64_t id = Worker_Connection_SendCommandRequest(connection_, kEntity, &out, nullptr, nullptr);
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
    const WireMessage state = WireMessage().Message(kComponent, WireMessage().Bytes(1, view));
    SendEnvelope(8, WireMessage().Varint(1, kEntity).Varint(2, kComponent)
                        .Bytes(3, WireMessage().Message(2, state).view()));
    // The worker's own sends come back as update ops too: look for ours.
    const auto arrived = [&] {
      for (const SeenOp& op : seen_) {
        if (op.type == WORKER_OP_TYPE_COMPONENT_UPDATE && op.field == value) return true;
      }
      return false;
    };
    while (!arrived()) ASSERT_TRUE(WaitForOp(WORKER_OP_TYPE_COMPONENT_UPDATE)) << "round " << round;
    // Worker to bridge.
    Worker_ComponentUpdate update{};
    update.component_id = kComponent;
    update.schema_type = Schema_CreateComponentUpdate();
    Schema_AddBytes(Schema_GetComponentUpdateFields(update.schema_type), 1, value.data(),
                    static_cast<std::uint32_t>(value.size()));
    ASSERT_EQ(Worker_Connection_SendComponentUpdate(connection_, kEntity, &update, nullptr), 0);
    Bytes keep;
    auto sent = NextMessage(keep);
    ASSERT_TRUE(sent);
    ASSERT_EQ(sent->number, 4u);
    EXPECT_FALSE(FindField(sent->bytes, 4)) << "the bridge sees no field diffs";
    const auto whole = FindField(sent->bytes, 3);
    ASSERT_TRUE(whole);
    const auto entity_state = FindField(whole->bytes, 2);
    ASSERT_TRUE(entity_state);
    const auto object = FindField(entity_state->bytes, kComponent);
    ASSERT_TRUE(object);
    const auto field = FindField(object->bytes, 1);
    ASSERT_TRUE(field);
    EXPECT_EQ(Bytes(field->bytes.begin(), field->bytes.end()), value) << "round " << round;
  }
  // Both caches of the bridge hold the entity until it is removed.
  auto instance = bridge_->session().current_instance();
  EXPECT_EQ(instance->caches.receive.cached_entity_count(), 1u);
}

TEST_F(LegacyEndToEnd, BridgeCloseIsARemoteShutdown) {
  ConnectWorker();
  bridge_->Close();
  const auto op = WaitForOp(WORKER_OP_TYPE_DISCONNECT);
  ASSERT_TRUE(op);
  EXPECT_EQ(op->status, WORKER_CONNECTION_STATUS_CODE_SERVER_SHUTDOWN) << op->text;
  EXPECT_EQ(op->text, "Disconnected: transport remote peer closed the connection");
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
  EXPECT_NE(Worker_Connection_GetConnectionStatusCode(connection_), 1)
      << Worker_Connection_GetConnectionStatusDetailString(connection_);
  EXPECT_FALSE(bridge_->WaitReady(milliseconds(0)));
}

TEST_F(LegacyEndToEnd, NothingListeningFailsToConnect) {
  if (!KcpMode().empty()) GTEST_SKIP() << "the TCP connect failure text";
  StartBridge();
  const std::uint16_t port = bridge_->port();
  bridge_.reset();
  Connect(Parameters(), port);
  EXPECT_NE(Worker_Connection_GetConnectionStatusCode(connection_), 1);
  EXPECT_EQ(std::string(Worker_Connection_GetConnectionStatusDetailString(connection_))
                .rfind("Connection failed: TCP stream 0 failed to connect from ", 0),
            0u)
      << Worker_Connection_GetConnectionStatusDetailString(connection_);
}

// Protocol logging at start-up records the session's messages in the binary
// protocol log, beside the text log (which takes the prefix itself).
TEST_F(LegacyEndToEnd, ProtocolLoggingWritesTheBinaryLog) {
  char pattern[] = "/tmp/qw_legacy_log_XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string prefix = std::string(pattern) + "/proto-";
  StartBridge();
  Worker_ConnectionParameters parameters = Parameters();
  parameters.enable_protocol_logging_at_startup = 1;
  parameters.protocol_logging.log_prefix = prefix.c_str();
  Connect(parameters, bridge_->port());
  ASSERT_EQ(Worker_Connection_GetConnectionStatusCode(connection_), 1)
      << Worker_Connection_GetConnectionStatusDetailString(connection_);
  ASSERT_TRUE(bridge_->WaitReady());
  Worker_Connection_Destroy(connection_);
  connection_ = nullptr;
  FILE* binary = std::fopen((prefix + "binary-0.log").c_str(), "rb");
  ASSERT_NE(binary, nullptr);
  std::fseek(binary, 0, SEEK_END);
  EXPECT_GT(std::ftell(binary), 0);
  std::fclose(binary);
  (void)std::system(("rm -rf " + std::string(pattern)).c_str());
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
  const WireMessage data = WireMessage().Message(kComponent, WireMessage().Bytes(1, "start"));
  SendEnvelope(2, WireMessage().Varint(1, kEntity));
  SendEnvelope(4, WireMessage().Varint(1, kEntity).Varint(2, kComponent).Bytes(3, data.view()));
  const auto bridge_sends = [&](TestBridge& bridge, const std::string& value) {
    const WireMessage state = WireMessage().Message(kComponent, WireMessage().Bytes(1, value));
    ASSERT_TRUE(bridge.Send(WireMessage()
                                .Message(8, WireMessage().Varint(1, kEntity).Varint(2, kComponent)
                                                .Bytes(3, WireMessage().Message(2, state).view()))
                                .bytes()));
  };
  std::uint64_t worker_sent = 0;
  const auto worker_sends = [&](int count) {
    for (int i = 0; i < count; ++i) {
      const std::string value = "w-" + std::to_string(worker_sent++);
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
  };
  std::vector<std::string> expected_ops;
  for (int i = 0; i < 40; ++i) {
    if (i == 20) {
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
  const auto bridge_updates = [&] {
    std::vector<std::string> got;
    for (const SeenOp& op : seen_) {
      const std::string value(op.field.begin(), op.field.end());
      if (op.type == WORKER_OP_TYPE_COMPONENT_UPDATE && value.rfind("w-", 0) != 0) got.push_back(value);
    }
    return got;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (bridge_updates().size() < expected_ops.size() && std::chrono::steady_clock::now() < deadline) {
    (void)WaitForOp(WORKER_OP_TYPE_COMPONENT_UPDATE);
  }
  EXPECT_EQ(bridge_updates(), expected_ops);
  EXPECT_EQ(Worker_Connection_IsConnected(connection_), 1);

  // Bridges: the worker's updates, the old bridge's share then the new
  // one's, each once.
  const auto update_value = [](const Bytes& message) -> std::optional<std::string> {
    const std::string_view bytes(reinterpret_cast<const char*>(message.data()), message.size());
    auto update = FindField(bytes, 4);
    if (!update) return std::nullopt;
    auto whole = FindField(update->bytes, 3);
    auto state = whole ? FindField(whole->bytes, 2) : std::nullopt;
    auto object = state ? FindField(state->bytes, kComponent) : std::nullopt;
    auto field = object ? FindField(object->bytes, 1) : std::nullopt;
    if (!field) return std::nullopt;
    return std::string(field->bytes);
  };
  std::vector<std::string> at_bridges;
  std::uint64_t at_old = 0;
  while (auto message = bridge_->WaitForMessage(milliseconds(0))) {
    if (auto value = update_value(*message)) at_bridges.push_back(*value), ++at_old;
  }
  while (at_bridges.size() < worker_sent) {
    auto message = new_bridge->WaitForMessage(milliseconds(20000));
    if (!message) break;
    if (auto value = update_value(*message)) at_bridges.push_back(*value);
  }
  std::vector<std::string> expected_updates;
  for (std::uint64_t i = 0; i < worker_sent; ++i) expected_updates.push_back("w-" + std::to_string(i));
  EXPECT_EQ(at_bridges, expected_updates);
  EXPECT_GT(at_old, 0u);
  EXPECT_LT(at_old, worker_sent);
}

}  // namespace
}  // namespace quendalith::testing
