// The locator client against the scripted grpcio stub: listing, queueing,
// both logins, the Steam exchange, credentials and the channel's life.
#include "login/locator_communicator.h"

#include <gtest/gtest.h>

#include "login/testing/login.h"

namespace quendalith {
namespace {

namespace locator = pbio_temporary::quendalith::platform::locator;
namespace runtime = pbio_temporary::quendalith::platform::runtime;
using pbio::lib::PbioRoot;
using namespace worker::c;  // NOLINT: the C credential records

// The stub's replies are written in protobuf's JSON form, where a bytes field such as the session
// token is base64 text. The internal port 5 is the value the login test looks for to see that the
// details came out of the reply.
const nlohmann::json kDetails = {{"external_host", "e"}, {"internal_host", "i"},
                                 {"internal_port", 5}, {"session", {{"token", "c2VjcmV0"}}}};
// Both logins are answered with this same settings record, so the tests for LocateService and
// LocateServiceV2 read their bridge details from the same place.
const nlohmann::json kSettingsV2 = {{"protocol_settings_v2", {{"bridge_details", kDetails}}}};

// All three records are filled whatever the kind, each with its own texts, so a communicator that
// read the wrong record would be caught. With kind 3, for example, the request has to carry lt-2
// and not lt-1.
struct Credentials {
  std::uint8_t kind = 1;
  Worker_LoginTokenCredentials token{"lt-1"};
  Worker_SteamCredentials steam{"ticket-1", "tag-1"};
  Worker_PlayerIdentityCredentials identity{"pit-1", "lt-2"};
};

// Connects without TLS to a stub on the local machine. The logger given here is the communicator's
// own, which ListDeployments writes to; Queue and the two logins take a logger with each call
// instead, so tests of those can leave it null.
std::unique_ptr<LocatorCommunicator> Make(std::uint16_t port, const Credentials& c,
                                          std::shared_ptr<logging::Logger> logger = nullptr) {
  return std::make_unique<LocatorCommunicator>("127.0.0.1", port, "proj", true, c.kind, c.token,
                                               c.steam, c.identity, std::move(logger));
}

TEST(LocatorClient, ListsDeploymentsWithBearerTokenAndOneConnection) {
  nlohmann::json script;
  // A script maps a method's path to its list of replies. The single reply here serves both rounds
  // of the loop below, each of which expects one deployment.
  script[locator::LocateService::ListDeploymentsForProject::kPath] = {
      {{"response", {{"deployments", {{{"description", "d"}}}}}}}};
  testing::StubServices stub(script);
  testing::KeptLog log;
  auto client = Make(stub.port(), Credentials{}, log.logger());
  for (int i = 0; i < 2; ++i) {
    PbioRoot<locator::ListDeploymentsResponse> response;
    ASSERT_TRUE(client->ListDeployments(Timeout(10000), *response).ok());
    EXPECT_EQ(response->deployments_size(), 1u);
  }
  const auto requests = stub.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The login token travels as call metadata and not in the request, whose whole content is
  // compared on the next line.
  EXPECT_EQ(requests[0]["metadata"]["authorization"], "bearer lt-1");
  EXPECT_EQ(requests[0]["request"], nlohmann::json({{"project_id", {{"name", "proj"}}}}));
  const std::string all = log.All();
  // One connection serves both calls.
  EXPECT_EQ(all.find("connecting to LocateService at 127.0.0.1:"),
            all.rfind("connecting to LocateService at 127.0.0.1:"));
  // The token was sent with both calls, yet must not show up in any line the communicator logged.
  EXPECT_EQ(all.find("lt-1"), std::string::npos);
}

// Needs no stub, since constructing a communicator opens no connection and the port is settled
// there.
TEST(LocatorClient, PortZeroMeans443) {
  Credentials c;
  LocatorCommunicator client("127.0.0.1", 0, "p", true, c.kind, c.token, c.steam, c.identity,
                             nullptr);
  EXPECT_EQ(client.port(), 443);
}

TEST(LocatorClient, QueueAndLoginSendTokensAndDeployment) {
  nlohmann::json script;
  // Position and delay are given as strings because protobuf's JSON form writes 64-bit integers
  // that way; the accessors below return them as numbers.
  script[locator::LocateService::QueueForDeployment::kPath] = {
      {{"response", {{"queue_token", "q-next"}, {"queue_position", "7"}, {"retry_in_seconds", "2"}}}}};
  script[locator::LocateService::LoginToDeployment::kPath] = {{{"settings", kSettingsV2}}};
  testing::StubServices stub(script);
  testing::KeptLog log;
  auto client = Make(stub.port(), Credentials{});
  // One deadline covers both operations, so the login gets only what queueing has left of the ten
  // seconds.
  const Timeout deadline(10000);
  PbioRoot<locator::QueueForDeploymentResponse> reply;
  ASSERT_TRUE(client->Queue("dep", "q-prev", deadline, log.logger(), *reply).ok());
  EXPECT_EQ(reply->queue_token(), "q-next");
  EXPECT_EQ(reply->queue_position(), 7);
  EXPECT_EQ(reply->retry_in_seconds(), 2);
  PbioRoot<runtime::BridgeConnectionDetails> details;
  auto login = client->Login("dep", "q-next", testing::LoginParameters(), deadline, log.logger(),
                             *details);
  ASSERT_TRUE(login.ok()) << login.message();
  EXPECT_EQ(details->internal_port(), 5);
  const auto requests = stub.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["request"]["queue_token"], "q-prev");
  // The deployment's name comes from the call, while the project's name nested in it comes from
  // the communicator's constructor.
  EXPECT_EQ(requests[0]["request"]["deployment_id"],
            nlohmann::json({{"name", "dep"}, {"project_id", {{"name", "proj"}}}}));
  EXPECT_EQ(requests[1]["request"]["client"], nlohmann::json({{"worker_type", "test_worker"}}));
  // The capabilities are a message serialized into a bytes field, so the recorded request shows
  // them as base64 text.
  EXPECT_EQ(requests[1]["request"]["protocol_capabilities"], "EgA=");
  EXPECT_EQ(requests[1]["metadata"]["authorization"], "bearer lt-1");
  const std::string all = log.All();
  // The log must hide tokens in both directions: q-prev was only ever sent, while q-next was first
  // received in the queue reply and then sent with the login.
  EXPECT_EQ(all.find("q-prev"), std::string::npos) << all;
  EXPECT_EQ(all.find("q-next"), std::string::npos) << all;
  EXPECT_NE(all.find("successfully completed Locator flow"), std::string::npos);
}

TEST(LocatorClient, SteamTicketIsExchangedOnceAndKept) {
  nlohmann::json script;
  // Replies are used in order. The empty token of the first must neither be accepted nor kept, or
  // the second reply would never be asked for.
  script[locator::AuthService::ExchangeSteamToken::kPath] = {
      nlohmann::json::object(),  // first: an empty token
      {{"response", {{"login_token", "from-steam"}}}}};
  script[locator::LocateService::ListDeploymentsForProject::kPath] =
      nlohmann::json::array({nlohmann::json::object()});
  testing::StubServices stub(script);
  Credentials c;
  c.kind = 2;
  auto client = Make(stub.port(), c);
  PbioRoot<locator::ListDeploymentsResponse> response;
  // The exchange itself succeeds here, but without a token there is nothing to authorise the
  // listing with, so the operation ends with code 3 before the listing is sent.
  auto empty = client->ListDeployments(Timeout(10000), *response);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().code, 3);
  EXPECT_EQ(empty.message(), "no locator credentials provided.");
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(client->ListDeployments(Timeout(10000), *response).ok());
  const auto requests = stub.Requests();
  // Three operations make four requests: the exchange with the empty token, then a second exchange
  // and its listing, then a listing alone with the kept token.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0]["request"],
            nlohmann::json({{"project", {{"name", "proj"}}}, {"steam_ticket", "ticket-1"},
                            {"deployment_tag", "tag-1"}}));
  EXPECT_TRUE(requests[1]["method"].get<std::string>().ends_with("ExchangeSteamToken"));
  EXPECT_EQ(requests[2]["metadata"]["authorization"], "bearer from-steam");
  EXPECT_EQ(requests[3]["metadata"]["authorization"], "bearer from-steam");
}

