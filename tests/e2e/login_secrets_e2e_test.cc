// Every connection type ("ModularTcp", "ModularKcp", "Tcp", "Kcp",
// "RakNet") through every connect call (direct, receptionist, locator V2
// login, locator queue), logged at Debug for every category into every
// sink: a log callback, a rotating log file and the protocol log (and the
// locator's own protocol log, a text file). The login calls go to the scripted login
// stub of login/testdata, the connection to the test runtime or the test
// bridge with the session the login gave. No secret may appear in any sink
// in any form: raw, base64, or hex in either case with or without
// separators. The protocol log must still read as records, its worker-ready
// message with the session token replaced by the marker.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "login/testing/login.h"
#include "protocol/gen/from_worker.pbio.h"
#include "quendalith/c_worker.h"
#include "shunt/negotiation/testing/binary_logger.h"
#include "tests/runtime/test_bridge.h"
#include "tests/runtime/test_runtime.h"

namespace quendalith::testing {
namespace {

using namespace worker::c;  // NOLINT: the C API under test
using shunt::replay::testing::ParsedEntry;
using shunt::replay::testing::ReadFile;
using shunt::replay::testing::SplitRecords;
using shunt::replay::testing::TempDirectory;
using std::chrono::milliseconds;

constexpr const char* kSessionToken = "session-secret-5b1f0c";
// The same bytes as base64, as the login stub's JSON carries them.
constexpr const char* kSessionTokenBase64 = "c2Vzc2lvbi1zZWNyZXQtNWIxZjBj";
constexpr const char* kPlayerIdentityToken = "pit-secret-93ad";
constexpr const char* kLoginToken = "login-secret-7e21";

enum class Call { kDirect, kReceptionist, kLocator, kLocatorQueue };

const char* CallName(Call call) {
  switch (call) {
    case Call::kDirect: return "Worker_Test_ConnectDirectAsync";
    case Call::kReceptionist: return "Worker_ConnectAsync";
    case Call::kLocator: return "Worker_Locator_ConnectAsync";
    case Call::kLocatorQueue: return "Worker_Locator_ConnectAndQueueAsync";
  }
  return "?";
}

const char* TypeName(std::uint8_t type) {
  switch (type) {
    case WORKER_NETWORK_CONNECTION_TYPE_TCP: return "Tcp";
    case WORKER_NETWORK_CONNECTION_TYPE_RAKNET: return "RakNet";
    case WORKER_NETWORK_CONNECTION_TYPE_KCP: return "Kcp";
    case WORKER_NETWORK_CONNECTION_TYPE_MODULAR_KCP: return "ModularKcp";
    case WORKER_NETWORK_CONNECTION_TYPE_MODULAR_TCP: return "ModularTcp";
  }
  return "?";
}

bool Legacy(std::uint8_t type) { return type <= WORKER_NETWORK_CONNECTION_TYPE_KCP; }

// Every form in which a secret could be written down.
std::vector<std::string> Forms(const std::string& secret) {
  std::vector<std::string> forms = {secret};
  for (const char* digits : {"0123456789abcdef", "0123456789ABCDEF"}) {
    for (const char* separator : {"", "-", ":", " "}) {
      std::string hex;
      for (unsigned char c : secret) {
        if (!hex.empty()) hex += separator;
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 15]);
      }
      forms.push_back(hex);
    }
  }
  return forms;
}

struct KeptLines {
  std::mutex mutex;
  std::string text;
};

void Keep(void* user_data, const Worker_LogRecord* record) {
  auto& kept = *static_cast<KeptLines*>(user_data);
  std::lock_guard lock(kept.mutex);
  kept.text.append(record->content == nullptr ? "" : record->content);
  kept.text.push_back('\n');
}

std::string ReadText(const std::string& path) {
  const Bytes bytes = ReadFile(path);
  return std::string(bytes.begin(), bytes.end());
}

