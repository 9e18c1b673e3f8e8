// The typed channel against the grpcio stub services: every method path
// reaches the stub with the request it was given, and each way a call can
// end gives its status and leaves the response as documented.
#include <gtest/gtest.h>

#include "login/testing/login.h"
#include "login/service_channel.h"
#include "ngrpc/tcp.h"

namespace quendalith::ngrpc {
namespace {

namespace runtime = pbio_temporary::quendalith::platform::runtime;
namespace locator = pbio_temporary::quendalith::platform::locator;
namespace player_auth = pbio_temporary::quendalith::platform::player_auth;
using pbio::lib::PbioRoot;

using AllServices =
    Channel<runtime::ReceptionistService, locator::LocateService, locator::LocateServiceV2,
            locator::AuthService, player_auth::DevelopmentLoginService,
            player_auth::DevelopmentAuthenticationService>;

// Exercises the typed channel over real TCP connections to a stub service: all eight methods reach
// their paths, fields survive in both directions, and each kind of ending gives the right status
// and response contents. Connect opens a channel typed for all six services and Context gives each
// call its timeout. A test scripts the replies for each path, starts the stub, connects, and then
// makes a new Call for every Execute. Connect returns null after recording a failure, so callers
// must assert on the pointer before using it.
std::shared_ptr<AllServices> Connect(std::uint16_t port) {
  auto channel = AllServices::Create(qsl::string("127.0.0.1"), port, CreateTcpTransport(5000));
  EXPECT_TRUE(channel.ok()) << (channel.ok() ? "" : channel.message());
  return channel.ok() ? channel.value() : nullptr;
}

// The timeout starts to run when MakeCall takes the context, not when the context is built.
ClientContext Context() {
  ClientContext context;
  context.timeout = 10000;
  return context;
}

// One call of `Method` with an empty request; the response's status.
template <typename Method>
Status CallEmpty(AllServices& channel) {
  PbioRoot<typename Method::Request> request;
  PbioRoot<typename Method::Response> response;
  // MakeCall uses shared_from_this, so the channel passed by reference must be held by a shared
  // pointer, as the one from Connect is.
  auto call = channel.template MakeCall<Method>(Context());
  return call.Execute(*request, *response);
}

TEST(ServiceChannel, EveryMethodPathReachesTheService) {
  nlohmann::json script = nlohmann::json::object();
  // The order here must match the order of the calls below, since recorded request i is compared
  // with path i.
  const char* paths[] = {
      runtime::ReceptionistService::Login::kPath,
      locator::LocateService::ListDeploymentsForProject::kPath,
      locator::LocateService::QueueForDeployment::kPath,
      locator::LocateService::LoginToDeployment::kPath,
      locator::LocateServiceV2::Login::kPath,
      locator::AuthService::ExchangeSteamToken::kPath,
      player_auth::DevelopmentLoginService::CreateLoginTokens::kPath,
      player_auth::DevelopmentAuthenticationService::CreateDevelopmentPlayerIdentityToken::kPath};
  // One empty reply for each path, enough for the single call each gets.
  for (const char* path : paths) script[path] = nlohmann::json::array({nlohmann::json::object()});
  testing::StubServices stub(script);
  ASSERT_NE(stub.port(), 0);
  auto channel = Connect(stub.port());
  ASSERT_NE(channel, nullptr);
  EXPECT_TRUE(CallEmpty<runtime::ReceptionistService::Login>(*channel).ok());
  EXPECT_TRUE(CallEmpty<locator::LocateService::ListDeploymentsForProject>(*channel).ok());
  EXPECT_TRUE(CallEmpty<locator::LocateService::QueueForDeployment>(*channel).ok());
  EXPECT_TRUE(CallEmpty<locator::LocateService::LoginToDeployment>(*channel).ok());
  EXPECT_TRUE(CallEmpty<locator::LocateServiceV2::Login>(*channel).ok());
  EXPECT_TRUE(CallEmpty<locator::AuthService::ExchangeSteamToken>(*channel).ok());
  EXPECT_TRUE(CallEmpty<player_auth::DevelopmentLoginService::CreateLoginTokens>(*channel).ok());
  EXPECT_TRUE(CallEmpty<player_auth::DevelopmentAuthenticationService::
                            CreateDevelopmentPlayerIdentityToken>(*channel)
                  .ok());
  const auto requests = stub.Requests();
  // Checked first so that the loop cannot index past the end of paths.
  ASSERT_EQ(requests.size(), std::size(paths));
  for (std::size_t i = 0; i < requests.size(); ++i) EXPECT_EQ(requests[i]["method"], paths[i]);
}

TEST(ServiceChannel, RequestAndReplyTravelIntact) {
  nlohmann::json script;
  // The position is given as a string because protobuf's JSON form writes 64-bit integers that
  // way; it is read back as the number 41.
  script[locator::LocateService::QueueForDeployment::kPath] = {
      {{"response", {{"queue_token", "next"}, {"status", 0}, {"queue_position", "41"}}}}};
  testing::StubServices stub(script);
  auto channel = Connect(stub.port());
  ASSERT_NE(channel, nullptr);
  PbioRoot<locator::QueueForDeploymentRequest> request;
  PbioRoot<locator::QueueForDeploymentResponse> response;
  request->set_queue_token("tok");
  // The returned handle writes into the request itself, so the name and project set through it
  // appear in what the stub receives.
  auto id = request->add_deployment_id();
  id.set_name("dep");
  id.add_project_id().set_name("proj");
  auto call = channel->MakeCall<locator::LocateService::QueueForDeployment>(Context());
  ASSERT_TRUE(call.Execute(*request, *response).ok());
  EXPECT_EQ(response->queue_token(), "next");
  EXPECT_EQ(response->queue_position(), 41);
  const auto requests = stub.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // Comparing the whole object also catches a field that was sent without being set.
  EXPECT_EQ(requests[0]["request"],
            nlohmann::json({{"queue_token", "tok"},
                            {"deployment_id", {{"name", "dep"}, {"project_id", {{"name", "proj"}}}}}}));
}

TEST(ServiceChannel, EndingsOfACall) {
  const char* path = runtime::ReceptionistService::Login::kPath;
  nlohmann::json script;
  // The stub hands these out one per call, so the four calls below must keep this order. In the
  // second reply, 0a opens field 1 with length 5 but only one byte follows; the bound check stops
  // counting there and lets it through, and the parser then fails.
  script[path] = {
      nlohmann::json::object(),                                  // OK, empty body
      {{"raw_hex", "0a05ff"}},                                   // OK, truncated field
      {{"code", 5}, {"message", "no such deployment"}},          // NOT_FOUND
      {{"response", {{"protocol_settings", "AQI="}}}},           // OK with a field
  };
  testing::StubServices stub(script);
  auto channel = Connect(stub.port());
  ASSERT_NE(channel, nullptr);
  PbioRoot<runtime::LoginRequest> request;
  PbioRoot<runtime::LoginResponse> response;
  // A value set in advance shows whether Execute clears the response: an empty reply merges
  // nothing, so only the clearing can remove it.
  const std::uint8_t stale[] = {9};
  response->set_protocol_settings(pbio::lib::ByteSpan(stale));

  auto first = channel->MakeCall<runtime::ReceptionistService::Login>(Context());
  EXPECT_TRUE(first.Execute(*request, *response).ok());
  EXPECT_FALSE(response->has_protocol_settings());  // the stale field is gone

  auto second = channel->MakeCall<runtime::ReceptionistService::Login>(Context());
  const Status garbage = second.Execute(*request, *response);
  // The service ended this call with OK; INTERNAL comes from Execute, which reports a parse
  // failure only after Finish has returned a good status.
  EXPECT_EQ(garbage.code, StatusCode::INTERNAL);
  EXPECT_EQ(garbage.message.rfind("failed to parse response: ", 0), 0u) << garbage.message;

  auto third = channel->MakeCall<runtime::ReceptionistService::Login>(Context());
  const Status not_found = third.Execute(*request, *response);
  EXPECT_EQ(not_found.code, StatusCode::NOT_FOUND);
  EXPECT_EQ(not_found.message, "no such deployment");
  // Execute clears the response once the request is sent, even if the call then fails, so nothing
  // from the earlier calls remains.
  EXPECT_TRUE(response->GetUniqueFieldIds().empty());

  auto fourth = channel->MakeCall<runtime::ReceptionistService::Login>(Context());
  EXPECT_TRUE(fourth.Execute(*request, *response).ok());
  // Bytes fields are base64 in protobuf's JSON form, and four characters with one padding sign
  // stand for two bytes.
  EXPECT_EQ(response->protocol_settings().size(), 2u);
  EXPECT_EQ(first.id(), 1u);
  // The failed second and third calls used up ids too, so the fourth call has id 4.
  EXPECT_EQ(fourth.id(), 4u);
}

TEST(ServiceChannel, CreateAgainstAClosedPortKeepsTheChannelsError) {
  // The stub is started only to learn a free port and is destroyed at the end of the block, so the
  // connection below finds nothing listening.
  std::uint16_t port = 0;
  {
    testing::StubServices stub(nlohmann::json::object());
    port = stub.port();
  }
  auto channel = AllServices::Create(qsl::string("127.0.0.1"), port, CreateTcpTransport(2000));
  ASSERT_FALSE(channel.ok());
  // The protocol channel's code and text, unchanged: a refused connection
  // is an unreachable host.
  EXPECT_EQ(channel.error().code, StatusCode::UNAVAILABLE);
  // The port number follows this prefix and differs between runs, so only the start of the message
  // is compared.
  EXPECT_EQ(channel.message().rfind("error connecting to 127.0.0.1:", 0), 0u) << channel.message();
}

}  // namespace
}  // namespace quendalith::ngrpc
