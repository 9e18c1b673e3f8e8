// The exported development-token calls run while the N-th allocation fails,
// for N = 1, 2, ... until a run makes no failed allocation: no exception may
// reach the C caller, each future reports once (a result, or a failure with
// its text) and nothing leaks.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "foundations/testing/counting_allocator.h"
#include "login/development_auth.h"
#include "login/testing/login.h"
#include "login/testing/replies.h"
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


struct Outcome {
  std::uint8_t status = 0;
  std::string error;
  std::uint32_t tags = 0;
};

void OnTokensOutcome(void* user_data, const Worker_Alpha_LoginTokensResponse* response) {
  auto& outcome = *static_cast<Outcome*>(user_data);
  outcome.status = response->status;
  outcome.error = response->error;
  if (response->login_token_count == 1) outcome.tags = response->login_tokens[0].tag_count;
}

// Peak bytes through the library's allocator while one tokens reply is
// fetched and read.
Outcome FetchTokens(const std::string& reply_hex, std::int64_t* peak) {
  nlohmann::json script;
  script[player_auth::DevelopmentLoginService::CreateLoginTokens::kPath] = {
      {{"raw_hex", reply_hex}}};
  testing::StubServices stub(script);
  const Worker_Alpha_LoginTokensRequest request{"pit-1", "client", nullptr, 1};
  Outcome outcome;
  CountingAllocator counting;
  Worker_Alpha_LoginTokensResponseFuture* future =
      Worker_Alpha_CreateDevelopmentLoginTokensAsync("127.0.0.1", stub.port(), &request);
  Worker_Alpha_LoginTokensResponseFuture_Get(future, nullptr, &outcome, &OnTokensOutcome);
  *peak = counting.peak_bytes();
  Worker_Alpha_LoginTokensResponseFuture_Destroy(future);
  return outcome;
}

// 8 M empty tags (16 MB) once took 36 times their size; a reply is now
// refused before it is parsed when reading it would far outgrow it, and a
// reply of long tags stays within four times its size.
TEST(DevelopmentAuthAllocation, TokensReplyMemoryStaysWithinFourTimesItsSize) {
  struct Case {
    const char* name;
    std::size_t tags;
    std::string tag;
    bool refused;
  };
  const Case cases[] = {
      {"8 M empty tags", std::size_t{8} << 20, "", true},
      {"200 000 tags of 40 bytes", 200000, std::string(40, 't'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string hex =
        testing::Hex(testing::Delimited(0x0a, testing::Repeated(0x1a, c.tag, c.tags)));
    const std::int64_t reply_bytes = static_cast<std::int64_t>(hex.size() / 2);
    std::int64_t peak = 0;
    const Outcome outcome = FetchTokens(hex, &peak);
    if (c.refused) {
      EXPECT_EQ(outcome.status, 2);
      EXPECT_NE(outcome.error.find("the reply is too large to read"), std::string::npos)
          << outcome.error;
    } else {
      EXPECT_EQ(outcome.status, 1) << outcome.error;
      EXPECT_EQ(outcome.tags, c.tags);
    }
    EXPECT_LE(peak, 4 * reply_bytes) << "peak " << peak << " for " << reply_bytes;
    std::printf("%s: reply %lld bytes, peak %lld bytes\n", c.name,
                static_cast<long long>(reply_bytes), static_cast<long long>(peak));
  }
}

}  // namespace
}  // namespace quendalith