class LoginSecrets : public ::testing::TestWithParam<std::tuple<std::uint8_t, Call>> {
 protected:
  void SetUp() override {
    std::tie(type_, call_) = GetParam();
    sinks_[0].kind = WORKER_LOGSINK_TYPE_CALLBACK;
    sinks_[0].callback_sink.callback = Keep;
    sinks_[0].callback_sink.user_data = &kept_;
    sinks_[1].kind = WORKER_LOGSINK_TYPE_ROTATING_FILE;
    sinks_[1].rotating_log_file.log_prefix = log_prefix_.c_str();
    for (auto& sink : sinks_) {
      sink.filter.categories = 0xFF;
      sink.filter.level = WORKER_LOG_LEVEL_DEBUG;
    }
  }

  // Starts the far end of this type; its port.
  std::uint16_t StartFarEnd() {
    if (!Legacy(type_)) {
      std::string error;
      runtime_ = TestRuntime::Start({}, &error);
      EXPECT_NE(runtime_, nullptr) << error;
      if (runtime_ == nullptr) return 0;
      shunt::WorkerConfiguration configuration;
      configuration.worker_entity_id = 9;
      configuration.worker_id = "secrets-worker";
      runtime_worker_ = &runtime_->AddWorker(kSessionToken, configuration);
      return type_ == WORKER_NETWORK_CONNECTION_TYPE_MODULAR_KCP ? runtime_->udp_port()
                                                                 : runtime_->port();
    }
    TestBridge::Options options;
    if (type_ == WORKER_NETWORK_CONNECTION_TYPE_RAKNET) options.transport_type = 1;
    if (type_ == WORKER_NETWORK_CONNECTION_TYPE_KCP) {
      shunt::LegacyKcpSettings kcp;
      kcp.multiplex_level = 2;
      kcp.security_type = 0;
      options.kcp = kcp;
    }
    std::string error;
    bridge_ = TestBridge::Start(options, &error);
    EXPECT_NE(bridge_, nullptr) << error;
    return bridge_ != nullptr ? bridge_->port() : 0;
  }

  Worker_ConnectionParameters Parameters() {
    Worker_ConnectionParameters parameters = Worker_DefaultConnectionParameters();
    parameters.worker_type = "physics";
    parameters.built_in_metrics_report_period_millis = 0;
    parameters.network.connection_timeout_millis = 20000;
    parameters.network.connection_type = type_;
    parameters.network.modular_tcp.security_type = WORKER_NETWORK_SECURITY_TYPE_INSECURE;
    parameters.network.modular_kcp.security_type = WORKER_NETWORK_SECURITY_TYPE_INSECURE;
    parameters.network.kcp.security_type = WORKER_NETWORK_SECURITY_TYPE_INSECURE;
    parameters.network.kcp.multiplex_level = 2;
    parameters.network.tcp.multiplex_level = 1;  // as the bridge serves
    parameters.enable_logging_at_startup = 1;
    parameters.logsink_count = 2;
    parameters.logsinks = sinks_;
    parameters.protocol_logging.log_prefix = protocol_prefix_.c_str();
    parameters.enable_protocol_logging_at_startup = 1;
    return parameters;
  }

  // The login stub's answer: where to connect, with which session.
  // Settings V1 for the legacy stack, V2 for the modular one.
  nlohmann::json Settings(std::uint16_t port) const {
    return {{Legacy(type_) ? "protocol_settings_v1" : "protocol_settings_v2",
             {{"bridge_details",
               {{"external_host", "127.0.0.1"},
                {"internal_host", "127.0.0.1"},
                {"internal_port", port},
                {"external_port", port},
                {"session", {{"token", kSessionTokenBase64}}}}}}}};
  }

  Worker_Locator* Locator(std::uint16_t port, std::uint8_t kind) {
    Worker_LocatorParameters p{};
    p.project = "proj";
    p.credential_kind = kind;
    p.login_token_credentials.token = kLoginToken;
    p.player_identity_credentials = {kPlayerIdentityToken, kLoginToken};
    p.insecure = 1;
    p.protocol_logging.log_prefix = locator_prefix_.c_str();
    p.enable_protocol_logging = 1;
    p.logsink_count = 2;
    p.logsinks = sinks_;
    return Worker_Locator_Create("127.0.0.1", port, &p);
  }