// Queueing needs a login token as bearer metadata, which kind 3 does not provide even though its
// record has a login token field. That field is only for the V2 request.
TEST(LocatorClient, PlayerIdentityCredentialsOnlyServeTheV2Login) {
  nlohmann::json script;
  script[locator::LocateServiceV2::Login::kPath] = {{{"settings", kSettingsV2}}};
  testing::StubServices stub(script);
  Credentials c;
  c.kind = 3;
  auto client = Make(stub.port(), c);
  const Timeout deadline(10000);
  PbioRoot<locator::QueueForDeploymentResponse> reply;
  auto queued = client->Queue("dep", "", deadline, nullptr, *reply);
  ASSERT_FALSE(queued.ok());
  EXPECT_EQ(queued.error().code, 3);
  PbioRoot<runtime::BridgeConnectionDetails> details;
  ASSERT_TRUE(client->LoginV2(testing::LoginParameters(), deadline, nullptr, *details).ok());
  const auto requests = stub.Requests();
  ASSERT_EQ(requests.size(), 1u);  // the refused queue call never went out
  EXPECT_EQ(requests[0]["request"]["player_identity_token"], "pit-1");
  EXPECT_EQ(requests[0]["request"]["login_token"], "lt-2");
  // V2 carries its credentials in the request, so no bearer metadata may go with it.
  EXPECT_EQ(requests[0]["metadata"].count("authorization"), 0u);

  // Login-token credentials: V2 sends both token fields, empty.
  auto other = Make(stub.port(), Credentials{});
  ASSERT_TRUE(other->LoginV2(testing::LoginParameters(), deadline, nullptr, *details).ok());
  EXPECT_EQ(stub.Requests().at(1)["request"]["player_identity_token"], "");
  EXPECT_EQ(stub.Requests().at(1)["request"]["login_token"], "");
}

