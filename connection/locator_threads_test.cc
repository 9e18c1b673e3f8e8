// Connect attempts that log in first, against the scripted grpcio login
// stub, connecting over the in-memory stack: what reaches the stack, each
// login failure as the connection's status, queueing (positions, time-out,
// the server's retry interval bounded by the deadline and by Destroy, the
// future's own calls refused inside its queue callback).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "connection/connection_parameters.h"
#include "connection/testing/in_memory_stack.h"
#include "connection/locator.h"
#include "connection/login_attempt.h"
#include "connection/testing/network_layer.h"
#include "foundations/qsl_memory.h"
#include "login/testing/login.h"

namespace quendalith {
namespace {

using namespace worker::c;  // NOLINT: the API under test
using testing_stack::InMemoryConnector;
using testing_stack::InMemoryStackState;

const nlohmann::json kSettings = {
    {"protocol_settings_v2",
     {{"bridge_details",
       {{"external_host", "ext"}, {"internal_host", "int"}, {"internal_port", 4100},
        {"external_port", 4200}, {"session", {{"token", "c2Vzcw=="}}}}}}}};

struct Fixture {
  Fixture() : state(std::make_shared<InMemoryStackState>()) {
    state->configuration = testing_stack::TestConfiguration();
    parameters = DefaultConnectionParameters();
    parameters.worker_type = "physics";
    parameters.built_in_metrics_report_period_millis = 0;
    parameters.network.connection_timeout_millis = 20000;
  }
  ModularConnectorFactory Factory() {
    return [this](std::string_view host, std::uint16_t port,
                  const shunt::ClientConnectionParameters& client, std::shared_ptr<logging::Logger>,
                  const shunt::BinaryLoggerParameters&) {
      std::lock_guard lock(mutex);
      connected = std::string(host) + ":" + std::to_string(port) + " " +
                  std::string(client.session_token);
      return InMemoryConnector(state);
    };
  }
  Worker_Locator* Locator(std::uint16_t port, std::uint8_t kind) {
    Worker_LocatorParameters p{};
    p.project = "proj";
    p.credential_kind = kind;
    p.login_token_credentials.token = "lt";
    p.player_identity_credentials = {"pit", "lt2"};
    p.insecure = 1;
    return CreateLocator("127.0.0.1", port, p);
  }

