// One locator communicator used from several threads at once: operations
// run one at a time on its one channel, and every one of them succeeds.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "login/locator_communicator.h"
#include "login/testing/login.h"

namespace quendalith {
namespace {

namespace locator = pbio_temporary::quendalith::platform::locator;
namespace runtime = pbio_temporary::quendalith::platform::runtime;
using pbio::lib::PbioRoot;

// Two threads list and two queue, all through one communicator that starts without a login token,
// so whichever operation gets the lock first has to do the Steam exchange for the rest.
TEST(LocatorClientThreads, ConcurrentOperationsShareOneChannelSafely) {
  nlohmann::json script;
  script[locator::LocateService::ListDeploymentsForProject::kPath] = {
      {{"response", {{"deployments", {{{"description", "d"}}}}}}}};
  script[locator::LocateService::QueueForDeployment::kPath] = {
      {{"response", {{"queue_position", "1"}, {"status", 1}}}}};
  // The delay keeps the first operation inside the exchange while the other threads arrive. Were
  // the lock not held throughout, they would find no token yet and start exchanges of their own.
  script[locator::AuthService::ExchangeSteamToken::kPath] = {
      {{"delay_ms", 100}, {"response", {{"login_token", "steam-token"}}}}};
  testing::StubServices stub(script);
  // Null texts are fine here, because kind 2 reads only the Steam record.
  worker::c::Worker_LoginTokenCredentials token{nullptr};
  worker::c::Worker_SteamCredentials steam{"ticket", "tag"};
  worker::c::Worker_PlayerIdentityCredentials identity{nullptr, nullptr};
  LocatorCommunicator client("127.0.0.1", stub.port(), "proj", true, 2, token, steam, identity,
                             nullptr);
  constexpr int kThreads = 4;
  constexpr int kCalls = 5;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value since the loop goes on changing it; everything else
    // is shared by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        if (t % 2 == 0) {
          PbioRoot<locator::ListDeploymentsResponse> response;
          // Successes are counted and checked after the join: 4 threads with 5 calls each must
          // give 20.
          ok += client.ListDeployments(Timeout(20000), *response).ok();
        } else {
          PbioRoot<locator::QueueForDeploymentResponse> response;
          ok += client.Queue("dep", "", Timeout(20000), nullptr, *response).ok();
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ok.load(), kThreads * kCalls);
  // The Steam ticket went to the service once, however many threads raced.
  int exchanges = 0;
  for (const auto& request : stub.Requests()) {
    exchanges += request["method"].get<std::string>().ends_with("ExchangeSteamToken");
  }
  // The requests are read only after every thread has ended, so the count is final.
  EXPECT_EQ(exchanges, 1);
}

}  // namespace
}  // namespace quendalith
