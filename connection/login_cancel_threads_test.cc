// Cancelling a connect attempt while its login call waits for a server
// that never answers: Destroy must wake the call instead of waiting for the
// login's time-out, on every login path (receptionist, locator V2 login,
// locator queueing and the login after it), against a listener that stays
// silent after the TCP handshake, against a gRPC server that takes the call
// and never answers it, against a listener whose full backlog leaves the
// TCP connect in progress and against a name server that never answers the
// look-up of the service's host. Also the locator's queue loop against a
// server that asks for a retry at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "connection/connection_parameters.h"
#include "connection/testing/in_memory_stack.h"
#include "connection/locator.h"
#include "connection/login_attempt.h"
#include "connection/testing/network_layer.h"
#include "connection/testing/silent_name_server.h"
#include "connection/testing/silent_peer.h"
#include "login/testing/login.h"

namespace quendalith {
namespace {

using namespace worker::c;  // NOLINT: the API under test
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Far beyond any bound asserted below: a Destroy that waits for the login's
// time-out shows as a hang guard failure, never as a slow pass.
constexpr std::uint32_t kTimeoutMs = 60000;
constexpr auto kPromptBound = std::chrono::seconds(5);


const char* const kReceptionistLogin = "/quendalith.platform.runtime.ReceptionistService/Login";
const char* const kLoginV2 = "/quendalith.platform.locator.LocateServiceV2/Login";
const char* const kQueue = "/quendalith.platform.locator.LocateService/QueueForDeployment";
const char* const kLocatorLogin = "/quendalith.platform.locator.LocateService/LoginToDeployment";

enum class Path { kReceptionist, kLocatorV2, kQueue, kLoginAfterQueue };

enum class Peer {
  kListener,     // a TCP listener that never accepts
  kGrpcServer,   // takes the call, never answers it
  kFullBacklog,  // the TCP connect never completes
  kSilentDns,    // the look-up of the host name never completes
};

struct Case {
  const char* name;
  Path path;
  Peer peer;
};

// The script of a gRPC server that takes the path's waiting call and never
// answers it.
nlohmann::json SilentScript(Path path) {
  nlohmann::json script;
  const nlohmann::json silent = {{{"silent", true}}};
  switch (path) {
    case Path::kReceptionist: script[kReceptionistLogin] = silent; break;
    case Path::kLocatorV2: script[kLoginV2] = silent; break;
    case Path::kQueue: script[kQueue] = silent; break;
    case Path::kLoginAfterQueue:
      script[kQueue] = {{{"response", {{"queue_position", "1"}, {"status", 1}}}}};
      script[kLocatorLogin] = silent;
      break;
  }
  return script;
}

ModularConnectorFactory NoStack() {
  return [](std::string_view, std::uint16_t, const shunt::ClientConnectionParameters&,
            std::shared_ptr<logging::Logger>, const shunt::BinaryLoggerParameters&) {
    return testing_stack::InMemoryConnector(std::make_shared<testing_stack::InMemoryStackState>());
  };
}

struct Attempt {
  Worker_Locator* locator = nullptr;
  Worker_ConnectionFuture* future = nullptr;
  ~Attempt() { Worker_Locator_Destroy(locator); }
};

void Start(const Case& c, std::uint16_t port, Attempt& attempt) {
  const char* const host = c.peer == Peer::kSilentDns ? SilentResolver::kHost : "127.0.0.1";
  Worker_ConnectionParameters parameters = DefaultConnectionParameters();
  parameters.worker_type = "physics";
  parameters.built_in_metrics_report_period_millis = 0;
  parameters.network.connection_timeout_millis = kTimeoutMs;
  if (c.path == Path::kReceptionist) {
    attempt.future = ConnectViaReceptionistAsync(host, port, "w", parameters, NoStack());
    return;
  }
  Worker_LocatorParameters locator{};
  locator.project = "proj";
  locator.insecure = 1;
  locator.credential_kind = c.path == Path::kLocatorV2 ? WORKER_LOCATOR_PLAYER_IDENTITY_CREDENTIALS
                                                       : WORKER_LOCATOR_LOGIN_TOKEN_CREDENTIALS;
  locator.login_token_credentials.token = "lt";
  locator.player_identity_credentials = {"pit", "lt2"};
  attempt.locator = CreateLocator(host, port, locator);
  ASSERT_NE(attempt.locator, nullptr);
  attempt.future =
      c.path == Path::kLocatorV2
          ? LocatorConnectAsync(*attempt.locator, parameters, NoStack())
          : LocatorConnectAndQueueAsync(*attempt.locator, "dep", parameters, nullptr, nullptr,
                                        NoStack());
}

// Runs `action` on a thread of its own; false when it had not returned
// within the bound (the thread is then left behind, detached).
template <typename F>
bool ReturnsWithin(F action, milliseconds* took) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  const auto start = steady_clock::now();
  std::thread thread([action, done] {
    action();
    done->set_value();
  });
  if (finished.wait_for(kPromptBound) != std::future_status::ready) {
    thread.detach();
    return false;
  }
  thread.join();
  *took = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
  return true;
}

class LoginCancel : public ::testing::TestWithParam<Case> {
 protected:
  // Runs `test` with the server the attempt logs in at (its port): for a
  // silent name server on a thread in namespaces of its own (skipped where
  // they cannot be made), then checks that the look-up the attempt
  // abandoned ends at the resolver's own time-out.
  void WithServer(const std::function<void(std::uint16_t)>& test) {
    switch (GetParam().peer) {
      case Peer::kGrpcServer: {
        testing::StubServices stub(SilentScript(GetParam().path));
        return test(stub.port());
      }
      case Peer::kListener: {
        SilentPeer listener;
        return test(listener.port);
      }
      case Peer::kFullBacklog: {
        FullBacklogPeer listener;
        return test(listener.port);
      }
      case Peer::kSilentDns: break;
    }
    RunAgainstSilentNameServer([&] { test(443); });
  }
};

// Half a second into the login, as a user who gives up would.
void WaitIntoTheLogin() { std::this_thread::sleep_for(milliseconds(500)); }

TEST_P(LoginCancel, DestroyReturnsWithoutWaitingForTheLoginTimeOut) {
  WithServer([](std::uint16_t port) {
    Attempt attempt;
    Start(GetParam(), port, attempt);
    ASSERT_NE(attempt.future, nullptr);
    WaitIntoTheLogin();
    milliseconds took{};
    Worker_ConnectionFuture* future = attempt.future;
    ASSERT_TRUE(ReturnsWithin([future] { DestroyConnectionFuture(future); }, &took))
        << "Worker_ConnectionFuture_Destroy waited for the login's time-out";
    std::printf("[ measured ] %s: Destroy took %lld ms\n", GetParam().name,
                static_cast<long long>(took.count()));
  });
}

// What Destroy asks of the attempt, without freeing the connection: the
// attempt ends at once and its connection says it was cancelled.
TEST_P(LoginCancel, CancelledLoginEndsTheAttemptWithStatusCancelled) {
  WithServer([](std::uint16_t port) {
    Attempt attempt;
    Start(GetParam(), port, attempt);
    ASSERT_NE(attempt.future, nullptr);
    WaitIntoTheLogin();
    Worker_ConnectionFuture* future = attempt.future;
    auto handed = std::make_shared<Worker_Connection*>(nullptr);
    milliseconds took{};
    ASSERT_TRUE(ReturnsWithin(
        [future, handed] {
          future->attempt_cancelled.store(true);
          future->login_cancel.Cancel();
          *handed = future->Get(std::nullopt, true);
        },
        &took))
        << "the cancelled login waited for its time-out";
    Worker_Connection* connection = *handed;
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(connection->GetConnectionStatusCode(), WORKER_CONNECTION_STATUS_CODE_CANCELLED)
        << connection->GetConnectionStatusDetailString();
    Worker_Connection_Destroy(connection);
    DestroyConnectionFuture(future);
  });
}

INSTANTIATE_TEST_SUITE_P(
    EveryLoginPath, LoginCancel,
    ::testing::Values(
        Case{"receptionist, silent listener", Path::kReceptionist, Peer::kListener},
        Case{"receptionist, silent gRPC server", Path::kReceptionist, Peer::kGrpcServer},
        Case{"receptionist, full backlog", Path::kReceptionist, Peer::kFullBacklog},
        Case{"receptionist, silent name server", Path::kReceptionist, Peer::kSilentDns},
        Case{"locator V2, silent listener", Path::kLocatorV2, Peer::kListener},
        Case{"locator V2, silent gRPC server", Path::kLocatorV2, Peer::kGrpcServer},
        Case{"locator V2, full backlog", Path::kLocatorV2, Peer::kFullBacklog},
        Case{"locator V2, silent name server", Path::kLocatorV2, Peer::kSilentDns},
        Case{"queueing, silent listener", Path::kQueue, Peer::kListener},
        Case{"queueing, silent gRPC server", Path::kQueue, Peer::kGrpcServer},
        Case{"queueing, full backlog", Path::kQueue, Peer::kFullBacklog},
        Case{"login after queueing, silent gRPC server", Path::kLoginAfterQueue,
             Peer::kGrpcServer}),
    [](const ::testing::TestParamInfo<Case>& info) {
      std::string name;
      for (const char* p = info.param.name; *p != '\0'; ++p) {
        if (std::isalnum(static_cast<unsigned char>(*p))) name.push_back(*p);
      }
      return name;
    });

// A server that answers "queued, retry in 0 s" used to draw a call as soon
// as the last one returned: hundreds a second. The attempt now waits at
// least kMinQueueRetryMs between calls.
TEST(LocatorQueue, RetryAtOnceStillWaitsBetweenCalls) {
  nlohmann::json script;
  script[kQueue] = {{{"response", {{"queue_position", "4"}, {"retry_in_seconds", "0"}}}}};
  testing::StubServices stub(script);
  Worker_LocatorParameters locator{};
  locator.project = "proj";
  locator.insecure = 1;
  locator.credential_kind = WORKER_LOCATOR_LOGIN_TOKEN_CREDENTIALS;
  locator.login_token_credentials.token = "lt";
  Attempt attempt;
  attempt.locator = CreateLocator("127.0.0.1", stub.port(), locator);
  ASSERT_NE(attempt.locator, nullptr);
  Worker_ConnectionParameters parameters = DefaultConnectionParameters();
  parameters.worker_type = "physics";
  parameters.network.connection_timeout_millis = kTimeoutMs;
  const auto start = steady_clock::now();
  Worker_ConnectionFuture* future = LocatorConnectAndQueueAsync(
      *attempt.locator, "dep", parameters, nullptr, nullptr, NoStack());
  ASSERT_NE(future, nullptr);
  std::this_thread::sleep_for(milliseconds(1000));
  DestroyConnectionFuture(future);
  const auto elapsed = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
  const std::size_t calls = stub.Requests().size();
  EXPECT_GE(calls, 1u);
  // One call per interval at most, and one more at the start.
  EXPECT_LE(calls, static_cast<std::size_t>(elapsed.count() / kMinQueueRetryMs) + 1)
      << calls << " queue calls in " << elapsed.count() << " ms";
}

}  // namespace
}  // namespace quendalith
