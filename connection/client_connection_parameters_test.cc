/*
 * Checks the conversion by building input records, converting them and comparing the requested
 * settings as a whole with a value written out by hand. Convert and WithType carry the common
 * path: defaults with a chosen connection type, a present token and a 60-second deadline. The
 * tests for a missing token and a passed deadline call ConvertClientParameters directly, because
 * they need the failure result or another deadline.
 */
#include "connection/client_connection_parameters.h"

#include <gtest/gtest.h>

#include "connection/connection_parameters.h"

namespace quendalith {
namespace {

using namespace worker::c;
using shunt::ProtocolSettings;

const BridgeSessionDetails kDetails{std::string_view("token-1"), "CERT"};

// On failure it records the error and returns default parameters, so the calling test runs on.
// ASSERT_TRUE could not stand here, as it needs a function returning void.
shunt::ClientConnectionParameters Convert(const Worker_ConnectionParameters& p,
                                          const BridgeSessionDetails& d = kDetails) {
  auto result = ConvertClientParameters(p, d, Timeout(60000));
  EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.message().c_str());
  return result.ok() ? result.value() : shunt::ClientConnectionParameters{};
}

// The type is set without a check, so values that fit neither modular stack can be tested too.
Worker_ConnectionParameters WithType(std::uint8_t type) {
  Worker_ConnectionParameters p = DefaultConnectionParameters();
  p.network.connection_type = type;
  return p;
}

TEST(ConvertClientParameters, MissingSessionFailsForBothModularTypes) {
  const BridgeSessionDetails no_session{std::nullopt, "CERT"};
  for (std::uint8_t type : {3, 4}) {
    auto result = ConvertClientParameters(WithType(type), no_session, Timeout(1000));
    // Stops the test here on an unexpected success, because the lines below read the error.
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code, WORKER_CONNECTION_STATUS_CODE_INTERNAL_ERROR);
    EXPECT_EQ(result.message(), "The new network stack requires a session token.");
  }
}

TEST(ConvertClientParameters, DefaultsGiveSecureTcpWithSharedGroups) {
  const auto out = Convert(DefaultConnectionParameters());
  EXPECT_EQ(out.security_layer, 1);
  EXPECT_EQ(out.session_token, "token-1");
  ASSERT_TRUE(out.deployment_certificate.has_value());
  EXPECT_EQ(*out.deployment_certificate, "CERT");
  // The converter does not write this field; 500 is the value the parameters start with.
  EXPECT_EQ(out.negotiation_resend_interval_ms, 500u);
  // Some of the 60000 ms may have gone by when the converter reads the deadline, so a range is
  // tested, not an exact value.
  EXPECT_LE(out.connection_timeout_ms, 60000u);
  EXPECT_GT(out.connection_timeout_ms, 0u);

  ProtocolSettings expected;
  expected.tcp_settings = shunt::ProtocolSettings_Tcp{{1, 1}, {1, 1}};
  expected.heartbeating_upstream = shunt::HeartbeatParameters{10000, 60000};
  expected.heartbeating_downstream = shunt::HeartbeatParameters{10000, 60000};
  expected.flow_control = shunt::ProtocolSettings_FlowControl{262144, 262144};
  EXPECT_EQ(out.requested_settings, expected);
}

// An empty certificate and an empty token are values, not absences: the converter tests whether
// the token is present, not its length.
TEST(ConvertClientParameters, EmptyCertificateIsStillPresent) {
  const auto out = Convert(DefaultConnectionParameters(), {std::string_view(""), ""});
  ASSERT_TRUE(out.deployment_certificate.has_value());
  EXPECT_EQ(*out.deployment_certificate, "");
  EXPECT_EQ(out.session_token, "");
}

