// Development login tokens and player identity tokens against the scripted
// grpcio stub: results, each failure, slow replies and the future's rules.
#include "login/development_auth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "login/testing/login.h"
#include "login/service_channel.h"

namespace quendalith {
namespace {

namespace player_auth = pbio_temporary::quendalith::platform::player_auth;
using namespace worker::c;  // NOLINT: the C types under test

// Key into the stub's script, taken from the same generated path constant the service definition
// carries, so test and call cannot drift apart.
constexpr const char* kTokensPath = player_auth::DevelopmentLoginService::CreateLoginTokens::kPath;
constexpr const char* kIdentityPath =
    player_auth::DevelopmentAuthenticationService::CreateDevelopmentPlayerIdentityToken::kPath;

// What a callback saw, copied out.
struct SeenTokens {
  // Counts callbacks rather than flagging one, so a second delivery shows up as 2.
  int calls = 0;
  std::uint8_t status = 0;
  std::string error;
  std::vector<std::string> lines;  // "id|name|token|tag,tag"
  // Kept apart from the count: a result without entries must hand out a null array, not merely a
  // zero count.
  bool null_array = false;
};

// Copies everything out while the callback runs, because the response and its texts belong to the
// future and go when it is destroyed. The tests compare after Destroy.
void OnTokens(void* user_data, const Worker_Alpha_LoginTokensResponse* response) {
  auto& seen = *static_cast<SeenTokens*>(user_data);
  ++seen.calls;
  seen.status = response->status;
  seen.error = response->error;
  seen.null_array = response->login_tokens == nullptr;
  for (std::uint32_t i = 0; i < response->login_token_count; ++i) {
    const auto& d = response->login_tokens[i];
    std::string line = std::string(d.deployment_id) + "|" + d.deployment_name + "|" + d.login_token + "|";
    // An entry without tags must have a null tag pointer. A non-null one puts this marker into the
    // line, so the comparison with the expected text fails.
    if (d.tag_count == 0 && d.tags != nullptr) line += "(tags not null)";
    // The comma goes before each tag but the first: "dev" and "eu" give "dev,eu".
    for (std::uint32_t t = 0; t < d.tag_count; ++t) line += std::string(t ? "," : "") + d.tags[t];
    seen.lines.push_back(line);
  }
}

// Holds the null check and the text separately, since a null token means failure while an empty
// token can be a success.
struct SeenIdentity {
  int calls = 0;
  std::uint8_t status = 0;
  std::string error;
  bool token_null = true;
  std::string token;
};

void OnIdentity(void* user_data, const Worker_Alpha_PlayerIdentityTokenResponse* response) {
  auto& seen = *static_cast<SeenIdentity*>(user_data);
  ++seen.calls;
  seen.status = response->status;
  seen.error = response->error;
  seen.token_null = response->player_identity_token == nullptr;
  // Building a std::string from a null pointer is undefined, so the text is read only after the
  // null check.
  if (!seen.token_null) seen.token = response->player_identity_token;
}

// Starts a request whose inputs die before the worker thread need have read them. The call
// therefore has to copy the texts; the caller owns the returned future and must destroy it.
Worker_Alpha_LoginTokensResponseFuture* RequestTokens(std::uint16_t port, const uint32_t* duration) {
  // The request and its texts go away right after the call.
  auto pit = std::make_unique<std::string>("pit-1");
  auto type = std::make_unique<std::string>("client");
  Worker_Alpha_LoginTokensRequest request{pit->c_str(), type->c_str(), duration, 1};
  auto* future = CreateDevelopmentLoginTokensAsync("127.0.0.1", port, request);
  // Overwrites the text before it is freed, so a kept pointer would be likely to send something
  // other than the "pit-1" that ResultListsEntriesInReplyOrder expects at the stub.
  pit->assign("changed");
  return future;
}

TEST(DevelopmentLoginTokens, ResultListsEntriesInReplyOrder) {
  nlohmann::json script;
  script[kTokensPath] = {{{"response",
                           {{"login_token_details",
                             {{{"deployment_id", "d1"}, {"deployment_name", "one"},
                               {"tags", {"dev", "eu"}}, {"login_token", "t1"}},
                              {{"deployment_id", "d2"}, {"deployment_name", "two"},
                               {"login_token", "t2"}}}}}}}};
  testing::StubServices stub(script);
  const std::uint32_t duration = 600;
  auto* future = RequestTokens(stub.port(), &duration);
  ASSERT_NE(future, nullptr);
  SeenTokens seen;
  GetLoginTokens(*future, nullptr, &seen, OnTokens);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.status, 1);
  EXPECT_EQ(seen.error, "OK");
  // The second entry has no tags, so its line ends right after the last bar.
  EXPECT_EQ(seen.lines, (std::vector<std::string>{"d1|one|t1|dev,eu", "d2|two|t2|"}));
  GetLoginTokens(*future, nullptr, &seen, OnTokens);  // delivered once only
  EXPECT_EQ(seen.calls, 1);
  DestroyLoginTokensFuture(future);
  const auto requests = stub.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The 600 seconds passed in travel as a duration, which JSON writes as "600s".
  EXPECT_EQ(requests[0]["request"],
            nlohmann::json({{"player_identity_token", "pit-1"},
                            {"worker_type", "client"},
                            {"lifetime_duration", "600s"}}));
  // The player identity token goes in the request body, so no authorization metadata may be sent.
  EXPECT_EQ(requests[0]["metadata"].count("authorization"), 0u);
}

TEST(DevelopmentLoginTokens, FailuresAndEmptyReplies) {
  // The error is the start of the expected message, because a parse failure carries further detail
  // after its prefix.
  struct Case {
    nlohmann::json reply;
    std::uint8_t status;
    std::string error;
  };
  // An empty reply is a success with no entries. A service code is mapped to a C status, as 16 to
  // 7 and 8 to 2. The bytes "0a" announce field 1 with a length that never follows, so parsing
  // fails.
  const Case cases[] = {
      {nlohmann::json::object(), 1, "OK"},
      {{{"code", 16}, {"message", "bad token"}}, 7, "bad token"},
      {{{"code", 8}, {"message", ""}}, 2, ""},
      {{{"raw_hex", "0a"}}, 2, "failed to parse response: "},
      // A good entry, then one whose record holds a bad tag (field 1, wire
      // type 6): the reply is refused, not listed as two entries.
      {{{"raw_hex", "0a040a026431" "0a020e00"}},
       2,
       "failed to parse response: encountered invalid wire type while reading object"},
  };
  for (const Case& c : cases) {
    nlohmann::json script;
    // json::array makes a list of one reply; plain braces around a single json value can be read
    // as a copy of it.
    script[kTokensPath] = nlohmann::json::array({c.reply});
    testing::StubServices stub(script);
    const std::uint32_t zero = 0;
    auto* future = RequestTokens(stub.port(), &zero);
    SeenTokens seen;
    GetLoginTokens(*future, nullptr, &seen, OnTokens);
    DestroyLoginTokensFuture(future);
    EXPECT_EQ(seen.status, c.status) << c.error;
    EXPECT_EQ(seen.error.substr(0, c.error.size()), c.error);
    // Holds for the reply with one good entry too: a failure hands out no partial list.
    EXPECT_TRUE(seen.lines.empty());
    EXPECT_TRUE(seen.null_array);
    // A zero duration sends no lifetime.
    EXPECT_EQ(stub.Requests().at(0)["request"].count("lifetime_duration"), 0u);
  }
}

// Takes the port of a stub that has already been torn down, so the connection is refused rather
// than answered.
TEST(DevelopmentLoginTokens, NothingListeningGivesTheConnectPrefix) {
  std::uint16_t port = 0;
  {
    testing::StubServices stub(nlohmann::json::object());
    port = stub.port();
  }
  auto* future = RequestTokens(port, nullptr);
  SeenTokens seen;
  GetLoginTokens(*future, nullptr, &seen, OnTokens);
  DestroyLoginTokensFuture(future);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(seen.error.rfind("Failed to connect to the development login service: gRPC error ", 0),
            0u)
      << seen.error;
  EXPECT_NE(seen.status, 1);
  EXPECT_TRUE(seen.null_array);
}

// The reply is held back 1500 ms, which leaves time to see a Get that finds no result yet.
TEST(DevelopmentLoginTokens, GetWithTimeOutAndDestroyWhileRunning) {
  nlohmann::json script;
  script[kTokensPath] = {{{"delay_ms", 1500}}};
  testing::StubServices stub(script);
  auto* future = RequestTokens(stub.port(), nullptr);
  SeenTokens seen;
  const std::uint32_t zero = 0;
  // A zero timeout only polls. Timing out must not mark the future as delivered, or the waiting
  // Get below would report nothing.
  GetLoginTokens(*future, &zero, &seen, OnTokens);  // not there yet
  EXPECT_EQ(seen.calls, 0);
  GetLoginTokens(*future, nullptr, &seen, OnTokens);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.status, 1);
  GetLoginTokens(*future, &zero, &seen, OnTokens);
  EXPECT_EQ(seen.calls, 1);
  DestroyLoginTokensFuture(future);

