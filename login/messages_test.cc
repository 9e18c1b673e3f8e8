// The platform messages against independent implementations (protoc
// --decode and python3-protobuf, both ways), their JSON rendering, and the
// redaction of secrets in what the login clients log.
#include <gtest/gtest.h>

#include <string>

#include "login/gen/deployments.pbio.h"
#include "login/gen/development_login.pbio.h"
#include "login/gen/receptionist.pbio.h"
#include "login/login_log.h"
#include "login/testing/login.h"
#include "login/protocol_capabilities.h"
#include "quendalith/c_worker.h"

namespace quendalith {
namespace {

namespace runtime = pbio_temporary::quendalith::platform::runtime;
namespace locator = pbio_temporary::quendalith::platform::locator;
namespace player_auth = pbio_temporary::quendalith::platform::player_auth;
using pbio::lib::ByteSpan;
using pbio::lib::PbioRoot;
using testing::Hex;

// Copies the serialized message into a plain vector for the helpers that take a pointer and a size
// or an std::string. The check is an EXPECT because GoogleTest's ASSERT macros cannot be used in a
// function that returns a value.
std::vector<std::uint8_t> Bytes(const pbio::lib::PbioProtoBase& message) {
  auto bytes = message.Serialize();
  EXPECT_TRUE(bytes.ok());
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

// protoc reads the binary message from its standard input and prints it as text, so the bytes go
// through a temporary file that has to exist until the command has ended. The import paths let it
// resolve the files that the two named ones include. The result comes without a final newline, as
// the expected text below shows.
std::string ProtocDecode(const std::string& type, const std::vector<std::uint8_t>& bytes) {
  testing::TempFile input(std::string(bytes.begin(), bytes.end()));
  return testing::RunCommand("protoc --decode=" + type + " -I" + QW_LOGIN_PROTO_DIR + " -I" +
                             QW_LOGIN_PROTO_DIR + "/../../protocol/proto " + QW_LOGIN_PROTO_DIR +
                             "/receptionist.proto " + QW_LOGIN_PROTO_DIR +
                             "/deployments.proto < " + input.path());
}

TEST(PlatformMessages, BridgeDetailsBytesMatchProtocAndPython) {
  PbioRoot<runtime::BridgeConnectionDetails> details;
  // Zero and 0xff are bytes that text handling would spoil. protoc shows them in octal, 0xff as
  // 377, while DebugString shows them in hexadecimal.
  const std::uint8_t certificate[] = {0x00, 0x01, 0xff};
  const std::uint8_t token[] = {'s', 'e', 's'};
  details->set_external_host("ext.example");
  details->set_internal_host("10.0.0.1");
  details->set_internal_port(7777);
  details->add_session().set_token(ByteSpan(token));
  details->set_deployment_certificate(ByteSpan(certificate));
  // Sets the port to its default value on purpose: a field that was set must reach the wire even
  // when it is zero, and both decoders below have to see it.
  details->set_external_port(0);
  const auto bytes = Bytes(*details);
  EXPECT_EQ(ProtocDecode("quendalith.platform.runtime.BridgeConnectionDetails", bytes),
            "external_host: \"ext.example\"\n"
            "internal_host: \"10.0.0.1\"\n"
            "internal_port: 7777\n"
            "session {\n  token: \"ses\"\n}\n"
            "deployment_certificate: \"\\000\\001\\377\"\n"
            "external_port: 0");
  const auto decoded = testing::PythonDecode("quendalith.platform.runtime.BridgeConnectionDetails",
                                             bytes.data(), bytes.size());
  EXPECT_EQ(decoded["internal_port"], 7777);
  EXPECT_EQ(decoded["external_port"], 0);
  EXPECT_EQ(decoded["session"]["token"], "c2Vz");  // base64 of "ses"
  // The members are sorted by name here, whereas protoc printed them by field number. Bytes become
  // dash-separated hexadecimal, so the token ses reads 73-65-73.
  EXPECT_EQ(details->DebugString(),
            "{\"deployment_certificate\":\"00-01-ff\",\"external_host\":\"ext.example\","
            "\"external_port\":0,\"internal_host\":\"10.0.0.1\",\"internal_port\":7777,"
            "\"session\":{\"token\":\"73-65-73\"}}");
}

TEST(PlatformMessages, PythonEncodedRepliesReadBack) {
  // The other direction: Python encodes and the generated reader decodes. The negative queue
  // position checks that the sign survives.
  const nlohmann::json queue = {{"queue_token", "qt"}, {"status", 1},
                                {"retry_in_seconds", "3"}, {"queue_position", "-2"}};
  const auto bytes =
      testing::PythonEncode("quendalith.platform.locator.QueueForDeploymentResponse", queue);
  PbioRoot<locator::QueueForDeploymentResponse> reply;
  ASSERT_TRUE(reply->MergeFrom(ByteSpan(bytes)).ok());
  EXPECT_EQ(reply->queue_token(), "qt");
  EXPECT_EQ(reply->status(), 1);
  EXPECT_EQ(reply->retry_in_seconds(), 3);
  EXPECT_EQ(reply->queue_position(), -2);

  // The second entry has only an id, so its tag count must be 0 and not take over the two tags of
  // the first.
  const nlohmann::json tokens = {
      {"login_token_details",
       {{{"deployment_id", "d1"}, {"deployment_name", "one"}, {"tags", {"a", "b"}},
         {"login_token", "lt"}},
        {{"deployment_id", "d2"}}}}};
  const auto token_bytes =
      testing::PythonEncode("quendalith.platform.player_auth.CreateLoginTokensResponse", tokens);
  PbioRoot<player_auth::CreateLoginTokensResponse> list;
  ASSERT_TRUE(list->MergeFrom(ByteSpan(token_bytes)).ok());
  ASSERT_EQ(list->login_token_details_size(), 2u);
  EXPECT_EQ(list->login_token_details(0).tags_size(), 2u);
  EXPECT_EQ(list->login_token_details(0).tags(1), "b");
  EXPECT_EQ(list->login_token_details(1).deployment_id(), "d2");
  EXPECT_EQ(list->login_token_details(1).tags_size(), 0u);

  // Checks messages nested two deep, a project inside a deployment id inside a list entry, through
  // the accessors and again in the rendering.
  const nlohmann::json deployments = {
      {"deployments",
       {{{"deployment_id", {{"name", "dep"}, {"project_id", {{"name", "proj"}}}}},
         {"assembly_name", "asm"}, {"users_logged", 3}, {"users_capacity", 10}}}}};
  const auto list_bytes =
      testing::PythonEncode("quendalith.platform.locator.ListDeploymentsResponse", deployments);
  PbioRoot<locator::ListDeploymentsResponse> deployment_list;
  ASSERT_TRUE(deployment_list->MergeFrom(ByteSpan(list_bytes)).ok());
  ASSERT_EQ(deployment_list->deployments_size(), 1u);
  EXPECT_EQ(deployment_list->deployments(0).deployment_id()->name(), "dep");
  EXPECT_EQ(deployment_list->deployments(0).users_capacity(), 10);
  EXPECT_EQ(deployment_list->DebugString(),
            "{\"deployments\":[{\"assembly_name\":\"asm\",\"deployment_id\":{\"name\":\"dep\","
            "\"project_id\":{\"name\":\"proj\"}},\"users_capacity\":10,\"users_logged\":3}]}");
}

TEST(PlatformMessages, CapabilitiesOfTheKcpTypeDecodeInProtoc) {
  const auto parameters = testing::LoginParameters(worker::c::WORKER_NETWORK_CONNECTION_TYPE_KCP);
  // Serialized by the code the login clients use, then read by protoc and by Python, which know
  // nothing of that code.
  auto bytes = SerializeProtocolCapabilities(parameters);
  ASSERT_TRUE(bytes.ok());
  const std::vector<std::uint8_t> wire(bytes->begin(), bytes->end());
  const std::string text = ProtocDecode("quendalith.platform.runtime.ProtocolCapabilities", wire);
  EXPECT_NE(text.find("send_window_size: 1000"), std::string::npos) << text;
  EXPECT_NE(text.find("recv_window_size: 500"), std::string::npos) << text;
  // protoc prints one line for each entry of the repeated field. The newline in the search text
  // makes sure that the value is exactly NONE and not a longer name starting the same way.
  EXPECT_NE(text.find("component_diff_formats: NONE\n"), std::string::npos) << text;
  EXPECT_NE(text.find("component_diff_formats: HEURISTIC_V1"), std::string::npos) << text;
  EXPECT_NE(text.find("supports_bridge_sessions: true"), std::string::npos) << text;
  const auto decoded = testing::PythonDecode("quendalith.platform.runtime.ProtocolCapabilities",
                                             wire.data(), wire.size());
  // Compares the whole list, so a missing, extra or reordered format fails here although the
  // searches above would still pass.
  EXPECT_EQ(decoded["capabilities_v1"]["component_diff_formats"],
            nlohmann::json({"NONE", "BINARY_V1", "QUEUE_V1", "HEURISTIC_V1"}));
  EXPECT_EQ(decoded["capabilities_v1"]["link_settings"]["kcp_settings"]["security_layer"], "DTLS");
}

TEST(PlatformMessages, RenderingEdgeCases) {
  PbioRoot<runtime::BridgeConnectionDetails> empty;
  // A message without fields renders as null, not as an empty object.
  EXPECT_EQ(empty->DebugString(), "null");
  EXPECT_FALSE(empty->has_external_port());
  EXPECT_FALSE(empty->session().has_value());

  // Field 1 twice (a then b), an unknown field 9 and a session sent twice.
  const std::uint8_t wire[] = {0x0a, 0x01, 'a', 0x0a, 0x01, 'b', 0x48, 0x05,
                               0x22, 0x03, 0x0a, 0x01, 't', 0x22, 0x00, 0x2a, 0x00};
  // Each tag is the field number times 8 plus the wire type. So 0x0a is field 1 with a length,
  // 0x48 is field 9 as a varint (9 * 8 + 0) with value 5, 0x22 is field 4, the session, and 0x2a
  // is field 5, the certificate, with length 0.
  PbioRoot<runtime::BridgeConnectionDetails> details;
  ASSERT_TRUE(details->MergeFrom(ByteSpan(wire)).ok());
  // For a single-valued field sent twice the last value counts.
  EXPECT_EQ(details->external_host(), "b");
  EXPECT_EQ(details->UnknownFieldIds(), qsl::vector<std::uint32_t>({9}));
  ASSERT_TRUE(details->session().has_value());
  // A message field sent twice is merged instead: the second session is empty and leaves the token
  // t of the first in place. Had it replaced the first, the size would be 0.
  EXPECT_EQ(details->session()->token().size(), 1u);
  // The unknown field is kept under its number, which sorts before the names. The certificate was
  // sent empty, so it is present and shown as an empty text, unlike the fields that were not sent.
  EXPECT_EQ(details->DebugString(),
            "{\"9\":5,\"deployment_certificate\":\"\",\"external_host\":\"b\","
            "\"session\":{\"token\":\"74\"}}");

  PbioRoot<runtime::LinkSettings> link;
  // The two kinds of link settings exclude each other: after both have been added, one field id is
  // left and not two.
  link->add_kcp_settings().set_min_rto_ms(1);
  link->add_tcp_settings();
  EXPECT_EQ(link->GetUniqueFieldIds(), qsl::vector<std::uint32_t>({2}));

  PbioRoot<runtime::ProtocolCapabilitiesV1> v1;
  for (int i = 1; i <= 4; ++i) {
    v1->add_component_diff_formats(static_cast<runtime::ComponentDiff_Format>(i));
  }
  // One packed field: tag 0x22, length 4, four varints.
  EXPECT_EQ(Hex(Bytes(*v1).data(), Bytes(*v1).size()), "220401020304");

  PbioRoot<locator::ListDeploymentsResponse> list;
  // An appended entry counts even when nothing is set in it, and renders as null like any empty
  // message.
  list->append_deployments();
  EXPECT_EQ(list->DebugString(), "{\"deployments\":[null]}");

  PbioRoot<runtime::BridgeConnectionDetails> invalid;
  // The byte 0xff can never occur in UTF-8. The rendering puts the replacement character in its
  // place, written as a JSON escape, and carries on with the A that follows, so a broken text
  // still gives valid JSON.
  invalid->set_external_host(std::string_view("\xff\x41", 2));
  EXPECT_EQ(invalid->DebugString(), "{\"external_host\":\"\\ufffdA\"}");
}

TEST(PlatformMessages, LoggedRenderingRedactsEverySecret) {
  PbioRoot<locator::LoginRequest> v2;
  v2->set_player_identity_token("pit-secret");
  v2->set_login_token("lt-secret");
  v2->set_worker_type("client");
  // Only the values are replaced. The member names stay, so a log still tells which credentials
  // were sent, and the worker type is left readable.
  EXPECT_EQ(login::RedactedDebugString(*v2),
            "{\"login_token\":\"<redacted>\",\"player_identity_token\":\"<redacted>\","
            "\"worker_type\":\"client\"}");

  PbioRoot<locator::QueueForDeploymentRequest> queue;
  queue->set_queue_token("qt-secret");
  // The deployment id is a nested message without secrets and has to come through unchanged.
  queue->add_deployment_id().set_name("dep");
  EXPECT_EQ(login::RedactedDebugString(*queue),
            "{\"deployment_id\":{\"name\":\"dep\"},\"queue_token\":\"<redacted>\"}");

  PbioRoot<runtime::BridgeConnectionDetails> details;
  const std::uint8_t token[] = {1, 2};
  details->add_session().set_token(ByteSpan(token));
  details->set_internal_host("h");
  // The session's token is found by its member name one level down, and its bytes are replaced as
  // a text would be.
  EXPECT_EQ(login::RedactedDebugString(*details),
            "{\"internal_host\":\"h\",\"session\":{\"token\":\"<redacted>\"}}");
  // The unredacted rendering still shows them: only logging goes through
  // the redacting form.
  EXPECT_NE(v2->DebugString().find("pit-secret"), std::string::npos);
}


// Reading a repeated message field entry by entry through the generated
// accessors (each `deployments(i)` counts the field first) once took time
// quadratic in the entries: a million would not end within the test's time
// limit. Linear, they take a moment.
TEST(PlatformMessages, AMillionDeploymentsReadInAscendingOrder) {
  constexpr std::uint32_t kEntries = 1000000;
  // Each entry: users_logged = 7.
  std::string wire;
  // Each entry takes four bytes, so the whole message of four million bytes is reserved at once.
  wire.reserve(4 * kEntries);
  // Field 1 with length 2 holds the entry, in which 0x28 is field 5 as a varint (5 * 8 + 0) with
  // value 7.
  for (std::uint32_t i = 0; i < kEntries; ++i) wire += std::string("\x0a\x02\x28\x07", 4);
  PbioRoot<locator::ListDeploymentsResponse> response;
  ASSERT_TRUE(response->MergeFrom(std::string_view(wire)).ok());
  std::uint64_t users = 0;
  // The size is asked for again in every round, so it has to be cheap as well for the loop to stay
  // linear.
  for (std::uint32_t i = 0; i < response->deployments_size(); ++i) {
    users += static_cast<std::uint64_t>(response->deployments(i).users_logged());
  }
  // A sum of seven million shows that no entry was skipped or read twice in a way that changes the
  // total.
  EXPECT_EQ(users, 7u * kEntries);
  EXPECT_EQ(response->deployments().size(), kEntries);
  // The index one past the last entry does not fail: it reads as an empty entry, whose number of
  // users is 0.
  EXPECT_EQ(response->deployments(kEntries).users_logged(), 0);
}

}  // namespace
}  // namespace quendalith