// The heartbeat, codec and KCP numbers differ between the two directions, so a crossed field shows
// up as a wrong value.
TEST(ConvertClientParameters, UpstreamFeedsTheClientAndDownstreamTheServer) {
  const Worker_HeartbeatParameters up_heartbeat{11, 12};
  const Worker_HeartbeatParameters down_heartbeat{21, 22};
  const Worker_ErasureCodecParameters up_codec{1, 2, 3};
  const Worker_ErasureCodecParameters down_codec{4, 5, 6};
  const Worker_FlowControlParameters flow{1000, 2000};
  // The compression record's contents are never read.
  const Worker_CompressionParameters compression{0xAB};

  Worker_ConnectionParameters kcp = WithType(3);
  Worker_ModularKcpNetworkParameters& m = kcp.network.modular_kcp;
  m.security_type = 7;
  m.multiplex_level = 9;
  // The record's order is update interval, three flags, minimum time-out, while the result has the
  // flags first: {31, 7, 0, 1, 32} with level 9 becomes {true, false, true, 9, 31, 32}.
  m.upstream_kcp = {31, 7, 0, 1, 32};
  m.downstream_kcp = {41, 0, 5, 0, 42};
  m.upstream_heartbeat = &up_heartbeat;
  m.downstream_heartbeat = &down_heartbeat;
  m.upstream_erasure_codec = &up_codec;
  m.downstream_erasure_codec = &down_codec;
  m.upstream_compression = &compression;
  m.downstream_compression = nullptr;
  m.flow_control = &flow;

  const auto out = Convert(kcp);
  EXPECT_EQ(out.security_layer, 1);
  ProtocolSettings expected;
  shunt::ProtocolSettings_Kcp k;
  k.client = {true, false, true, 9, 31, 32};
  k.server = {false, true, false, 9, 41, 42};
  expected.kcp_settings = k;
  expected.heartbeating_upstream = shunt::HeartbeatParameters{11, 12};
  expected.heartbeating_downstream = shunt::HeartbeatParameters{21, 22};
  expected.erasure_codec_upstream = shunt::ErasureCodecParameters{1, 2, 3};
  expected.erasure_codec_downstream = shunt::ErasureCodecParameters{4, 5, 6};
  expected.compression_upstream = shunt::CompressionParameters{0, 4194304};
  expected.flow_control = shunt::ProtocolSettings_FlowControl{1000, 2000};
  EXPECT_EQ(out.requested_settings, expected);

  Worker_ConnectionParameters tcp = WithType(4);
  Worker_ModularTcpNetworkParameters& t = tcp.network.modular_tcp;
  t.security_type = 0;
  t.multiplex_level = 3;
  t.upstream_flush_delay_millis = 15;
  t.downstream_flush_delay_millis = 25;
  t.upstream_heartbeat = &up_heartbeat;
  t.downstream_heartbeat = nullptr;
  t.downstream_compression = &compression;
  t.flow_control = &flow;
  const auto tcp_out = Convert(tcp);
  EXPECT_EQ(tcp_out.security_layer, 0);
  ProtocolSettings expected_tcp;
  // Each pair is the shared multiplex level and that side's flush delay.
  expected_tcp.tcp_settings = shunt::ProtocolSettings_Tcp{{3, 15}, {3, 25}};
  expected_tcp.heartbeating_upstream = shunt::HeartbeatParameters{11, 12};
  expected_tcp.compression_downstream = shunt::CompressionParameters{0, 4194304};
  expected_tcp.flow_control = shunt::ProtocolSettings_FlowControl{1000, 2000};
  EXPECT_EQ(tcp_out.requested_settings, expected_tcp);
}

TEST(ConvertClientParameters, WithoutOptionalRecordsOnlyTheProtocolGroupIsPresent) {
  Worker_ConnectionParameters kcp = WithType(3);
  Worker_ModularKcpNetworkParameters& m = kcp.network.modular_kcp;
  // Codecs and compression are not cleared here, as the defaults already leave them unset: the
  // expected settings have neither.
  m.upstream_heartbeat = m.downstream_heartbeat = nullptr;
  m.flow_control = nullptr;
  const auto out = Convert(kcp);
  ProtocolSettings expected;
  shunt::ProtocolSettings_Kcp k;
  k.client = {true, true, true, 1, 1, 10};
  k.server = k.client;
  expected.kcp_settings = k;
  EXPECT_EQ(out.requested_settings, expected);
}

TEST(ConvertClientParameters, OtherConnectionTypesFillNothing) {
  // Values on both sides of 3 and 4 take the converter's default branch.
  for (std::uint8_t type : {0, 1, 2, 5, 200}) {
    const auto out = Convert(WithType(type));
    EXPECT_EQ(out.security_layer, 0) << int(type);
    EXPECT_EQ(out.requested_settings, ProtocolSettings{}) << int(type);
    EXPECT_EQ(out.session_token, "token-1");
  }
}

// An expired deadline is not an error at this stage: the conversion succeeds and the zero time-out
// carries the fact onward.
TEST(ConvertClientParameters, PassedDeadlineGivesZeroTimeout) {
  auto result = ConvertClientParameters(DefaultConnectionParameters(), kDetails, Timeout(0));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->connection_timeout_ms, 0u);
}

}  // namespace
}  // namespace quendalith
