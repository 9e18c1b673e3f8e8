// The receptionist login against the scripted grpcio stub.
#include "login/receptionist_communicator.h"

#include <gtest/gtest.h>

#include "login/testing/login.h"

namespace quendalith {
namespace {

namespace runtime = pbio_temporary::quendalith::platform::runtime;
using pbio::lib::PbioRoot;

// Runs the receptionist login against a scripted gRPC stub on the loopback address and checks the
// result, the request the stub recorded and the log text. LoginWith scripts one reply, connects,
// logs in and hands back the result with what was logged; the success test and the failure table
// both go through it. The last test builds its own stubs, because it needs a closed port, a spent
// budget and a late reply. Where a test both connects and logs in, the two steps share one
// deadline, so time used by the first is lost to the second.
constexpr const char* kPath = runtime::ReceptionistService::Login::kPath;

// Serves under both the v1 and the v2 settings keys. Port 4000 fits in 16 bits, unlike the 70000
// in the failure table, and the token is what the success test searches the log for.
const nlohmann::json kDetails = {{"external_host", "127.0.0.1"}, {"internal_host", "127.0.0.1"},
                                 {"internal_port", 4000}, {"session", {{"token", "c2VjcmV0"}}}};

// The log is copied out as text because the KeptLog that collects it ends with LoginWith.
struct Outcome {
  LoginResult<> result;
  std::string log;
};

// A caller that passes `keep` gets a borrowed pointer, good only until the next LoginWith call
// replaces the stub.
Outcome LoginWith(const nlohmann::json& reply, std::uint8_t type = 4,
                  testing::StubServices** keep = nullptr) {
  nlohmann::json script;
  // The explicit array keeps the reply wrapped as a list of one; bare braces around an existing
  // json value may copy it instead, depending on the compiler.
  script[kPath] = nlohmann::json::array({reply});
  // Static so that the stub outlives this function and a test can still read its Requests()
  // afterwards.
  static std::unique_ptr<testing::StubServices> stub;
  stub = std::make_unique<testing::StubServices>(script);
  if (keep != nullptr) *keep = stub.get();
  testing::KeptLog log;
  const Timeout deadline(10000);
  auto communicator = ReceptionistCommunicator::Create(qsl::string("127.0.0.1"), stub->port(),
                                                       deadline, log.logger());
  // A failed connect ends here with its own error, so a test sees connect and login failures
  // through the same Outcome.
  if (!communicator.ok()) return {communicator.error(), log.All()};
  PbioRoot<runtime::BridgeConnectionDetails> details;
  auto result = communicator->Login(qsl::string("worker-1"), testing::LoginParameters(type),
                                    deadline, *details);
  return {std::move(result), log.All()};
}

TEST(ReceptionistLogin, SucceedsSendsTheWorkerAndLogsInOrderWithoutSecrets) {
  testing::StubServices* stub = nullptr;
  auto outcome = LoginWith({{"settings", {{"protocol_settings_v2", {{"bridge_details", kDetails}}}}}},
                           4, &stub);
  ASSERT_TRUE(outcome.result.ok()) << outcome.result.message();
  const auto requests = stub->Requests();
  // Must hold before requests[0] is indexed below.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["request"]["worker_type"], "test_worker");
  EXPECT_EQ(requests[0]["request"]["worker_id"], "worker-1");
  // An empty capabilities_v2 (field 2, length 0), base64.
  EXPECT_EQ(requests[0]["request"]["protocol_capabilities"], "EgA=");
  // The receptionist call carries no authorization metadata.
  EXPECT_EQ(requests[0]["metadata"].count("authorization"), 0u);
  const std::string& log = outcome.log;
  const char* order[] = {"connecting to ReceptionistService at 127.0.0.1:",
                         "calling ReceptionistService::Login", "parameters: {",
                         "parsing protocol settings", "successfully completed Receptionist flow",
                         "protocol settings: {"};
  // Each search starts where the previous line was found, so a line that is logged too early is
  // missed and the test fails on it.
  std::size_t at = 0;
  for (const char* line : order) {
    const std::size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << log;
    at = found;
  }
  // The log must not show the token's bytes as hex, and the next check wants the redaction mark in
  // their place.
  EXPECT_EQ(log.find("73-65-63"), std::string::npos) << log;  // the session token's hex
  EXPECT_NE(log.find("\"token\":\"<redacted>\""), std::string::npos) << log;
}

// The expected code is the login's own number, not the gRPC one: status 16 becomes 7, 14 becomes
// 4, and a reply that cannot be used gives 2. The reply "12" is a lone tag byte for field 2 with
// its length missing, so parsing fails although the stub ended the call well.
TEST(ReceptionistLogin, FailuresTable) {
  struct Case {
    nlohmann::json reply;
    std::uint8_t type;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {{{"code", 16}, {"message", "bad worker"}}, 4, 7, "gRPC error UNAUTHENTICATED: bad worker"},
      {nlohmann::json::object(), 4, 2,
       "Receptionist response with no ProtocolSettingsV1 or ProtocolSettingsV2"},
      {{{"settings", {{"protocol_settings_v1", {{"bridge_details", kDetails}}},
                      {"protocol_settings_v2", {{"bridge_details", kDetails}}}}}},
       4, 2,
       "Expected ProtocolSettingsV2 in Receptionist response when the legacy network stack is "
       "disabled."},
      {{{"settings",
         {{"protocol_settings_v2",
           {{"bridge_details", {{"external_host", "e"}, {"internal_host", "i"},
                                {"internal_port", 70000}}}}}}}},
       4, 2, "Receptionist response with invalid internal port (70000)"},
      {{{"raw_hex", "12"}}, 4, 2, "gRPC error INTERNAL: failed to parse response: "},
      {{{"code", 14}, {"message", "draining"}}, 4, 4, "gRPC error UNAVAILABLE: draining"},
  };
  for (const Case& c : cases) {
    auto outcome = LoginWith(c.reply, c.type);
    ASSERT_FALSE(outcome.result.ok()) << c.message;
    EXPECT_EQ(outcome.result.error().code, c.code) << c.message;
    // Compared as a prefix, since the parse failure row leaves out the detail that follows its
    // last colon.
    EXPECT_EQ(std::string(outcome.result.message()).substr(0, c.message.size()), c.message);
    // The log must hold the whole message, including any detail the table omits.
    EXPECT_NE(outcome.log.find(outcome.result.message()), std::string::npos);
  }
}

TEST(ReceptionistLogin, UnreachableAndSpentDeadlinesFailWithoutHanging) {
  std::uint16_t port = 0;
  {
    testing::StubServices stub(nlohmann::json::object());
    // The stub is gone once this block ends, which leaves a port number that nothing listens on.
    port = stub.port();
  }
  testing::KeptLog log;
  auto closed = ReceptionistCommunicator::Create(qsl::string("127.0.0.1"), port, Timeout(5000),
                                                 log.logger());
  ASSERT_FALSE(closed.ok());
  // rfind with position 0 can match only at the start, so a result of 0 means the message begins
  // with this text.
  EXPECT_EQ(closed.message().rfind("gRPC error ", 0), 0u);
  EXPECT_NE(closed.message().find("error connecting to 127.0.0.1:"), std::string::npos)
      << closed.message();
  EXPECT_NE(log.All().find(closed.message()), std::string::npos);

  // With no budget left the result is code 5, the deadline code, even though the port is closed as
  // well.
  auto spent = ReceptionistCommunicator::Create(qsl::string("127.0.0.1"), port, Timeout(0),
                                                log.logger());
  ASSERT_FALSE(spent.ok());
  EXPECT_EQ(spent.error().code, 5);

  // A receptionist that answers only after the budget: the call ends with
  // the deadline, and a login started with nothing left fails at once.
  nlohmann::json script;
  // The outer braces make a list holding one reply object, whose delay of 3000 ms far exceeds the
  // 800 ms budget below.
  script[kPath] = {{{"delay_ms", 3000}}};
  testing::StubServices slow(script);
  const Timeout deadline(800);
  auto communicator =
      ReceptionistCommunicator::Create(qsl::string("127.0.0.1"), slow.port(), deadline, nullptr);
  ASSERT_TRUE(communicator.ok());
  PbioRoot<runtime::BridgeConnectionDetails> details;
  auto late = communicator->Login(qsl::string("w"), testing::LoginParameters(), deadline, *details);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().code, 5) << late.message();
  // The same deadline object is used again and is already spent, so the message checked below says
  // that no call was made.
  auto after = communicator->Login(qsl::string("w"), testing::LoginParameters(), deadline, *details);
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().code, 5);
  EXPECT_EQ(after.message(),
            "gRPC error DEADLINE_EXCEEDED: login deadline passed before the call was made");
}

}  // namespace
}  // namespace quendalith