TEST(LocatorClient, V2LoginFailureTable) {
  // Pairs of the status in the service's failure and the code the caller gets. Statuses 1 to 4
  // have codes of their own; the others tried, 0, 5 and the negative -3, all become the general
  // code 2.
  const std::pair<int, int> table[] = {{1, 10}, {2, 11}, {3, 9}, {4, 8}, {0, 2}, {5, 2}, {-3, 2}};
  nlohmann::json replies = nlohmann::json::array();
  for (auto [status, code] : table) {
    // Each reply carries usable settings next to its failure, so the test also shows that a
    // failure wins over settings that would otherwise log the client in.
    replies.push_back({{"response", {{"failure", {{"status", status}, {"description", "why\nnot"}}}}},
                       {"settings", kSettingsV2}});
  }
  nlohmann::json script;
  script[locator::LocateServiceV2::Login::kPath] = replies;
  testing::StubServices stub(script);
  Credentials c;
  c.kind = 3;
  auto client = Make(stub.port(), c);
  // Walks the table in the order the replies were pushed, which pairs each login with its own
  // status; the single client makes all seven calls.
  for (auto [status, code] : table) {
    PbioRoot<runtime::BridgeConnectionDetails> details;
    auto login = client->LoginV2(testing::LoginParameters(), Timeout(10000), nullptr, *details);
    ASSERT_FALSE(login.ok());
    EXPECT_EQ(login.error().code, code) << status;
    // The description comes from the network: its line break is replaced.
    EXPECT_EQ(std::string(login.message()), "code " + std::to_string(status) + ": why\uFFFDnot");
  }
}

TEST(LocatorClient, UnavailableChannelIsReplacedAndSpentDeadlinesFailAtOnce) {
  nlohmann::json script;
  // Code 14 is gRPC's UNAVAILABLE, which the caller sees as code 4. It also makes the communicator
  // drop its channel, and the second, empty reply is then fetched over a new one.
  script[locator::LocateService::ListDeploymentsForProject::kPath] = {
      {{"code", 14}, {"message", "going away"}}, nlohmann::json::object()};
  testing::StubServices stub(script);
  testing::KeptLog log;
  auto client = Make(stub.port(), Credentials{}, log.logger());
  PbioRoot<locator::ListDeploymentsResponse> response;
  auto first = client->ListDeployments(Timeout(10000), *response);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().code, 4);
  ASSERT_TRUE(client->ListDeployments(Timeout(10000), *response).ok());
  const std::string all = log.All();
  // The first and last match differ only if the connection was logged more than once, which shows
  // that the channel was replaced.
  EXPECT_NE(all.find("connecting to LocateService"), all.rfind("connecting to LocateService"));

  // A deadline of zero is already spent, so the call fails with code 5 and the stub's count stays
  // at the two earlier requests.
  auto spent = client->ListDeployments(Timeout(0), *response);
  ASSERT_FALSE(spent.ok());
  EXPECT_EQ(spent.error().code, 5);
  EXPECT_EQ(stub.Requests().size(), 2u);
}

TEST(LocatorClient, UnreachableLocatorLogsTheErrorTwice) {
  std::uint16_t port = 0;
  {
    // The stub lives just long enough to lend its port number. Once the scope closes it, nothing
    // is expected to listen there and connecting fails.
    testing::StubServices stub(nlohmann::json::object());
    port = stub.port();
  }
  testing::KeptLog log;
  auto client = Make(port, Credentials{}, log.logger());
  PbioRoot<locator::ListDeploymentsResponse> response;
  auto result = client->ListDeployments(Timeout(3000), *response);
  ASSERT_FALSE(result.ok());
  int errors = 0;
  // Each matching line adds one. Its text must equal the message returned to the caller, so other
  // lines at level 4 would not count.
  for (const auto& line : log.Lines()) errors += line.level == 4 && line.text == std::string(result.message());
  EXPECT_EQ(errors, 2);
}

}  // namespace
}  // namespace quendalith
