// The exported development-token calls run while the N-th allocation fails,
// for N = 1, 2, ... until a run makes no failed allocation: no exception may
// reach the C caller, each future reports once (a result, or a failure with
// its text) and nothing leaks.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "foundations/counting_allocator.h"
#include "login/development_auth.h"
#include "login/login_test_support.h"
#include "login/service_channel.h"
#include "quendalith/c_worker_dev_tokens.h"

namespace quendalith {
namespace {

namespace player_auth = pbio_temporary::quendalith::platform::player_auth;
using namespace worker::c;  // NOLINT: the C types under test
using testing_support::CountingAllocator;

struct Seen {
  int calls = 0;
  bool sound = false;  // status 1 with its result, or a failure with a text
};

void OnTokens(void* user_data, const Worker_Alpha_LoginTokensResponse* response) {
  auto& seen = *static_cast<Seen*>(user_data);
  ++seen.calls;
  seen.sound = response->error != nullptr &&
               (response->status == 1 ? response->login_token_count == 1 &&
                                            response->login_tokens != nullptr
                                      : response->login_token_count == 0);
}

void OnIdentity(void* user_data, const Worker_Alpha_PlayerIdentityTokenResponse* response) {
  auto& seen = *static_cast<Seen*>(user_data);
  ++seen.calls;
  seen.sound = response->error != nullptr &&
               (response->status == 1) == (response->player_identity_token != nullptr);
}

TEST(DevelopmentAuthAllocation, NoExportedCallThrowsWhenTheNthAllocationFails) {
  nlohmann::json script;
  script[player_auth::DevelopmentLoginService::CreateLoginTokens::kPath] = {
      {{"response",
        {{"login_token_details",
          {{{"deployment_id", "d1"}, {"deployment_name", "one"}, {"login_token", "t1"}}}}}}}};
  script[player_auth::DevelopmentAuthenticationService::CreateDevelopmentPlayerIdentityToken::
             kPath] = {{{"response", {{"player_identity_token", "pit-xyz"}}}}};
  testing::StubServices stub(script);
  const std::uint32_t duration = 60;
  const Worker_Alpha_LoginTokensRequest tokens{"pit-1", "client", &duration, 1};
  const Worker_Alpha_PlayerIdentityTokenRequest identity{"secret", "player-1", &duration,
                                                         "Player One", nullptr, 1};
  bool completed = false;
  std::int64_t n = 1;
  // One allocator for the whole loop: a future's last block may be freed by
  // its worker thread a moment after Destroy returns, so bytes are not
  // balanced per run (the leak checker sees the whole process).
  CountingAllocator counting;
  for (; n < 20000 && !completed; ++n) {
    const std::int64_t before = counting.allocations();
    counting.FailAllocationNumber(n);
    Seen seen_tokens;
    Worker_Alpha_LoginTokensResponseFuture* a =
        Worker_Alpha_CreateDevelopmentLoginTokensAsync("127.0.0.1", stub.port(), &tokens);
    if (a != nullptr) {
      Worker_Alpha_LoginTokensResponseFuture_Get(a, nullptr, &seen_tokens, &OnTokens);
      EXPECT_EQ(seen_tokens.calls, 1) << n;
      EXPECT_TRUE(seen_tokens.sound) << n;
    }
    Worker_Alpha_LoginTokensResponseFuture_Destroy(a);
    Seen seen_identity;
    Worker_Alpha_PlayerIdentityTokenResponseFuture* b =
        Worker_Alpha_CreateDevelopmentPlayerIdentityTokenAsync("127.0.0.1", stub.port(), &identity);
    if (b != nullptr) {
      Worker_Alpha_PlayerIdentityTokenResponseFuture_Get(b, nullptr, &seen_identity, &OnIdentity);
      EXPECT_EQ(seen_identity.calls, 1) << n;
      EXPECT_TRUE(seen_identity.sound) << n;
    }
    Worker_Alpha_PlayerIdentityTokenResponseFuture_Destroy(b);
    completed = counting.allocations() - before < n;
  }
  EXPECT_TRUE(completed);
  EXPECT_GT(n, 20);
}

}  // namespace
}  // namespace quendalith
