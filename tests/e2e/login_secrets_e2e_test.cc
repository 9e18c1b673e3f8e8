// A whole receptionist login and connect through the C API, logged at
// Debug for every log category into a callback sink: the login at the
// scripted login stub, then the connection to the test runtime with the
// session the receptionist gave. Every line the worker writes is kept, and
// no secret of the login may appear in any of them.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "login/testing/login.h"
#include "quendalith/c_worker.h"
#include "tests/runtime/test_runtime.h"

namespace quendalith::testing {
namespace {

using namespace worker::c;  // NOLINT: the C API under test

constexpr const char* kSessionToken = "session-secret-5b1f0c";
// The same bytes as base64, as the login stub's JSON carries them.
constexpr const char* kSessionTokenBase64 = "c2Vzc2lvbi1zZWNyZXQtNWIxZjBj";

struct KeptLines {
  std::mutex mutex;
  std::string text;
  std::size_t lines = 0;
};

void Keep(void* user_data, const Worker_LogRecord* record) {
  auto& kept = *static_cast<KeptLines*>(user_data);
  std::lock_guard lock(kept.mutex);
  kept.text.append(record->content == nullptr ? "" : record->content);
  kept.text.push_back('\n');
  ++kept.lines;
}

TEST(LoginSecrets, NoSecretOfAReceptionistLoginReachesTheLog) {
  std::string error;
  auto runtime = TestRuntime::Start({}, &error);
  ASSERT_NE(runtime, nullptr) << error;
  shunt::WorkerConfiguration configuration;
  configuration.worker_entity_id = 9;
  configuration.worker_id = "secrets-worker";
  TestRuntime::Worker& worker = runtime->AddWorker(kSessionToken, configuration);

  nlohmann::json script;
  script["/quendalith.platform.runtime.ReceptionistService/Login"] = {
      {{"settings",
        {{"protocol_settings_v2",
          {{"bridge_details",
            {{"external_host", "127.0.0.1"},
             {"internal_host", "127.0.0.1"},
             {"internal_port", runtime->port()},
             {"session", {{"token", kSessionTokenBase64}}}}}}}}}}};
  StubServices stub(script);

  KeptLines kept;
  Worker_LogsinkParameters sink{};
  sink.kind = WORKER_LOGSINK_TYPE_CALLBACK;
  sink.filter.categories = 0xFF;
  sink.filter.level = WORKER_LOG_LEVEL_DEBUG;
  sink.callback_sink.callback = Keep;
  sink.callback_sink.user_data = &kept;
  Worker_ConnectionParameters parameters = Worker_DefaultConnectionParameters();
  parameters.worker_type = "physics";
  parameters.built_in_metrics_report_period_millis = 0;
  parameters.network.connection_timeout_millis = 20000;
  parameters.network.connection_type = WORKER_NETWORK_CONNECTION_TYPE_MODULAR_TCP;
  parameters.network.modular_tcp.security_type = WORKER_NETWORK_SECURITY_TYPE_INSECURE;
  parameters.enable_logging_at_startup = 1;
  parameters.logsink_count = 1;
  parameters.logsinks = &sink;

  Worker_ConnectionFuture* future =
      Worker_ConnectAsync("127.0.0.1", stub.port(), "secrets-worker-id", &parameters);
  ASSERT_NE(future, nullptr);
  Worker_Connection* connection = Worker_ConnectionFuture_Get(future, nullptr);
  Worker_ConnectionFuture_Destroy(future);
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(Worker_Connection_GetConnectionStatusCode(connection), 1)
      << Worker_Connection_GetConnectionStatusDetailString(connection);
  EXPECT_TRUE(worker.WaitConnected());
  for (int i = 0; i < 5; ++i) {
    const std::uint32_t timeout_ms = 20;
    Worker_OpList* ops = Worker_Connection_GetOpList(connection, timeout_ms);
    Worker_OpList_Destroy(ops);
  }
  Worker_Connection_Destroy(connection);

  std::lock_guard lock(kept.mutex);
  // The log covers the whole road: the login call and the negotiation.
  EXPECT_NE(kept.text.find("ReceptionistService"), std::string::npos) << kept.text;
  EXPECT_NE(kept.text.find("requested_settings"), std::string::npos) << kept.text;
  for (const char* secret : {kSessionToken, kSessionTokenBase64}) {
    EXPECT_EQ(kept.text.find(secret), std::string::npos)
        << "secret \"" << secret << "\" in the log:\n"
        << kept.text;
  }
}

}  // namespace
}  // namespace quendalith::testing
