// The exported locator calls (deployment lists, both connect forms) run
// while the N-th allocation fails, for N = 1, 2, ... until a run makes no failed
// allocation: no exception may reach the C caller, the list comes once (the
// deployments, or none with an error text) and nothing leaks.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "foundations/testing/counting_allocator.h"
#include "login/locator_communicator.h"
#include "login/testing/login.h"
#include "quendalith/c_worker_locator.h"

namespace quendalith {
namespace {

namespace locator = pbio_temporary::quendalith::platform::locator;
using namespace worker::c;  // NOLINT: the C types under test
using testing_support::CountingAllocator;

struct Seen {
  int calls = 0;
  bool sound = false;
};

void OnList(void* user_data, const Worker_DeploymentList* list) {
  auto& seen = *static_cast<Seen*>(user_data);
  ++seen.calls;
  seen.sound = list->error_text == nullptr ? list->count == 1 && list->entries != nullptr
                                           : list->count == 0 && list->entries == nullptr;
}

TEST(LocatorAllocation, NoDeploymentListCallThrowsWhenTheNthAllocationFails) {
  nlohmann::json script;
  script[locator::LocateService::ListDeploymentsForProject::kPath] = {
      {{"response", {{"deployments", {{{"description", "d"}}}}}}}};
  testing::StubServices stub(script);
  Worker_LocatorParameters parameters{};
  parameters.project = "proj";
  parameters.credential_kind = 1;
  parameters.login_token_credentials.token = "token";
  parameters.insecure = 1;
  // One allocator for the whole loop: a future's last block may be freed by
  // its worker thread a moment after Destroy returns (the leak checker sees
  // the whole process).
  CountingAllocator counting;
  bool completed = false;
  std::int64_t n = 1;
  for (; n < 20000 && !completed; ++n) {
    const std::int64_t before = counting.allocations();
    counting.FailAllocationNumber(n);
    Worker_Locator* client = Worker_Locator_Create("127.0.0.1", stub.port(), &parameters);
    if (client != nullptr) {
      Worker_DeploymentListFuture* future = Worker_Locator_GetDeploymentListAsync(client);
      if (future != nullptr) {
        Seen seen;
        Worker_DeploymentListFuture_Get(future, nullptr, &seen, &OnList);
        EXPECT_EQ(seen.calls, 1) << n;
        EXPECT_TRUE(seen.sound) << n;
      }
      Worker_DeploymentListFuture_Destroy(future);
    }
    Worker_Locator_Destroy(client);
    completed = counting.allocations() - before < n;
  }
  EXPECT_TRUE(completed);
  EXPECT_GT(n, 20);
}

// The connect calls, both forms, against a locator whose login succeeds and
// names the bridge at port 0, which the attempt refuses before any network
// thread starts: each attempt ends with null from Get (its connection could
// not be built) or a failed connection, never with an exception, a hang or a
// leak.
struct Queued {
  int calls = 0;
};

uint8_t OnQueueState(void* user_data, const Worker_QueueState*) {
  ++static_cast<Queued*>(user_data)->calls;
  return 1;
}

TEST(LocatorAllocation, NoConnectCallThrowsWhenTheNthAllocationFails) {
  const nlohmann::json settings = {
      {"protocol_settings_v2",
       {{"bridge_details",
         {{"internal_host", "127.0.0.1"}, {"internal_port", 0},
          {"external_host", "127.0.0.1"}, {"external_port", 0},
          {"session", {{"token", "c2Vzcw=="}}}}}}}};
  nlohmann::json script;
  script[locator::LocateServiceV2::Login::kPath] = {{{"settings", settings}}};
  script[locator::LocateService::QueueForDeployment::kPath] = {
      {{"response", {{"queue_token", "q"}, {"queue_position", "1"}, {"status", 1}}}}};
  script[locator::LocateService::LoginToDeployment::kPath] = {{{"settings", settings}}};
  testing::StubServices stub(script);

  Worker_LocatorParameters parameters{};
  parameters.project = "proj";
  parameters.login_token_credentials.token = "lt";
  parameters.player_identity_credentials = {"pit", "lt"};
  parameters.insecure = 1;
  Worker_ConnectionParameters connection_parameters = Worker_DefaultConnectionParameters();
  connection_parameters.worker_type = "physics";
  connection_parameters.built_in_metrics_report_period_millis = 0;
  connection_parameters.network.connection_timeout_millis = 20000;

  // One allocator for both loops (see above).
  CountingAllocator counting;
  for (const bool queueing : {false, true}) {
    SCOPED_TRACE(queueing ? "ConnectAndQueueAsync" : "ConnectAsync");
    // The queue serves login tokens, the V2 login player identities.
    parameters.credential_kind = queueing ? WORKER_LOCATOR_LOGIN_TOKEN_CREDENTIALS
                                          : WORKER_LOCATOR_PLAYER_IDENTITY_CREDENTIALS;
    bool completed = false;
    int connections = 0;
    int past_login = 0;  // attempts that logged in and reached the bridge
    std::int64_t n = 1;
    for (; n < 60000 && !completed; ++n) {
      const std::int64_t before = counting.allocations();
      counting.FailAllocationNumber(n);
      Worker_Locator* client = Worker_Locator_Create("127.0.0.1", stub.port(), &parameters);
      Queued queued;
      Worker_ConnectionFuture* future = nullptr;
      if (client != nullptr) {
        future = queueing ? Worker_Locator_ConnectAndQueueAsync(client, "dep", &connection_parameters,
                                                                &queued, &OnQueueState)
                          : Worker_Locator_ConnectAsync(client, &connection_parameters);
      }
      Worker_Locator_Destroy(client);  // the attempt keeps what it needs
      if (future != nullptr) {
        Worker_Connection* connection = Worker_ConnectionFuture_Get(future, nullptr);
        if (connection != nullptr) {
          ++connections;
          // The bridge's port 0 is refused: never a connected worker.
          EXPECT_NE(Worker_Connection_GetConnectionStatusCode(connection),
                    WORKER_CONNECTION_STATUS_CODE_SUCCESS) << n;
          EXPECT_NE(Worker_Connection_GetConnectionStatusDetailString(connection), nullptr) << n;
          // Out of memory in the gRPC client says so; it was "gRPC error
          // INTERNAL" where nghttp2 ran out.
          const std::string detail =
              Worker_Connection_GetConnectionStatusDetailString(connection) != nullptr
                  ? Worker_Connection_GetConnectionStatusDetailString(connection)
                  : "";
          EXPECT_EQ(detail.find("gRPC error INTERNAL"), std::string::npos) << n << ": " << detail;
          if (Worker_Connection_GetConnectionStatusCode(connection) ==
              WORKER_CONNECTION_STATUS_CODE_INVALID_ARGUMENT) {
            ++past_login;
          }
          Worker_OpList_Destroy(Worker_Connection_GetOpList(connection, 0));
          Worker_Connection_Destroy(connection);
        }
        if (queueing) {
          EXPECT_LE(queued.calls, 3) << n;
        }
        Worker_ConnectionFuture_Destroy(future);
      }
      completed = counting.allocations() - before < n;
    }
    EXPECT_TRUE(completed);
    EXPECT_GT(n, 50);
    EXPECT_GT(connections, 0);
    EXPECT_GT(past_login, 0);
  }
}

}  // namespace
}  // namespace quendalith