  Worker_ConnectionFuture* Start(std::uint16_t port) {
    const Worker_ConnectionParameters parameters = Parameters();
    if (call_ == Call::kDirect) {
      return Worker_Test_ConnectDirectAsync("127.0.0.1", port, kSessionToken, nullptr, 0,
                                            &parameters);
    }
    nlohmann::json script;
    switch (call_) {
      case Call::kReceptionist:
        script["/quendalith.platform.runtime.ReceptionistService/Login"] = {
            {{"settings", Settings(port)}}};
        break;
      case Call::kLocator:
        script["/quendalith.platform.locator.LocateServiceV2/Login"] = {
            {{"settings", Settings(port)}}};
        break;
      default:
        script["/quendalith.platform.locator.LocateService/QueueForDeployment"] = {
            {{"response", {{"queue_token", "queue-secret-0c4f"}, {"status", 1}}}}};
        script["/quendalith.platform.locator.LocateService/LoginToDeployment"] = {
            {{"settings", Settings(port)}}};
        break;
    }
    stub_ = std::make_unique<StubServices>(script);
    if (call_ == Call::kReceptionist) {
      return Worker_ConnectAsync("127.0.0.1", stub_->port(), "secrets-worker-id", &parameters);
    }
    locator_ = Locator(stub_->port(), call_ == Call::kLocator
                                          ? WORKER_LOCATOR_PLAYER_IDENTITY_CREDENTIALS
                                          : WORKER_LOCATOR_LOGIN_TOKEN_CREDENTIALS);
    if (locator_ == nullptr) return nullptr;
    if (call_ == Call::kLocator) return Worker_Locator_ConnectAsync(locator_, &parameters);
    return Worker_Locator_ConnectAndQueueAsync(locator_, "dep", &parameters, nullptr, nullptr);
  }

  void TearDown() override {
    if (locator_ != nullptr) Worker_Locator_Destroy(locator_);
  }

  std::uint8_t type_ = 0;
  Call call_ = Call::kDirect;
  TempDirectory directory_;
  const std::string log_prefix_ = directory_.path() + "/log-";
  const std::string protocol_prefix_ = directory_.path() + "/protocol-";
  const std::string locator_prefix_ = directory_.path() + "/locator-";
  KeptLines kept_;
  Worker_LogsinkParameters sinks_[2] = {};
  std::unique_ptr<TestRuntime> runtime_;
  TestRuntime::Worker* runtime_worker_ = nullptr;
  std::unique_ptr<TestBridge> bridge_;
  std::unique_ptr<StubServices> stub_;
  Worker_Locator* locator_ = nullptr;
};

