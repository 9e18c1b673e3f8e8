/*
 * Checks the conversion field by field: first the fields shared by all connection types, then a
 * table with one case per transport and one unknown type, and last the optional erasure codec.
 * Inputs are mostly distinct numbers, so two fields copied crosswise would show, and flags are
 * given values above 1 to show that they are reduced to 1. Fields that a case does not set are
 * compared with the record's defaults, which ties these tests to those defaults.
 */
#include "connection/legacy_client_parameters.h"

#include <gtest/gtest.h>

#include <functional>
#include <string_view>

#include "connection/connection_parameters.h"

namespace quendalith {
namespace {

using namespace worker::c;
using Legacy = shunt::LegacyClient::Parameters;

// Takes the length explicitly, since the record's bytes carry no promise of a terminating zero.
std::string_view Text(const std::uint8_t* bytes, std::size_t size) {
  return {reinterpret_cast<const char*>(bytes), size};
}

// Lives as long as the program, so the views in each converted record stay valid while they are
// checked.
const BridgeSessionDetails kDetails{std::string_view("token-1"), "CERT"};

TEST(ConvertLegacyClientParameters, CommonFieldsForEveryType) {
  Worker_ConnectionParameters p = DefaultConnectionParameters();
  p.network.connection_timeout_millis = 1234;
  // Neither 0 nor 1 on purpose: the record must hold 1.
  p.network.use_external_ip = 7;
  // Three different masks, so that swapping receive, send and temporary threads would fail.
  p.thread_affinity = {1, 2, 4};
  for (std::uint8_t type : {0, 1, 2}) {
    p.network.connection_type = type;
    const Legacy out = ConvertLegacyClientParameters(p, kDetails);
    EXPECT_EQ(out.timeout_ms, 1234u);
    EXPECT_EQ(Text(out.session_token, out.session_token_length), "token-1");
    // A view of the login's bytes, not a copy.
    EXPECT_EQ(reinterpret_cast<const char*>(out.session_token), kDetails.session_token->data());
    EXPECT_EQ(Text(out.deployment_certificate.data(), out.deployment_certificate.size()), "CERT");
    EXPECT_EQ(out.use_external_host, 1);
    EXPECT_EQ(out.thread_affinity.receive_threads_affinity_mask, 1u);
    EXPECT_EQ(out.thread_affinity.send_threads_affinity_mask, 2u);
    EXPECT_EQ(out.thread_affinity.temporary_threads_affinity_mask, 4u);
    // The conversion does not touch the logger settings, so these are the record's starting
    // values.
    EXPECT_TRUE(out.binary_logger.prefix.empty());
    EXPECT_EQ(out.binary_logger.max_files, 1u);
    // The largest 64-bit unsigned value, which is 2 to the power of 64, less 1.
    EXPECT_EQ(out.binary_logger.max_file_size, 18446744073709551615u);
  }
  // `p` still has type 2 from the last turn of the loop; only the details differ here.
  const Legacy no_session = ConvertLegacyClientParameters(p, {std::nullopt, ""});
  EXPECT_EQ(no_session.session_token, nullptr);
  EXPECT_EQ(no_session.session_token_length, 0u);
}

// One row of the table: `set` changes the network parameters before the conversion and `check`
// looks at the record that comes out.
struct TypeCase {
  std::uint8_t type;
  std::function<void(Worker_NetworkParameters&)> set;
  std::function<void(const Legacy&)> check;
};

// Type 9 stands for an unknown type and must leave every transport section at its defaults.
TEST(ConvertLegacyClientParameters, EachTypeFillsItsTransport) {
  const TypeCase cases[] = {
      {0,
       [](Worker_NetworkParameters& n) { n.tcp = {9, 1000, 2000, 5}; },
       [](const Legacy& out) {
         EXPECT_EQ(out.transport_type, 2);
         EXPECT_EQ(out.tcp.multiplex_level, 9);
         EXPECT_EQ(out.tcp.send_buffer_size, 1000u);
         EXPECT_EQ(out.tcp.receive_buffer_size, 2000u);
         // The 5 given for no-delay, reduced to 1.
         EXPECT_EQ(out.tcp.no_delay, 1);
         EXPECT_EQ(out.kcp.multiplex_level, 32u);  // untouched
       }},
      {1,
       [](Worker_NetworkParameters& n) { n.raknet.heartbeat_timeout_millis = 777; },
       [](const Legacy& out) {
         EXPECT_EQ(out.transport_type, 1);
         EXPECT_EQ(out.raknet.connection_timeout_ms, 777u);
         // Comes from the conversion itself, as the case sets no such parameter.
         EXPECT_EQ(out.raknet.polling_sleep_ms, 1u);
         EXPECT_EQ(out.tcp.multiplex_level, 1);  // untouched
       }},
      {2,
       [](Worker_NetworkParameters& n) {
         // The record's own default for this switch is 1, as the last case shows, so reading 0
         // proves that the value was copied.
         n.kcp.fast_retransmission = 0;
         // A 3 must arrive as 1, whereas the switches on either side are turned off.
         n.kcp.early_retransmission = 3;
         n.kcp.non_concessional_flow_control = 0;
         n.kcp.multiplex_level = 4;
         n.kcp.update_interval_millis = 20;
         n.kcp.min_rto_millis = 30;
         // Different sizes for the two windows, so an exchange of send and receive is caught.
         n.kcp.send_window_size = 111;
         n.kcp.recv_window_size = 222;
         n.kcp.enable_erasure_codec = 1;
         n.kcp.erasure_codec = {5, 6, 7};
         n.kcp.heartbeat = {1500, 9000};
         // Any value other than 0 must come out as 1.
         n.kcp.security_type = 9;
       },
       [](const Legacy& out) {
         EXPECT_EQ(out.transport_type, 3);
         // fast retransmission is the engine's no-delay mode, early
         // retransmission its fast resend.
         EXPECT_EQ(out.kcp.no_delay, 0);
         EXPECT_EQ(out.kcp.fast_resend, 1);
         EXPECT_EQ(out.kcp.no_congestion_window, 0);
         EXPECT_EQ(out.kcp.multiplex_level, 4u);
         EXPECT_EQ(out.kcp.update_interval_ms, 20u);
         EXPECT_EQ(out.kcp.min_rto_ms, 30u);
         // Not crosswise here: the engine's send window, then its receive window.
         EXPECT_EQ(out.kcp.send_window_size, 111u);
         EXPECT_EQ(out.kcp.recv_window_size, 222u);
         // Fatal rather than a plain expectation, because the next lines dereference the codec. It
         // leaves only this lambda, and the remaining cases still run.
         ASSERT_TRUE(out.kcp.erasure_codec.has_value());
         EXPECT_EQ(out.kcp.erasure_codec->original_packet_count, 5);
         EXPECT_EQ(out.kcp.erasure_codec->recovery_packet_count, 6);
         EXPECT_EQ(out.kcp.erasure_codec->window_size, 7);
         EXPECT_EQ(out.kcp.heartbeat_interval_ms, 1500u);
         EXPECT_EQ(out.kcp.heartbeat_timeout_ms, 9000u);
         EXPECT_EQ(out.kcp.security_type, 1);
       }},
      {9, [](Worker_NetworkParameters&) {},
       [](const Legacy& out) {
         // No case of the switch matches 9, so the transport stays at its starting value of 0.
         EXPECT_EQ(out.transport_type, 0);
         EXPECT_EQ(out.in_process.multiplex_level, 1);
         EXPECT_EQ(out.in_process.queue_capacity, 1024u);
         // The KCP defaults, one set for the record and the transport.
         EXPECT_EQ(out.kcp.no_delay, 1);
         EXPECT_EQ(out.kcp.fast_resend, 1);
         EXPECT_EQ(out.kcp.no_congestion_window, 1);
         EXPECT_EQ(out.kcp.multiplex_level, 32u);
         EXPECT_EQ(out.kcp.update_interval_ms, 10u);
         EXPECT_EQ(out.kcp.min_rto_ms, 10u);
         EXPECT_EQ(out.kcp.send_window_size, 500u);
         EXPECT_EQ(out.kcp.recv_window_size, 1000u);
         EXPECT_EQ(out.kcp.heartbeat_interval_ms, 3000u);
         EXPECT_EQ(out.kcp.heartbeat_timeout_ms, 60000u);
         EXPECT_EQ(out.kcp.security_type, 1);
         // Empty because the switch never reached the KCP section.
         EXPECT_FALSE(out.kcp.erasure_codec.has_value());
       }},
  };
  for (const TypeCase& c : cases) {
    // Adds the connection type to a failure's message, since all cases share the same loop.
    SCOPED_TRACE(static_cast<int>(c.type));
    // Fresh defaults for each case, so settings from one transport cannot leak into the next.
    Worker_ConnectionParameters p = DefaultConnectionParameters();
    p.network.connection_type = c.type;
    c.set(p.network);
    c.check(ConvertLegacyClientParameters(p, kDetails));
  }
}

// Relies on the default parameters having the codec turned off; only the connection type is
// changed, so that the KCP section is filled.
TEST(ConvertLegacyClientParameters, ErasureCodecAbsentUnlessEnabled) {
  Worker_ConnectionParameters p = DefaultConnectionParameters();
  p.network.connection_type = 2;
  EXPECT_FALSE(ConvertLegacyClientParameters(p, kDetails).kcp.erasure_codec.has_value());
}

}  // namespace
}  // namespace quendalith