  std::shared_ptr<InMemoryStackState> state;
  Worker_ConnectionParameters parameters{};
  std::mutex mutex;
  std::string connected;
};

// Runs a future to its connection; the status code and text.
std::pair<int, std::string> Outcome(Worker_ConnectionFuture* future) {
  Worker_Connection* connection = GetConnection(*future, nullptr);
  DestroyConnectionFuture(future);
  if (connection == nullptr) return {-1, ""};
  std::pair<int, std::string> out{connection->GetConnectionStatusCode(),
                                  connection->GetConnectionStatusDetailString()};
  Worker_Connection_Destroy(connection);
  return out;
}

TEST(ReceptionistAttempt, ConnectsWhereTheReceptionistSays) {
  nlohmann::json script;
  script["/quendalith.platform.runtime.ReceptionistService/Login"] = {{{"settings", kSettings}}};
  testing::StubServices stub(script);
  Fixture f;
  auto outcome = Outcome(ConnectViaReceptionistAsync("127.0.0.1", stub.port(), "worker-9",
                                                     f.parameters, f.Factory()));
  EXPECT_EQ(outcome.first, 1) << outcome.second;
  // The internal host (use_external_ip is off) on the external port.
  EXPECT_EQ(f.connected, "int:4200 sess");
  EXPECT_EQ(stub.Requests().at(0)["request"]["worker_type"], "physics");
  EXPECT_EQ(stub.Requests().at(0)["request"]["worker_id"], "worker-9");
}

TEST(ReceptionistAttempt, FailuresBecomeTheConnectionsStatus) {
  std::uint16_t closed = 0;
  {
    testing::StubServices gone(nlohmann::json::object());
    closed = gone.port();
  }
  Fixture f;
  auto unreachable = Outcome(
      ConnectViaReceptionistAsync("127.0.0.1", closed, "w", f.parameters, f.Factory()));
  EXPECT_EQ(unreachable.second.rfind("Failed to connect to the receptionist: gRPC error ", 0), 0u)
      << unreachable.second;

  nlohmann::json script;
  script["/quendalith.platform.runtime.ReceptionistService/Login"] = {
      {{"code", 16}, {"message", "who are you"}}};
  testing::StubServices stub(script);
  auto rejected = Outcome(
      ConnectViaReceptionistAsync("127.0.0.1", stub.port(), "w", f.parameters, f.Factory()));
  EXPECT_EQ(rejected.first, 7);
  EXPECT_EQ(rejected.second,
            "Log in via receptionist failed: gRPC error UNAUTHENTICATED: who are you");
  EXPECT_TRUE(f.connected.empty());
}

// Destroying the future once the login is done must still end the network
// set-up early, as it does for the direct attempt: the step below plays
// Destroy's request, and the attempt has to give up instead of connecting.
TEST(LoginAttempt, CancellationReachesTheNetworkSetUp) {
  Fixture f;
  auto future = qsl::make_unique<Worker_ConnectionFuture>(false, nullptr, nullptr);
  ASSERT_NE(future, nullptr);
  future->SetAndPinConnectionParameters(f.parameters);
  LoginStep step = [](Worker_Connection&, Worker_ConnectionFuture& pinned, const Timeout&,
                      BridgeDetails details) -> LoginResult<> {
    static const std::uint8_t kToken[] = {'t'};
    details.set_internal_host("int");
    details.set_internal_port(4100);
    details.add_session().set_token(pbio::lib::ByteSpan(kToken));
    pinned.attempt_cancelled.store(true);
    return {};
  };
  Worker_ConnectionFuture* started =
      StartLoginAttempt(std::move(future), std::move(step), f.Factory());
  ASSERT_NE(started, nullptr);
  auto outcome = Outcome(started);
  EXPECT_EQ(outcome.first, WORKER_CONNECTION_STATUS_CODE_CANCELLED) << outcome.second;
  EXPECT_EQ(outcome.second, "Connection failed: connection attempt cancelled");
  EXPECT_TRUE(f.connected.empty());
}

// A set-up that throws something other than std::bad_alloc (here the
// error of a thread that could not be started) must not escape the attempt's
// thread, which would end the process; Get then returns null, also for a
// queueing future.
TEST(LoginAttempt, SetUpThatThrowsEndsWithoutAConnection) {
  for (const bool queueing : {false, true}) {
    SCOPED_TRACE(queueing ? "queueing" : "not queueing");
    Fixture f;
    auto future = qsl::make_unique<Worker_ConnectionFuture>(queueing, nullptr, nullptr);
    ASSERT_NE(future, nullptr);
    future->SetAndPinConnectionParameters(f.parameters);
    LoginStep step = [](Worker_Connection&, Worker_ConnectionFuture&, const Timeout&,
                        BridgeDetails details) -> LoginResult<> {
      static const std::uint8_t kToken[] = {'t'};
      details.set_internal_host("int");
      details.set_internal_port(4100);
      details.add_session().set_token(pbio::lib::ByteSpan(kToken));
      return {};
    };
    ModularConnectorFactory factory =
        [](std::string_view, std::uint16_t, const shunt::ClientConnectionParameters&,
           std::shared_ptr<logging::Logger>, const shunt::BinaryLoggerParameters&) -> StackConnector {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    Worker_ConnectionFuture* started =
        StartLoginAttempt(std::move(future), std::move(step), std::move(factory));
    ASSERT_NE(started, nullptr);
    EXPECT_EQ(Outcome(started).first, -1);
  }
}

// An empty host or port 0 names nothing to connect to: the attempt used to
// try a look-up and fail as unreachable (4); it is an invalid argument (3),
// refused before any network work, with a text that names it.
TEST(LoginAttempt, EmptyHostOrPortZeroIsAnInvalidArgument) {
  Fixture f;
  auto empty_host =
      Outcome(ConnectViaReceptionistAsync("", 7777, "w", f.parameters, f.Factory()));
  EXPECT_EQ(empty_host.first, 3) << empty_host.second;
  EXPECT_EQ(empty_host.second,
            "Failed to connect to the receptionist: the receptionist hostname is empty");
  auto port_zero =
      Outcome(ConnectViaReceptionistAsync("127.0.0.1", 0, "w", f.parameters, f.Factory()));
  EXPECT_EQ(port_zero.first, 3) << port_zero.second;
  EXPECT_EQ(port_zero.second, "Failed to connect to the receptionist: the receptionist port is 0");

  Worker_LocatorParameters p{};
  p.project = "proj";
  p.credential_kind = WORKER_LOCATOR_PLAYER_IDENTITY_CREDENTIALS;
  p.player_identity_credentials = {"pit", "lt2"};
  p.insecure = 1;
  Worker_Locator* locator = CreateLocator("", 7777, p);
  ASSERT_NE(locator, nullptr);
  auto located = Outcome(LocatorConnectAsync(*locator, f.parameters, f.Factory()));
  EXPECT_EQ(located.first, 3) << located.second;
  EXPECT_EQ(located.second, "Log in via locator failed: the locator hostname is empty");
  Worker_DeploymentListFuture* list = GetDeploymentListAsync(*locator);
  ASSERT_NE(list, nullptr);
  std::string text;
  GetDeploymentList(*list, nullptr, &text, [](void* data, const Worker_DeploymentList* got) {
    *static_cast<std::string*>(data) = got->error_text == nullptr ? "" : got->error_text;
  });
  DestroyDeploymentListFuture(list);
  Worker_Locator_Destroy(locator);
  EXPECT_EQ(text, "Listing deployments failed: the locator hostname is empty");
  EXPECT_TRUE(f.connected.empty());
}

// A deployment list started while the locator's one connection is busy
// with another attempt's call used to wait for that call to end, however
// long, though a list promises its answer within 10 s. It now waits for the
// locator within its own deadline.
TEST(LocatorAttempt, DeploymentListWaitsForABusyLocatorOnlyUntilItsDeadline) {
  nlohmann::json script;
  script["/quendalith.platform.locator.LocateService/QueueForDeployment"] = {{{"silent", true}}};
  testing::StubServices stub(script);
  Fixture f;
  f.parameters.network.connection_timeout_millis = 120000;
  Worker_Locator* locator = f.Locator(stub.port(), 1);
  Worker_ConnectionFuture* busy =
      LocatorConnectAndQueueAsync(*locator, "dep", f.parameters, nullptr, nullptr, f.Factory());
  ASSERT_NE(busy, nullptr);
  for (int i = 0; i < 200 && stub.Requests().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(stub.Requests().size(), 1u);
  Worker_DeploymentListFuture* list = GetDeploymentListAsync(*locator);
  ASSERT_NE(list, nullptr);
  std::string text = "(no list)";
  const std::uint32_t wait_ms = 60000;  // far beyond the list's 10 s
  GetDeploymentList(*list, &wait_ms, &text, [](void* data, const Worker_DeploymentList* got) {
    *static_cast<std::string*>(data) = got->error_text == nullptr ? "" : got->error_text;
  });
  DestroyConnectionFuture(busy);
  DestroyDeploymentListFuture(list);
  Worker_Locator_Destroy(locator);
  EXPECT_EQ(text,
            "Listing deployments failed: gRPC error DEADLINE_EXCEEDED: the locator was busy with "
            "another request until the deadline");
}

// Regression: the deployment records are parsed as the list is read, and
// one that did not parse was listed as the fields before its fault. A
// deployment whose id record holds a bad tag (field 1, wire type 6) now
// fails the list as a reply that did not parse.
TEST(LocatorAttempt, DeploymentListWithAMalformedRecordFails) {
  nlohmann::json script;
  // Deployment {description: "a"}, then Deployment {deployment_id: <bad>}.
  script["/quendalith.platform.locator.LocateService/ListDeploymentsForProject"] = {
      {{"raw_hex", "0a03120161" "0a040a020e00"}}};
  testing::StubServices stub(script);
  Fixture f;
  Worker_Locator* locator = f.Locator(stub.port(), 1);
  Worker_DeploymentListFuture* list = GetDeploymentListAsync(*locator);
  ASSERT_NE(list, nullptr);
  struct Seen {
    std::string text = "(no list)";
    std::uint32_t count = 99;
  } seen;
  GetDeploymentList(*list, nullptr, &seen, [](void* data, const Worker_DeploymentList* got) {
    auto& s = *static_cast<Seen*>(data);
    s.text = got->error_text == nullptr ? "" : got->error_text;
    s.count = got->count;
  });
  DestroyDeploymentListFuture(list);
  Worker_Locator_Destroy(locator);
  EXPECT_EQ(seen.text,
            "Listing deployments failed: failed to parse response: encountered invalid wire type "
            "while reading object");
  EXPECT_EQ(seen.count, 0u);
}

TEST(LocatorAttempt, ConnectAsyncNeedsPlayerIdentityCredentials) {
  std::uint16_t closed = 0;
  {
    testing::StubServices gone(nlohmann::json::object());
    closed = gone.port();
  }
  Fixture f;
  Worker_Locator* locator = f.Locator(closed, 1);
  ASSERT_NE(locator, nullptr);
  auto outcome = Outcome(LocatorConnectAsync(*locator, f.parameters, f.Factory()));
  Worker_Locator_Destroy(locator);
  EXPECT_EQ(outcome.first, 3);
  EXPECT_EQ(outcome.second, "ConnectAsync requires PlayerIdentity credentials to be provided.");
}

// Queue states as the callback saw them.
struct Seen {
  std::mutex mutex;
  std::vector<std::string> states;
  int cancel_at = -1;
};

uint8_t OnState(void* data, const Worker_QueueState* state) {
  auto& seen = *static_cast<Seen*>(data);
  std::lock_guard lock(seen.mutex);
  seen.states.push_back(std::to_string(state->position) +
                        (state->error_text ? std::string(" ") + state->error_text : ""));
  return static_cast<int>(state->position) == seen.cancel_at ? 0 : 1;
}

TEST(LocatorAttempt, QueueingTimeOutOfZeroFailsBeforeAnyCall) {
  nlohmann::json script = nlohmann::json::object();
  testing::StubServices stub(script);
  Fixture f;
  f.parameters.network.connection_timeout_millis = 0;
  Worker_Locator* locator = f.Locator(stub.port(), 1);
  Seen seen;
  auto outcome = Outcome(
      LocatorConnectAndQueueAsync(*locator, "dep", f.parameters, &seen, OnState, f.Factory()));
  Worker_Locator_Destroy(locator);
  EXPECT_EQ(outcome.first, 5);
  EXPECT_EQ(outcome.second,
            "Timeout reached while trying to establish a connection through the locator");
  EXPECT_TRUE(stub.Requests().empty());
  ASSERT_EQ(seen.states.size(), 1u);
  EXPECT_EQ(seen.states[0],
            "0 Timeout reached while trying to establish a connection through the locator");
}

TEST(LocatorAttempt, RetryIntervalIsBoundedByTheDeadline) {
  nlohmann::json script;
  script["/quendalith.platform.locator.LocateService/QueueForDeployment"] = {
      {{"response", {{"queue_token", "q"}, {"queue_position", "5"}, {"retry_in_seconds", "600"}}}}};
  testing::StubServices stub(script);
  Fixture f;
  f.parameters.network.connection_timeout_millis = 1500;
  Worker_Locator* locator = f.Locator(stub.port(), 1);
  Seen seen;
  const auto start = std::chrono::steady_clock::now();
  auto outcome = Outcome(
      LocatorConnectAndQueueAsync(*locator, "dep", f.parameters, &seen, OnState, f.Factory()));
  Worker_Locator_Destroy(locator);
  EXPECT_EQ(outcome.first, 5) << outcome.second;
  // A hang guard, not a timing check: 600 s would never end here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(120));
  EXPECT_EQ(stub.Requests().size(), 1u);
  ASSERT_EQ(seen.states.size(), 2u);
  EXPECT_EQ(seen.states[0], "5");
}

TEST(LocatorAttempt, DestroyEndsTheRetryWait) {
  nlohmann::json script;
  script["/quendalith.platform.locator.LocateService/QueueForDeployment"] = {
      {{"response", {{"queue_position", "9"}, {"retry_in_seconds", "600"}}}}};
  testing::StubServices stub(script);
  Fixture f;
  f.parameters.network.connection_timeout_millis = 600000;
  Worker_Locator* locator = f.Locator(stub.port(), 1);
  Worker_ConnectionFuture* future =
      LocatorConnectAndQueueAsync(*locator, "dep", f.parameters, nullptr, nullptr, f.Factory());
  Worker_Locator_Destroy(locator);  // the attempt keeps what it needs
  for (int i = 0; i < 200 && stub.Requests().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(stub.Requests().size(), 1u);
  DestroyConnectionFuture(future);  // returns without waiting out 600 s
  EXPECT_TRUE(f.connected.empty());
}

TEST(LocatorAttempt, QueuePositionsReachTheCallbackAndZeroCancels) {
  nlohmann::json script;
  script["/quendalith.platform.locator.LocateService/QueueForDeployment"] = {
      {{"response", {{"queue_token", "a"}, {"queue_position", "2"}}}},
      {{"response", {{"queue_token", "b"}, {"queue_position", "1"}, {"status", 1}}}}};
  script["/quendalith.platform.locator.LocateService/LoginToDeployment"] = {
      {{"code", 7}, {"message", "not you"}}};
  testing::StubServices stub(script);
  Fixture f;
  Worker_Locator* locator = f.Locator(stub.port(), 1);
  Seen seen;
  auto failed = Outcome(
      LocatorConnectAndQueueAsync(*locator, "dep", f.parameters, &seen, OnState, f.Factory()));
  EXPECT_EQ(failed.first, 7);
  EXPECT_EQ(failed.second, "Log in via locator failed: gRPC error PERMISSION_DENIED: not you");
  ASSERT_EQ(seen.states.size(), 3u);
  EXPECT_EQ(seen.states[0], "2");
  EXPECT_EQ(seen.states[1], "1");
  EXPECT_EQ(seen.states[2], "1 " + failed.second);

  Worker_Locator_Destroy(locator);

  testing::StubServices fresh(script);
  locator = f.Locator(fresh.port(), 1);
  Seen cancelling;
  cancelling.cancel_at = 2;
  auto cancelled = Outcome(LocatorConnectAndQueueAsync(*locator, "dep", f.parameters, &cancelling,
                                                       OnState, f.Factory()));
  Worker_Locator_Destroy(locator);
  EXPECT_EQ(fresh.Requests().size(), 1u);  // no login after the cancellation
  EXPECT_EQ(cancelled.first, 6);
  EXPECT_EQ(cancelled.second, "Log in via locator failed: queuing cancelled");
}


// A Get or Destroy of the future from inside its own queue callback is
// refused with one error line in the attempt's log sinks per call, however
// often the callback repeats it.
struct Refusals {
  Worker_ConnectionFuture* future = nullptr;
  std::atomic<int> states{0};
  std::atomic<int> got_connection{0};
  std::mutex mutex;
  std::vector<std::string> lines;
};

void RecordLine(void* data, const Worker_LogRecord* record) {
  auto& refusals = *static_cast<Refusals*>(data);
  std::lock_guard lock(refusals.mutex);
  if (std::string(record->content).find("queue-state callback") != std::string::npos) {
    refusals.lines.push_back(std::to_string(record->level) + " " + record->content);
  }
}

uint8_t TryGetAndDestroy(void* data, const Worker_QueueState*) {
  auto& refusals = *static_cast<Refusals*>(data);
  const std::uint32_t no_wait = 0;
  for (int i = 0; i < 2; ++i) {
    if (Worker_ConnectionFuture_Get(refusals.future, &no_wait) != nullptr) ++refusals.got_connection;
    Worker_ConnectionFuture_Destroy(refusals.future);
  }
  ++refusals.states;
  return 1;
}

TEST(LocatorAttempt, GetAndDestroyInsideTheQueueCallbackLogOneLineEach) {
  nlohmann::json script;
  script["/quendalith.platform.locator.LocateService/QueueForDeployment"] = {
      {{"response", {{"queue_token", "a"}, {"queue_position", "2"}}}},
      {{"response", {{"queue_token", "b"}, {"queue_position", "1"}, {"status", 1}}}}};
  script["/quendalith.platform.locator.LocateService/LoginToDeployment"] = {
      {{"code", 7}, {"message", "not you"}}};
  testing::StubServices stub(script);
  Fixture f;
  Refusals refusals;
  Worker_LogsinkParameters sink{};
  sink.kind = WORKER_LOGSINK_TYPE_CALLBACK;
  sink.filter.callback = [](void*, std::uint32_t, std::uint32_t) -> std::uint8_t { return 1; };
  sink.callback_sink.callback = &RecordLine;
  sink.callback_sink.user_data = &refusals;
  f.parameters.logsinks = &sink;
  f.parameters.logsink_count = 1;
  f.parameters.enable_logging_at_startup = 1;
  Worker_Locator* locator = f.Locator(stub.port(), 1);
  refusals.future = LocatorConnectAndQueueAsync(*locator, "dep", f.parameters, &refusals,
                                                TryGetAndDestroy, f.Factory());
  ASSERT_NE(refusals.future, nullptr);
  auto outcome = Outcome(refusals.future);
  Worker_Locator_Destroy(locator);
  EXPECT_EQ(outcome.first, 7) << outcome.second;
  EXPECT_EQ(refusals.states.load(), 3);  // two positions and the failure
  EXPECT_EQ(refusals.got_connection.load(), 0);
  std::lock_guard lock(refusals.mutex);
  EXPECT_EQ(refusals.lines,
            (std::vector<std::string>{
                "4 Worker_ConnectionFuture_Get called from inside the queue-state callback of "
                "its future, where the future may not be waited on or destroyed: the call is "
                "refused",
                "4 Worker_ConnectionFuture_Destroy called from inside the queue-state callback "
                "of its future, where the future may not be waited on or destroyed: the call is "
                "refused"}));
}

}  // namespace
}  // namespace quendalith