TEST_P(LoginSecrets, NoSecretReachesAnySinkInAnyForm) {
  SCOPED_TRACE(std::string(TypeName(type_)) + " via " + CallName(call_));
  const std::uint16_t port = StartFarEnd();
  ASSERT_NE(port, 0);
  Worker_ConnectionFuture* future = Start(port);
  ASSERT_NE(future, nullptr);
  Worker_Connection* connection = Worker_ConnectionFuture_Get(future, nullptr);
  Worker_ConnectionFuture_Destroy(future);
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(Worker_Connection_GetConnectionStatusCode(connection), 1)
      << Worker_Connection_GetConnectionStatusDetailString(connection);
  // The far end saw the session the login gave: the token went the whole way.
  if (runtime_worker_ != nullptr) {
    EXPECT_TRUE(runtime_worker_->WaitConnected());
  } else {
    std::string token;
    EXPECT_TRUE(bridge_->WaitReady(milliseconds(10000), &token));
    EXPECT_EQ(token, kSessionToken);
  }
  for (int i = 0; i < 3; ++i) {
    const std::uint32_t timeout_ms = 20;
    Worker_OpList_Destroy(Worker_Connection_GetOpList(connection, timeout_ms));
  }
  // Destroying writes out what the protocol log still queues.
  Worker_Connection_Destroy(connection);
  if (locator_ != nullptr) {
    Worker_Locator_Destroy(locator_);
    locator_ = nullptr;
  }

  std::vector<std::pair<std::string, std::string>> sinks;  // name, content
  {
    std::lock_guard lock(kept_.mutex);
    sinks.emplace_back("log callback", kept_.text);
  }
  bool saw_file_log = false;
  bool saw_worker_ready = false;
  for (const auto& file : std::filesystem::directory_iterator(directory_.path())) {
    const std::string path = file.path().string();
    const std::string name = file.path().filename().string();
    sinks.emplace_back(name, ReadText(path));
    if (name.rfind("log-", 0) == 0) saw_file_log = true;
    // The locator's protocol log and the connection's "protocol-" one are
    // text; the connection's "protocol-binary-" one is records.
    if (name.rfind("protocol-binary-", 0) != 0) continue;
    // A protocol log still reads as records, with the offline reader too.
    for (const Bytes& record : SplitRecords(ReadFile(path))) {
      ParsedEntry entry(record);
      if (!entry->has_sent() || !Legacy(type_)) continue;
      const std::string payload = entry.payload();
      pbio::lib::PbioRoot<pbio_temporary::quendalith::protocol::FromWorker> message;
      if (!message->MergeFrom(pbio::lib::ByteSpan(
                                  reinterpret_cast<const std::uint8_t*>(payload.data()),
                                  payload.size()))
               .ok()) {
        continue;
      }
      auto ready = message->worker_ready();
      if (!ready || !ready->session()) continue;
      const auto token = ready->session()->token();
      EXPECT_EQ(std::string(token.begin(), token.end()), "<redacted>");
      saw_worker_ready = true;
    }
    // The offline reader runs protoc once per record: asked only where the
    // marker stands in for the token, once per legacy type.
    if (Legacy(type_) && call_ == Call::kDirect) {
      const std::string reader =
          "python3 " QW_SOURCE_DIR "/tools/protocol_log/read_protocol_log.py " + path +
          " >/dev/null 2>&1; echo $?";
      EXPECT_EQ(RunCommand(reader), "0") << path;
    }
  }
  EXPECT_TRUE(saw_file_log);
  // The legacy stacks record their worker-ready message, token redacted.
  if (Legacy(type_)) {
    EXPECT_TRUE(saw_worker_ready);
  }
  // The log covers the road: the login call (when there is one) and the
  // connection's messages.
  if (call_ == Call::kReceptionist) {
    EXPECT_NE(sinks[0].second.find("ReceptionistService"), std::string::npos) << sinks[0].second;
  }
  EXPECT_NE(sinks[0].second.find(Legacy(type_) ? "worker_ready" : "requested_settings"),
            std::string::npos)
      << sinks[0].second;

  std::vector<std::string> secrets = {kSessionToken, kSessionTokenBase64};
  if (call_ == Call::kLocator || call_ == Call::kLocatorQueue) {
    secrets.push_back(kLoginToken);
    if (call_ == Call::kLocator) secrets.push_back(kPlayerIdentityToken);
  }
  for (const auto& [sink, content] : sinks) {
    for (const std::string& secret : secrets) {
      for (const std::string& form : Forms(secret)) {
        EXPECT_EQ(content.find(form), std::string::npos)
            << "\"" << form << "\" in " << sink << ":\n"
            << content;
      }
    }
  }
}

std::string Name(const ::testing::TestParamInfo<std::tuple<std::uint8_t, Call>>& info) {
  std::string name = std::string(TypeName(std::get<0>(info.param))) + "_" +
                     CallName(std::get<1>(info.param));
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(
    EveryTypeAndCall, LoginSecrets,
    ::testing::Combine(::testing::Values(WORKER_NETWORK_CONNECTION_TYPE_MODULAR_TCP,
                                         WORKER_NETWORK_CONNECTION_TYPE_MODULAR_KCP,
                                         WORKER_NETWORK_CONNECTION_TYPE_TCP,
                                         WORKER_NETWORK_CONNECTION_TYPE_KCP,
                                         WORKER_NETWORK_CONNECTION_TYPE_RAKNET),
                       ::testing::Values(Call::kDirect, Call::kReceptionist, Call::kLocator,
                                         Call::kLocatorQueue)),
    Name);

}  // namespace
}  // namespace quendalith::testing