  // Destroy without any Get waits for the request; no callback runs.
  auto* running = RequestTokens(stub.port(), nullptr);
  DestroyLoginTokensFuture(running);
  // The count of 2 shows that Destroy waited: had it returned at once, the second request might
  // not have reached the stub yet.
  EXPECT_EQ(stub.Requests().size(), 2u);
}

// The three scripted replies answer the three requests of the loop in turn, so their order must
// match the expected table.
TEST(DevelopmentPlayerIdentityToken, RequestAndResults) {
  nlohmann::json script;
  script[kIdentityPath] = {{{"response", {{"player_identity_token", "pit-xyz"}}}},
                           nlohmann::json::object(),
                           {{"code", 16}, {"message", "wrong secret"}}};
  testing::StubServices stub(script);
  const std::uint32_t duration = 60;
  std::string secret = "dev-secret";
  // Metadata is null on purpose: the request must still send the field, empty. Its tag byte is 5 *
  // 8 + 2 = 42, or 0x2a, followed by length 0.
  Worker_Alpha_PlayerIdentityTokenRequest request{secret.c_str(), "player-1", &duration, "Player One",
                                                  nullptr, 1};
  const struct {
    std::uint8_t status;
    const char* error;
    bool token_null;
    // An empty reply is a success with an empty, non-null token; only the failure gives a null
    // one.
    const char* token;
  } expected[] = {{1, "OK", false, "pit-xyz"}, {1, "OK", false, ""}, {7, "wrong secret", true, ""}};
  for (const auto& e : expected) {
    auto* future = CreateDevelopmentPlayerIdentityTokenAsync("127.0.0.1", stub.port(), request);
    SeenIdentity seen;
    GetPlayerIdentityToken(*future, nullptr, &seen, OnIdentity);
    DestroyPlayerIdentityTokenFuture(future);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.status, e.status);
    EXPECT_EQ(seen.error, e.error);
    EXPECT_EQ(seen.token_null, e.token_null);
    EXPECT_EQ(seen.token, e.token);
  }
  const auto sent = stub.Requests().at(0)["request"];
  EXPECT_EQ(sent["development_authentication_token_secret"], "dev-secret");
  EXPECT_EQ(sent["player_identifier"], "player-1");
  EXPECT_EQ(sent["display_name"], "Player One");
  EXPECT_EQ(sent["lifetime_duration"], "60s");
  // Empty metadata is still on the wire (field 5, length 0).
  EXPECT_NE(stub.Requests().at(0)["raw_hex"].get<std::string>().find("2a00"), std::string::npos);
}

}  // namespace
}  // namespace quendalith
