// The capability, settings and status translations as tables.
#include "login/protocol_capabilities.h"

#include <gtest/gtest.h>

#include "login/testing/login.h"
#include "login/status_translation.h"

namespace quendalith {
namespace {

namespace runtime = pbio_temporary::quendalith::platform::runtime;
using pbio::lib::ByteSpan;
using pbio::lib::PbioRoot;

// Returns the root rather than the message in it, so the message stays alive while the test reads
// it.
PbioRoot<runtime::ProtocolCapabilities> Capabilities(
    const worker::c::Worker_ConnectionParameters& parameters) {
  PbioRoot<runtime::ProtocolCapabilities> capabilities;
  ConvertProtocolCapabilities(parameters, *capabilities);
  return capabilities;
}

// Field id 2 alone means that V2 was added and V1 was not; the second check shows that V2 carries
// nothing but its presence.
TEST(ProtocolCapabilities, ModularTypesSendOnlyAnEmptyV2) {
  for (std::uint8_t type : {3, 4}) {
    auto capabilities = Capabilities(testing::LoginParameters(type));
    EXPECT_EQ(capabilities->GetUniqueFieldIds(), qsl::vector<std::uint32_t>({2}));
    EXPECT_TRUE(capabilities->capabilities_v2()->GetUniqueFieldIds().empty());
  }
}

// Compares the link settings as JSON text for each legacy type. The last row is an unknown type:
// its link settings must be present yet print as null, which is the default branch of the switch.
TEST(ProtocolCapabilities, LegacyTypesTable) {
  struct Case {
    std::uint8_t type;
    bool erasure;
    // The worker's numbers and those on the wire run opposite ways: in the KCP rows 1 comes out as
    // security_layer 0, and 0 as security_layer 1.
    std::uint8_t security;
    const char* expected_link;
  };
  const Case cases[] = {
      {0, false, 1, "{\"tcp_settings\":{\"multiplex_level\":32}}"},
      {1, false, 1,
       "{\"raknet_settings\":{\"heartbeat_timeout_ms\":60000,"
       "\"initial_connection_timeout_ms\":60000}}"},
      {2, false, 1,
       "{\"kcp_settings\":{\"early_retransmission\":true,\"fast_retransmission\":true,"
       "\"heartbeat\":{\"interval_ms\":10000,\"timeout_ms\":60000},\"min_rto_ms\":10,"
       "\"multiplex_level\":1,\"non_concessional_flow_control\":true,\"recv_window_size\":500,"
       "\"security_layer\":0,\"send_window_size\":1000,\"update_interval_ms\":10}}"},
      {2, true, 0,
       "{\"kcp_settings\":{\"early_retransmission\":true,\"erasure_codec\":{"
       "\"original_packet_count\":10,\"recovery_packet_count\":2,\"window_size\":16},"
       "\"fast_retransmission\":true,\"heartbeat\":{\"interval_ms\":10000,\"timeout_ms\":60000},"
       "\"min_rto_ms\":10,\"multiplex_level\":1,\"non_concessional_flow_control\":true,"
       "\"recv_window_size\":500,\"security_layer\":1,\"send_window_size\":1000,"
       "\"update_interval_ms\":10}}"},
      {9, false, 1, "null"},
  };
  for (const Case& c : cases) {
    auto parameters = testing::LoginParameters(c.type);
    // Set for every row, though only type 2 reads them; the TCP and RakNet rows show that no KCP
    // setting leaks into their text.
    parameters.network.kcp.enable_erasure_codec = c.erasure ? 1 : 0;
    parameters.network.kcp.security_type = c.security;
    auto capabilities = Capabilities(parameters);
    auto v1 = capabilities->capabilities_v1();
    // An assertion, not an expectation, because the lines below dereference v1.
    ASSERT_TRUE(v1.has_value());
    EXPECT_FALSE(capabilities->has_capabilities_v2());
    ASSERT_TRUE(v1->has_link_settings()) << int(c.type);
    EXPECT_EQ(v1->link_settings()->DebugString(), c.expected_link) << int(c.type);
    EXPECT_TRUE(v1->supports_bridge_sessions());
    const auto formats = v1->component_diff_formats();
    // The size is asserted first so that the loop cannot index past the end. The formats must come
    // as 1, 2, 3, 4, in that order.
    ASSERT_EQ(formats.size(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(formats[i], i + 1);
  }
}

// Encoded settings with the given bridge details under V1, V2 or both.
std::vector<std::uint8_t> Settings(bool v1, bool v2, const nlohmann::json& details) {
  nlohmann::json settings = nlohmann::json::object();
  if (v1) settings["protocol_settings_v1"] = {{"bridge_details", details}};
  if (v2) settings["protocol_settings_v2"] = {{"bridge_details", details}};
  // Null details mean that the version is present without bridge details, so the wrapper holding a
  // null is replaced by an empty object.
  if (v1 && details.is_null()) settings["protocol_settings_v1"] = nlohmann::json::object();
  if (v2 && details.is_null()) settings["protocol_settings_v2"] = nlohmann::json::object();
  return testing::PythonEncode("quendalith.platform.runtime.ProtocolSettings", settings);
}

// Encoded protobuf messages can be joined end to end: the parser merges a repeated singular
// message into the earlier one. The table uses this to put a faulty record after a good one. `a`
// is taken by value because it is extended in place.
std::vector<std::uint8_t> Cat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The part up to the colon comes from the GetError branch of ParseProtocolSettings, the rest from
// the parser.
constexpr char kNestedFault[] =
    "protocol settings could not be parsed: encountered invalid wire type while reading object";

TEST(ProtocolSettings, ChecksTable) {
  // There is no external port here, and the rows that succeed with it show that an unset port,
  // read as 0, passes the range check.
  const nlohmann::json good = {{"external_host", "e"}, {"internal_host", "i"},
                               {"internal_port", 1}, {"session", {{"token", "AQ=="}}}};
  // Works on a copy of `good`, so a row differs from it in a single field and its error can have
  // one cause only.
  auto with = [&](const char* key, nlohmann::json value) {
    nlohmann::json d = good;
    d[key] = value;
    return d;
  };
  // Both ports are out of range and both hosts are missing; the expected text names the internal
  // port, which pins the order of the checks.
  nlohmann::json everything_bad = {{"internal_port", 65536}, {"external_port", -1}};
  struct Case {
    std::uint8_t type;
    std::vector<std::uint8_t> settings;
    const char* error;  // null: success
  };
  // Rows with both versions pin that V1 is looked at first: type 4 fails on them and type 0
  // succeeds. The ports are tried on both sides of the limit, 65535 passing and 65536 failing, and
  // with -1 for the signed case.
  const Case cases[] = {
      {4, {}, "Receptionist response with no ProtocolSettingsV1 or ProtocolSettingsV2"},
      {4, Settings(true, true, good),
       "Expected ProtocolSettingsV2 in Receptionist response when the legacy network stack is "
       "disabled."},
      {0, Settings(true, true, good), nullptr},
      {0, Settings(false, true, good),
       "Expected ProtocolSettingsV1 in Receptionist response for the legacy network stack."},
      {3, Settings(false, true, nullptr), "Receptionist response with no BridgeConnectionDetails"},
      {4, Settings(false, true, with("internal_port", 65536)),
       "Receptionist response with invalid internal port (65536)"},
      {4, Settings(false, true, with("internal_port", -1)),
       "Receptionist response with invalid internal port (-1)"},
      {4, Settings(false, true, with("internal_port", 65535)), nullptr},
      {4, Settings(false, true, everything_bad),
       "Receptionist response with invalid internal port (65536)"},
      {4, Settings(false, true, with("external_port", 70000)),
       "Receptionist response with invalid external port (70000)"},
      {4, Settings(false, true, {{"internal_port", 1}}),
       "Receptionist response with empty external host"},
      {4, Settings(false, true, with("internal_host", "")),
       "Receptionist response with empty internal host"},
      {4, {0x0a, 0x05, 0x01}, nullptr},  // a truncated field: the parser's text follows
      // A second V2 record, or a second bridge details record in one, with
      // a bad tag inside (field 1, wire type 6): the good details alone
      // were taken.
      {4, Cat(Settings(false, true, good), {0x12, 0x02, 0x0e, 0x00}), kNestedFault},
      {4, Cat(Settings(false, true, good), {0x12, 0x04, 0x0a, 0x02, 0x0e, 0x00}), kNestedFault},
  };
  for (const Case& c : cases) {
    // A fresh root for each row, so that no details carry over from the row before.
    PbioRoot<runtime::BridgeConnectionDetails> details;
    auto result = ParseProtocolSettings(testing::LoginParameters(c.type), ByteSpan(c.settings),
                                        *details);
    // Picks out the truncated row, the only one of three bytes. Its null error would otherwise be
    // taken for success. The rfind from position 0 tests for a prefix, leaving the parser's own
    // words open.
    if (c.settings.size() == 3) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.message().rfind("protocol settings could not be parsed: ", 0), 0u)
          << result.message();
      continue;
    }
    if (c.error == nullptr) {
      EXPECT_TRUE(result.ok()) << result.message();
      // Read after ParseProtocolSettings has returned and its settings root is gone, so these
      // values come from the copy in the caller's root.
      EXPECT_EQ(details->external_host(), "e");
      ASSERT_TRUE(details->session().has_value());
      EXPECT_EQ(details->session()->token().size(), 1u);
    } else {
      ASSERT_FALSE(result.ok()) << c.error;
      EXPECT_EQ(result.message(), c.error);
    }
  }
}

// Pairs of a gRPC code and the expected worker status. Codes outside gRPC's 0 to 16, such as 17,
// 50 and -1, must give 2, the same as gRPC's UNKNOWN.
TEST(StatusTranslation, Table) {
  const std::pair<std::int32_t, int> codes[] = {
      {0, 1},  {1, 6},  {2, 2},  {3, 7},  {4, 5},  {5, 7},   {6, 7},  {7, 7},  {8, 2},
      {9, 7},  {10, 7}, {11, 7}, {12, 7}, {13, 2}, {14, 4},  {15, 7}, {16, 7}, {17, 2},
      {50, 2}, {100, 2}, {101, 2}, {-1, 2}};
  for (auto [grpc, worker] : codes) {
    EXPECT_EQ(StatusCodeToConnectionStatus(grpc), worker) << grpc;
  }
  // UNAVAILABLE is gRPC code 14, so the error code follows the row {14, 4} above.
  auto error = NgrpcStatusToStatusError({ngrpc::StatusCode::UNAVAILABLE, qsl::string("down")});
  EXPECT_EQ(error.code, 4);
  EXPECT_EQ(error.message, "gRPC error UNAVAILABLE: down");
  // A code without a name gets the bracketed text in its place, and an empty message still leaves
  // the colon and space.
  error = NgrpcStatusToStatusError({static_cast<ngrpc::StatusCode>(50), qsl::string()});
  EXPECT_EQ(error.message, "gRPC error (UNKNOWN NGRPC STATUS CODE): ");
  error = NgrpcStatusToStatusError({ngrpc::StatusCode::NGRPC_CLIENT_ERROR, qsl::string("x")});
  EXPECT_EQ(error.message, "gRPC error NGRPC_CLIENT_ERROR: x");
}

// The carriage return and the line feed are replaced one by one, giving two U+FFFD, so a peer's
// text cannot start a new log line.
TEST(StatusTranslation, PeerTextsInStatusMessagesAreCleaned) {
  auto error = NgrpcStatusToStatusError(
      {ngrpc::StatusCode::PERMISSION_DENIED, qsl::string("denied\r\nFAKE LOG LINE")});
  EXPECT_EQ(error.message, "gRPC error PERMISSION_DENIED: denied\uFFFD\uFFFD" "FAKE LOG LINE");
}

}  // namespace
}  // namespace quendalith
