// Deployment lists of realistic size come back whole through the exported
// list call: the reply's memory bound admits tens of thousands of ordinary
// deployments (refusing only shapes that cost far more than their bytes).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "login/locator_communicator.h"
#include "login/testing/login.h"
#include "login/testing/replies.h"
#include "quendalith/c_worker_locator.h"

namespace quendalith {
namespace {

namespace locator = pbio_temporary::quendalith::platform::locator;
using namespace worker::c;  // NOLINT: the C types under test

// Serves n encoded deployments from a local stub, fetches them through the C calls and compares
// the count, both end names and the last entry's other fields, so a list cut short or out of place
// at either end shows. OnList copies the texts into Seen's own strings, so the checks after Get do
// not depend on how long the list's memory lives.
struct Seen {
  std::uint32_t count = 0;
  std::string error;
  std::string first;
  std::string last;
  std::string last_description;
  std::uint32_t last_capacity = 0;
};

void OnList(void* user_data, const Worker_DeploymentList* list) {
  auto& seen = *static_cast<Seen*>(user_data);
  seen.count = list->count;
  if (list->error_text != nullptr) seen.error = list->error_text;
  // An empty list must stop here, since count - 1 would wrap to 4294967295 as an index. The error
  // text is copied before this, so a failed list still reports why.
  if (list->count == 0) return;
  const Worker_DeploymentInfo& last = list->entries[list->count - 1];
  if (list->entries[0].name != nullptr) seen.first = list->entries[0].name;
  if (last.name != nullptr) seen.last = last.name;
  if (last.description != nullptr) seen.last_description = last.description;
  seen.last_capacity = last.users_capacity;
}

TEST(LocatorDeploymentList, TensOfThousandsOfDeploymentsComeBackWhole) {
  for (const std::size_t n : {std::size_t{20000}, std::size_t{160000}}) {
    const std::string reply = testing::DeploymentListReply(n);
    // Holds the average below 64 bytes a deployment: under 1280000 bytes for 20000 entries and
    // under 10240000 for 160000.
    ASSERT_LT(reply.size(), n * 64) << "not the realistic size";
    nlohmann::json script;
    script[locator::LocateService::ListDeploymentsForProject::kPath] = {{{"raw_hex", testing::Hex(reply)}}};
    testing::StubServices stub(script);
    Worker_LocatorParameters parameters{};
    parameters.project = "proj";
    parameters.credential_kind = WORKER_LOCATOR_LOGIN_TOKEN_CREDENTIALS;
    parameters.login_token_credentials.token = "token";
    parameters.insecure = 1;
    Worker_Locator* client = Worker_Locator_Create("127.0.0.1", stub.port(), &parameters);
    ASSERT_NE(client, nullptr);
    Worker_DeploymentListFuture* future = Worker_Locator_GetDeploymentListAsync(client);
    ASSERT_NE(future, nullptr);
    Seen seen;
    // seen is on this stack and read straight afterwards, so OnList has to run before Get returns.
    Worker_DeploymentListFuture_Get(future, nullptr, &seen, &OnList);
    EXPECT_EQ(seen.error, "") << n;
    EXPECT_EQ(seen.count, n);
    EXPECT_EQ(seen.first, testing::DeploymentName(0));
    EXPECT_EQ(seen.last, testing::DeploymentName(n - 1));
    // Descriptions repeat every 1000 entries; 19999 and 159999 both give 999, so each size expects
    // "physics world 999".
    EXPECT_EQ(seen.last_description, "physics world " + std::to_string((n - 1) % 1000));
    EXPECT_EQ(seen.last_capacity, 1000u);
    Worker_DeploymentListFuture_Destroy(future);
    Worker_Locator_Destroy(client);
  }
}

}  // namespace
}  // namespace quendalith
