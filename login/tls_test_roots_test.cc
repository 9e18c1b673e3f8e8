// The secure paths (locator and development tokens) against a grpcio TLS
// server whose CA is made at test time by the openssl CLI: trusted through
// the test-only root override, refused with the built-in roots.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "login/development_auth.h"
#include "login/locator_communicator.h"
#include "login/testing/login.h"
#include "login/testing/trusted_roots.h"

namespace quendalith {
namespace {

namespace locator = pbio_temporary::quendalith::platform::locator;
namespace player_auth = pbio_temporary::quendalith::platform::player_auth;
using pbio::lib::PbioRoot;

// A file that cannot be opened gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Gives each test a fresh CA, a server certificate signed by it and a stub server using that
// certificate. A test chooses the trusted roots, then makes its calls through List and Tokens and
// compares the result with what the stub logged.
class TlsRoots : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qw_login_tls_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    const std::string script =
        "cd " + dir_ + " && set -e; exec >log 2>&1;"
        "openssl req -x509" + ec + "-keyout ca.key -out ca.pem -days 2 -subj /CN=login-test-ca;"
        "openssl req" + ec + "-keyout leaf.key -out leaf.csr -subj /CN=leaf;"
        "printf 'subjectAltName=IP:127.0.0.1\\n' > leaf.ext;"
        "openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
        " -out leaf.pem -extfile leaf.ext";
    ASSERT_EQ(std::system(("/bin/sh -c \"" + script + "\"").c_str()), 0) << ReadFile(dir_ + "/log");
    ca_ = ReadFile(dir_ + "/ca.pem");
    nlohmann::json script_json;
    script_json[locator::LocateService::ListDeploymentsForProject::kPath] = {
        {{"response", {{"deployments", {{{"description", "over tls"}}}}}}}};
    script_json[player_auth::DevelopmentLoginService::CreateLoginTokens::kPath] = {
        {{"response", {{"login_token_details", {{{"login_token", "t"}}}}}}}};
    stub_ = std::make_unique<testing::StubServices>(script_json, dir_ + "/leaf.pem",
                                                    dir_ + "/leaf.key");
    ASSERT_NE(stub_->port(), 0);
  }
  void TearDown() override {
    // The override is shared by the whole process, so the next test would otherwise still trust
    // this CA.
    SetTrustedRootsForTesting({});
    // The server goes before the directory holding its certificate and key.
    stub_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  LoginResult<> List() {
    worker::c::Worker_LoginTokenCredentials token{"lt"};
    worker::c::Worker_SteamCredentials steam{};
    worker::c::Worker_PlayerIdentityCredentials identity{};
    LocatorCommunicator client("127.0.0.1", stub_->port(), "proj", false, 1, token, steam,
                               identity, nullptr);
    PbioRoot<locator::ListDeploymentsResponse> response;
    auto result = client.ListDeployments(Timeout(10000), *response);
    if (result.ok()) {
      EXPECT_EQ(response->deployments(0).description(), "over tls");
    }
    return result;
  }

  // The callback writes into the local `seen`, and the error text is copied there before the
  // future is destroyed. Had the callback not run, the pair would stay 0 and empty, which both
  // tests reject.
  std::pair<int, std::string> Tokens() {
    worker::c::Worker_Alpha_LoginTokensRequest request{"pit", "client", nullptr, 0};
    auto* future = CreateDevelopmentLoginTokensAsync("127.0.0.1", stub_->port(), request);
    std::pair<int, std::string> seen;
    GetLoginTokens(*future, nullptr, &seen,
                   [](void* data, const worker::c::Worker_Alpha_LoginTokensResponse* r) {
                     *static_cast<std::pair<int, std::string>*>(data) = {r->status, r->error};
                   });
    DestroyLoginTokensFuture(future);
    return seen;
  }

  std::string dir_;
  std::string ca_;
  std::unique_ptr<testing::StubServices> stub_;
};

TEST_F(TlsRoots, BuiltInRootsRefuseTheTestServer) {
  auto listed = List();
  ASSERT_FALSE(listed.ok());
  // rfind from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(listed.message().rfind("gRPC error ", 0), 0u);
  const auto tokens = Tokens();
  EXPECT_NE(tokens.first, 1);
  EXPECT_EQ(tokens.second.rfind("Failed to connect to the development login service: gRPC error ", 0),
            0u)
      << tokens.second;
  // The client gives up during the handshake, so no call reaches the services.
  EXPECT_TRUE(stub_->Requests().empty());
}

TEST_F(TlsRoots, TestRootIsTrustedForLocatorAndTokens) {
  SetTrustedRootsForTesting({qsl::string(ca_)});
  auto listed = List();
  EXPECT_TRUE(listed.ok()) << listed.message();
  const auto tokens = Tokens();
  EXPECT_EQ(tokens.first, 1) << tokens.second;
  // One request from List and one from Tokens.
  EXPECT_EQ(stub_->Requests().size(), 2u);
}

}  // namespace
}  // namespace quendalith
