// The exported locator calls that list deployments run while the N-th
// allocation fails, for N = 1, 2, ... until a run makes no failed
// allocation: no exception may reach the C caller, the list comes once (the
// deployments, or none with an error text) and nothing leaks.
#include <gtest/gtest.h>

#include <cstdint>

#include "foundations/counting_allocator.h"
#include "login/locator_communicator.h"
#include "login/login_test_support.h"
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

}  // namespace
}  // namespace quendalith
