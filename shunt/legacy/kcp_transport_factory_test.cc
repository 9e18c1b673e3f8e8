/*
 * Checks the translation of client settings into KCP parameters, and that the factory turns them
 * into a KCP transport. No connection is opened.
 */
#include "shunt/legacy/kcp_transport_factory.h"

#include <gtest/gtest.h>

#include <string_view>

#include "shunt/legacy/kcp.h"
#include "shunt/legacy/testing/legacy.h"

namespace quendalith::shunt {
namespace {

TEST(KcpTransportFactory, BuildsParametersFromTheClientSettings) {
  LegacyCommonParameters parameters;
  parameters.transport_type = 3;
  parameters.kcp.multiplex_level = 7;
  parameters.kcp.send_window_size = 11;
  parameters.kcp.recv_window_size = 13;
  parameters.kcp.heartbeat_interval_ms = 123;
  parameters.kcp.heartbeat_timeout_ms = 456;
  // The window of 32 differs from the fixed 16 on purpose, so that the check below can tell an
  // override from a plain copy.
  parameters.kcp.erasure_codec = transport::KcpErasureCodec{10, 2, 32};
  parameters.kcp.security_type = 0;
  const std::string_view pem = "-----BEGIN CERTIFICATE-----";
  parameters.deployment_certificate = {reinterpret_cast<const std::uint8_t*>(pem.data()), pem.size()};
  const auto kcp = MakeKcpParameters(parameters);
  EXPECT_EQ(kcp.multiplex_level, 7u);
  EXPECT_EQ(kcp.send_window_size, 11u);
  EXPECT_EQ(kcp.recv_window_size, 13u);
  ASSERT_TRUE(kcp.heartbeat.has_value());
  EXPECT_EQ(kcp.heartbeat->interval_ms, 123u);
  EXPECT_EQ(kcp.heartbeat->timeout_ms, 456u);
  EXPECT_EQ(kcp.shutdown_timeout_ms, 30000u);
  ASSERT_TRUE(kcp.erasure_codec.has_value());
  EXPECT_EQ(kcp.erasure_codec->original_packet_count, 10);
  EXPECT_EQ(kcp.erasure_codec->recovery_packet_count, 2);
  EXPECT_EQ(kcp.erasure_codec->window_size, 16);  // whatever the settings hold
  EXPECT_EQ(kcp.insecure, 1);
  ASSERT_TRUE(kcp.trusted_certificate.has_value());
  EXPECT_EQ(*kcp.trusted_certificate, pem);

  // The second round reuses the object with the optional parts taken away: without a codec there
  // is no window to override, and it must not be created.
  parameters.kcp.erasure_codec.reset();
  parameters.kcp.security_type = 1;
  // An empty span has a null data(), the condition under which no trusted certificate is set.
  parameters.deployment_certificate = {};
  const auto dtls = MakeKcpParameters(parameters);
  EXPECT_FALSE(dtls.erasure_codec.has_value());
  EXPECT_EQ(dtls.insecure, 0);
  EXPECT_FALSE(dtls.trusted_certificate.has_value());
}

TEST(KcpTransportFactory, MakesKcpTransports) {
  LegacyCommonParameters parameters;
  parameters.kcp.multiplex_level = 5;
  // Declared before the factory and the transport, which refer to it, so that it is destroyed
  // after both.
  InternalMetrics metrics;
  auto factory = MakeKcpTransportFactory(parameters, testing::QuietLogger(), metrics);
  auto transport = factory();
  // The cast gives null for a missing transport as well as for one of another type, so the test
  // stops before using the pointer.
  ASSERT_NE(dynamic_cast<transport::Kcp*>(transport.get()), nullptr);
  EXPECT_EQ(transport->StreamCount(), 5u);
}

}  // namespace
}  // namespace quendalith::shunt
