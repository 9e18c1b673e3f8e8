// Reconciliation, end to end in process: the client encodes its request,
// the server decodes it, reconciles it against its limits and encodes the
// answer, and the client decodes that.
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "shunt/negotiation/negotiation_client.h"
#include "shunt/negotiation/negotiation_server.h"
#include "shunt/negotiation/protocol_reconciliator.h"
#include "shunt/negotiation/settings_codec.h"

namespace {

namespace shunt = ::quendalith::shunt;
namespace connection = ::quendalith::shunt::connection;
using shunt::ComponentDiffFormat;
using shunt::ComponentDiffStrategy;
using shunt::ErasureCodecParameters;
using shunt::ErrorCode;
using shunt::ProtocolSettings;

// Baseline limits for the tests. Each test takes its own copy and changes only the fields it is
// about, so a number here that changes alters the expected values throughout the table.
// max_kcp_version stays unset, so the client's version stands unless a test sets one.
shunt::ProtocolLimits Limits() {
  shunt::ProtocolLimits limits;
  limits.max_tcp_multiplex_level = 4;
  limits.max_kcp_multiplex_level = 16;
  limits.min_kcp_update_interval_ms = 5;
  // The KCP defaults request non-concessional flow control, so with false here a row that asks for
  // nothing special still sees it switched off.
  limits.allow_non_concessional_flow_control = false;
  limits.max_server_receive_window_bytes = 524288;
  limits.max_client_receive_window_bytes = 524288;
  // Well below the 524288 caps, so a request can be tested on either side: 1024 is raised to 65536
  // and 1048576 is cut to 524288.
  limits.min_receive_window_bytes = 65536;
  limits.max_shutdown_timeout_ms = 20000;
  limits.min_shutdown_retry_interval_ms = 500;
  limits.max_heartbeat_timeout_ms = 60000;
  limits.min_heartbeat_interval_ms = 1000;
  limits.max_recovery_ratio = 0.25f;
  limits.max_erasure_packets = 1000;
  limits.default_compression_level = 3;
  limits.max_compression_level = 10;
  limits.max_downstream_window_bytes = 1 << 20;
  limits.max_upstream_window_bytes = 1 << 21;
  limits.max_message_size = 1 << 24;
  return limits;
}

// Both ends' view of one exchange: what the server decided and what the client decoded. Negotiate
// fills it by position, so the order of the two members matters.
struct Negotiated {
  quendalith::Result<connection::NegotiationResponse, ErrorCode> reconciled;
  quendalith::Result<connection::NegotiationResponse, ErrorCode> received;
};

// Runs one whole exchange and returns both results. The checks in here are EXPECT, because
// GoogleTest's ASSERT macros need a function returning void; callers assert on received before
// they read it.
Negotiated Negotiate(const ProtocolSettings& requested, const shunt::ProtocolLimits& limits,
                     const shunt::BridgeConfiguration& bridge,
                     const connection::InternalSettings& client_internal =
                         connection::InternalSettings::ShuntBinaryInternalSettings()) {
  connection::NegotiationRequest request{"session", requested, client_internal};
  auto request_bytes = connection::EncodeNegotiationRequest(request);
  EXPECT_TRUE(request_bytes.ok()) << request_bytes.message();
  auto received_request = connection::DecodeNegotiationRequest(*request_bytes);
  EXPECT_TRUE(received_request.ok());
  // Equality here shows the request survived the wire unchanged, so a later difference from what
  // was requested comes from reconciliation and not from the codec.
  EXPECT_EQ(*received_request, request);

  connection::ProtocolReconciliator reconciliator(limits);
  auto reconciled = reconciliator.DoReconciliation(*received_request, bridge);
  EXPECT_TRUE(reconciled.ok());
  // Reconciliation leaves the worker configuration empty for its caller. It is filled before
  // encoding, so the same values are in reconciled and must come back in received.
  reconciled->initial_configuration.worker_id = "worker-7";
  reconciled->initial_configuration.worker_layers = {"physics"};
  reconciled->initial_configuration.worker_flags = {{"f", "v"}};
  reconciled->initial_configuration.worker_entity_id = 99;
  // The encoder takes the whole Result, not the response inside it.
  auto response_bytes = connection::EncodeNegotiationResponse(reconciled);
  EXPECT_TRUE(response_bytes.ok()) << response_bytes.message();
  return {reconciled, connection::DecodeNegotiationResponse(*response_bytes)};
}

// Makes settings with one protocol group holding its defaults. A letter other than the three
// yields no group at all, which is not valid in settings that are sent.
ProtocolSettings WithProtocol(char protocol) {
  ProtocolSettings settings;
  if (protocol == 't') settings.tcp_settings.emplace();
  if (protocol == 'k') settings.kcp_settings.emplace();
  if (protocol == 's') settings.shove_settings.emplace();
  return settings;
}

// One table row. The request callback edits settings that already hold the chosen protocol group,
// limits edits a fresh baseline, and check sees the settings the client decoded. A callback may
// dereference only the group its protocol letter creates, since the others are empty optionals.
struct Case {
  const char* name;
  char protocol;  // 't' TCP, 'k' KCP, 's' shove
  std::function<void(ProtocolSettings&)> request;
  std::function<void(shunt::ProtocolLimits&)> limits;
  std::function<void(const ProtocolSettings&)> check;
};

// Stands in for rows that keep the baseline. The table calls every limits callback, and calling an
// empty std::function throws.
void NoLimitChange(shunt::ProtocolLimits&) {}

const Case kCases[] = {
    {"tcp level capped", 't',
     [](ProtocolSettings& s) { s.tcp_settings->client.multiplex_level = s.tcp_settings->server.multiplex_level = 8; },
     NoLimitChange,
     [](const ProtocolSettings& s) {
       // Requested 8 under a cap of 4 gives 4. Both ends are checked because the wire carries one
       // level for the two, while the flush delay keeps its default of 5.
       EXPECT_EQ(s.tcp_settings->client.multiplex_level, 4);
       EXPECT_EQ(s.tcp_settings->server.multiplex_level, 4);
       EXPECT_EQ(s.tcp_settings->client.flush_delay_ms, 5u);
     }},
    {"tcp cap 0 gives 1", 't',
     [](ProtocolSettings& s) { s.tcp_settings->client.multiplex_level = s.tcp_settings->server.multiplex_level = 8; },
     [](shunt::ProtocolLimits& l) { l.max_tcp_multiplex_level = 0; },
     [](const ProtocolSettings& s) { EXPECT_EQ(s.tcp_settings->server.multiplex_level, 1); }},
    {"tcp requested 0 gives 1", 't',
     [](ProtocolSettings& s) { s.tcp_settings->client.multiplex_level = s.tcp_settings->server.multiplex_level = 0; },
     NoLimitChange,
     [](const ProtocolSettings& s) { EXPECT_EQ(s.tcp_settings->client.multiplex_level, 1); }},
    {"kcp level, server interval floor, non-concessional off", 'k',
     [](ProtocolSettings& s) {
       // The same interval of 2 is requested at both ends to show that the floor of 5 binds the
       // server only: the client keeps 2 and the server gets 5.
       s.kcp_settings->client.update_interval_ms = 2;
       s.kcp_settings->server.update_interval_ms = 2;
       s.kcp_settings->server.min_rto_ms = 77;
     },
     NoLimitChange,
     [](const ProtocolSettings& s) {
       // The level of 16 is the default request of 32 cut to the cap. The last field is the
       // minimum RTO, which passes through: the default 10 for the client, the requested 77 for
       // the server.
       const shunt::KcpParameters client{true, true, false, 16, 2, 10};
       const shunt::KcpParameters server{true, true, false, 16, 5, 77};
       EXPECT_EQ(s.kcp_settings->client, client);
       EXPECT_EQ(s.kcp_settings->server, server);
     }},
    {"kcp interval 0 under floor 0 gives 1, non-concessional allowed", 'k',
     [](ProtocolSettings& s) {
       s.kcp_settings->server.update_interval_ms = 0;
       s.kcp_settings->client.multiplex_level = s.kcp_settings->server.multiplex_level = 0;
     },
     [](shunt::ProtocolLimits& l) {
       // A floor of 0 would let the requested interval of 0 through, so the 1 expected below must
       // come from a minimum that does not depend on the limits. The multiplex level of 0 likewise
       // becomes 1.
       l.min_kcp_update_interval_ms = 0;
       l.allow_non_concessional_flow_control = true;
     },
     [](const ProtocolSettings& s) {
       EXPECT_EQ(s.kcp_settings->server.update_interval_ms, 1u);
       EXPECT_EQ(s.kcp_settings->server.multiplex_level, 1u);
       EXPECT_TRUE(s.kcp_settings->client.non_concessional_flow_control);
     }},
    {"flow-control windows capped then floored", 't',
     [](ProtocolSettings& s) { s.flow_control = shunt::ProtocolSettings_FlowControl{1048576, 1024}; },
     NoLimitChange,
     [](const ProtocolSettings& s) {
       // The client window of 1048576 is cut to its cap of 524288, and the server window of 1024
       // is raised to the floor of 65536.
       EXPECT_EQ(s.flow_control, (shunt::ProtocolSettings_FlowControl{524288, 65536}));
     }},
    {"shutdown downstream defaulted, upstream untouched", 't',
     [](ProtocolSettings& s) { s.general_upstream = shunt::ProtocolSettings_General{99999, 1}; },
     NoLimitChange,
     [](const ProtocolSettings& s) {
       // The client sent no downstream group, yet one is granted from the limits. The upstream
       // time-out of 99999 stays although it exceeds 20000, because that limit governs downstream
       // only.
       EXPECT_EQ(s.general_downstream, (shunt::ProtocolSettings_General{20000, 500}));
       EXPECT_EQ(s.general_upstream, (shunt::ProtocolSettings_General{99999, 1}));
     }},
    {"shutdown downstream clamped", 't',
     [](ProtocolSettings& s) { s.general_downstream = shunt::ProtocolSettings_General{30000, 100}; },
     NoLimitChange,
     [](const ProtocolSettings& s) {
       // The two values move in opposite directions: the time-out falls from 30000 to its cap of
       // 20000, and the retry interval rises from 100 to its floor of 500.
       EXPECT_EQ(s.general_downstream, (shunt::ProtocolSettings_General{20000, 500}));
     }},
    {"heartbeats defaulted upstream, absent downstream stays absent", 't', [](ProtocolSettings&) {},
     NoLimitChange,
     [](const ProtocolSettings& s) {
       // Absence means different things by direction: upstream heartbeats are granted from the
       // limits even when not requested, while downstream ones exist only if the client asked.
       EXPECT_EQ(s.heartbeating_upstream, (shunt::HeartbeatParameters{1000, 60000}));
       EXPECT_FALSE(s.heartbeating_downstream.has_value());
     }},
    {"heartbeat interval at most an eighth of the time-out", 't',
     [](ProtocolSettings& s) {
       s.heartbeating_upstream = shunt::HeartbeatParameters{10000, 40000};
       s.heartbeating_downstream = shunt::HeartbeatParameters{100, 4000};
     },
     NoLimitChange,
     [](const ProtocolSettings& s) {
       // An eighth of 40000 is 5000, which cuts the requested interval of 10000.
       EXPECT_EQ(s.heartbeating_upstream, (shunt::HeartbeatParameters{5000, 40000}));
       // Downstream: its time-out is not capped, the floor still applies.
       EXPECT_EQ(s.heartbeating_downstream, (shunt::HeartbeatParameters{1000, 4000}));
     }},
    {"heartbeat time-out capped upstream only", 't',
     [](ProtocolSettings& s) {
       s.heartbeating_upstream = shunt::HeartbeatParameters{50000, 100000};
       s.heartbeating_downstream = shunt::HeartbeatParameters{50000, 100000};
     },
     NoLimitChange,
     [](const ProtocolSettings& s) {
       // The time-out is capped before the eighth is taken: 100000 becomes 60000, and 60000 / 8 =
       // 7500. Downstream keeps 100000, so its interval is 100000 / 8 = 12500.
       EXPECT_EQ(s.heartbeating_upstream, (shunt::HeartbeatParameters{7500, 60000}));
       EXPECT_EQ(s.heartbeating_downstream, (shunt::HeartbeatParameters{12500, 100000}));
     }},
    {"erasure upstream: recovery ratio, window from budget", 'k',
     [](ProtocolSettings& s) { s.erasure_codec_upstream = ErasureCodecParameters{200, 100, 16}; },
     NoLimitChange,
     [](const ProtocolSettings& s) {
       // Recovery is cut to 200 * 0.25 = 50, making 250 packets per group. The budget of 1000
       // holds 1000 / 250 = 4 such groups, so the window falls from 16 to 4.
       EXPECT_EQ(s.erasure_codec_upstream, (ErasureCodecParameters{200, 50, 4}));
     }},
    {"erasure upstream dropped when recovery becomes 0", 'k',
     [](ProtocolSettings& s) { s.erasure_codec_upstream = ErasureCodecParameters{10, 2, 16}; },
     [](shunt::ProtocolLimits& l) { l.max_recovery_ratio = 0.05f; },
     [](const ProtocolSettings& s) { EXPECT_FALSE(s.erasure_codec_upstream.has_value()); }},
    {"erasure upstream scaled to 256", 's',
     [](ProtocolSettings& s) { s.erasure_codec_upstream = ErasureCodecParameters{250, 250, 16}; },
     [](shunt::ProtocolLimits& l) {
       // Ratio and budget are lifted out of the way so that only the limit of 256 packets per
       // group acts.
       l.max_recovery_ratio = 1.0f;
       l.max_erasure_packets = 100000;
     },
     [](const ProtocolSettings& s) {
       // 250 + 250 = 500 packets exceed 256, so each count is scaled by 256 / 500 to 128. The
       // budget would allow 100000 / 256 = 390 groups, so the window of 16 stands.
       EXPECT_EQ(s.erasure_codec_upstream, (ErasureCodecParameters{128, 128, 16}));
     }},
    {"erasure upstream over a small budget", 'k',
     [](ProtocolSettings& s) { s.erasure_codec_upstream = ErasureCodecParameters{10, 2, 16}; },
     [](shunt::ProtocolLimits& l) {
       l.max_recovery_ratio = 1.0f;
       l.max_erasure_packets = 6;
     },
     [](const ProtocolSettings& s) {
       // The 12 requested packets do not fit a budget of 6, so both counts are halved to 5 and 1.
       // One group then uses the whole budget, which leaves a window of 1.
       EXPECT_EQ(s.erasure_codec_upstream, (ErasureCodecParameters{5, 1, 1}));
     }},
    {"erasure downstream scaled, window 0 becomes 1", 'k',
     [](ProtocolSettings& s) { s.erasure_codec_downstream = ErasureCodecParameters{200, 100, 0}; },
     [](shunt::ProtocolLimits& l) { l.max_recovery_ratio = 1.0f; },
     [](const ProtocolSettings& s) {
       // The group of 300 is scaled to fit 256 with both counts rounded down: 200 * 256 / 300
       // gives 170 and 100 * 256 / 300 gives 85.
       EXPECT_EQ(s.erasure_codec_downstream, (ErasureCodecParameters{170, 85, 1}));
     }},
    {"erasure dropped under TCP", 't',
     [](ProtocolSettings& s) {
       s.erasure_codec_upstream = ErasureCodecParameters{};
       s.erasure_codec_downstream = ErasureCodecParameters{};
     },
     NoLimitChange,
     [](const ProtocolSettings& s) {
       EXPECT_FALSE(s.erasure_codec_upstream.has_value());
       EXPECT_FALSE(s.erasure_codec_downstream.has_value());
     }},
    {"flow control dropped under shove, shove untouched", 's',
     [](ProtocolSettings& s) {
       s.flow_control.emplace();
       s.shove_settings->multiplex_level = 77;
     },
     NoLimitChange,
     [](const ProtocolSettings& s) {
       // The group was requested with valid defaults, so its absence is due to the protocol alone.
       // The level of 77 is above both the TCP and the KCP cap, and neither applies to shove.
       EXPECT_FALSE(s.flow_control.has_value());
       EXPECT_EQ(s.shove_settings->multiplex_level, 77u);
     }},
    {"compression levels and windows", 't',
     [](ProtocolSettings& s) {
       s.compression_upstream = shunt::CompressionParameters{0, 1u << 30};
       s.compression_downstream = shunt::CompressionParameters{-5, 1u << 30};
     },
     NoLimitChange,
     [](const ProtocolSettings& s) {
       // Level 0 asks for the server's default, here 3. A negative level is a real request and is
       // kept, so -5 stays -5. Each direction's window is cut to its own cap.
       EXPECT_EQ(s.compression_upstream, (shunt::CompressionParameters{3, 1u << 21}));
       EXPECT_EQ(s.compression_downstream, (shunt::CompressionParameters{-5, 1u << 20}));
     }},
    {"compression level capped", 't',
     [](ProtocolSettings& s) { s.compression_downstream = shunt::CompressionParameters{22, 1}; },
     NoLimitChange,
     [](const ProtocolSettings& s) {
       // Only the level is cut, from 22 to 10; the window of 1 shows that there is a cap but no
       // floor for it. Compression not requested upstream stays absent.
       EXPECT_EQ(s.compression_downstream, (shunt::CompressionParameters{10, 1}));
       EXPECT_FALSE(s.compression_upstream.has_value());
     }},
};

// Runs every row through a full exchange. Rows are independent, since settings and limits are
// rebuilt for each one.
TEST(Reconciliation, RoundTripTable) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The protocol group must exist before the row's request callback runs, because the callback
    // writes through it.
    ProtocolSettings requested = WithProtocol(c.protocol);
    c.request(requested);
    shunt::ProtocolLimits limits = Limits();
    c.limits(limits);
    Negotiated negotiated = Negotiate(requested, limits, shunt::BridgeConfiguration{});
    ASSERT_TRUE(negotiated.received.ok()) << negotiated.received.message();
    // What the client reads is what the server decided.
    EXPECT_EQ(*negotiated.received, *negotiated.reconciled);
    const connection::NegotiationResponse& response = *negotiated.received;
    c.check(response.determined_settings);
    // This is the server's limit from the baseline, not the 4294967295 the client sent with its
    // request.
    EXPECT_EQ(response.internal_settings.max_message_size_bytes, 1u << 24);
    EXPECT_EQ(response.initial_configuration.worker_id, "worker-7");
    EXPECT_EQ(response.initial_configuration.worker_flags.at("f"), "v");
    EXPECT_EQ(response.initial_configuration.worker_entity_id, 99);
  }
}

TEST(Reconciliation, KcpVersionIsTheLowerOfClientAndServer) {
  using V = shunt::ProtocolSettings_Kcp::Version;
  struct VersionCase {
    std::optional<V> server;
    V expected;  // the client offers version 2
  };
  // The client offers version 2 in each case, so an unset server maximum gives 2 and a lower
  // maximum gives that maximum.
  for (const VersionCase& c : {VersionCase{std::nullopt, V::V2}, VersionCase{V::V2, V::V2},
                               VersionCase{V::V1, V::V1}, VersionCase{V::V0, V::V0}}) {
    shunt::ProtocolLimits limits = Limits();
    limits.max_kcp_version = c.server;
    // The first row's protocol is TCP: the version travels in the internal settings and is
    // reconciled even when no KCP group is present.
    Negotiated negotiated = Negotiate(WithProtocol(kCases[0].protocol), limits, shunt::BridgeConfiguration{});
    ASSERT_TRUE(negotiated.received.ok()) << negotiated.received.message();
    EXPECT_EQ(negotiated.received->internal_settings.kcp_version, c.expected);
  }
}

// Each case pairs a client's format list with a default strategy and one for component 54. A
// strategy whose format is not in the list, or that has no format, falls back to none for that
// entry alone.
TEST(Reconciliation, DeltaFormatsOnlyThoseTheClientListed) {
  struct DeltaCase {
    const char* name;
    quendalith::qsl::vector<ComponentDiffFormat> client_formats;
    ComponentDiffStrategy default_strategy;
    ComponentDiffStrategy component_strategy;
    ComponentDiffFormat expected_default;
    ComponentDiffFormat expected_component;
  };
  const DeltaCase cases[] = {
      {"client lists 1 and 2",
       {ComponentDiffFormat::none, ComponentDiffFormat::binary_v1},
       ComponentDiffStrategy::heuristic_v1, ComponentDiffStrategy::binary_v1,
       ComponentDiffFormat::none, ComponentDiffFormat::binary_v1},
      {"client lists everything",
       {ComponentDiffFormat::heuristic_v1, ComponentDiffFormat::queue_v1},
       ComponentDiffStrategy::queue_v1, ComponentDiffStrategy::heuristic_v1,
       ComponentDiffFormat::queue_v1, ComponentDiffFormat::heuristic_v1},
      {"client lists nothing", {}, ComponentDiffStrategy::binary_v1,
       ComponentDiffStrategy::none, ComponentDiffFormat::none, ComponentDiffFormat::none},
      {"unknown strategy", {ComponentDiffFormat::binary_v1},
       static_cast<ComponentDiffStrategy>(9), static_cast<ComponentDiffStrategy>(0),
       ComponentDiffFormat::none, ComponentDiffFormat::none},
  };
  for (const DeltaCase& c : cases) {
    SCOPED_TRACE(c.name);
    connection::InternalSettings client = connection::InternalSettings::ShuntBinaryInternalSettings();
    client.supported_diff_formats = c.client_formats;
    shunt::BridgeConfiguration bridge;
    bridge.default_strategy = c.default_strategy;
    // Component 54 has its own entry; the client's request below names component 1. The expected
    // map holds only 54, so the comparison also fails if the client's entry leaks into the answer.
    bridge.component_strategies = {{54, c.component_strategy}};
    ProtocolSettings requested = WithProtocol('t');
    // Whatever the client asked for, both directions get the server's choice.
    requested.delta_encoding_upstream = shunt::ProtocolSettings_DeltaEncoding{
        ComponentDiffFormat::queue_v1, {{1, ComponentDiffFormat::queue_v1}}};
    Negotiated negotiated = Negotiate(requested, Limits(), bridge, client);
    ASSERT_TRUE(negotiated.received.ok()) << negotiated.received.message();
    const ProtocolSettings& s = negotiated.received->determined_settings;
    const shunt::ProtocolSettings_DeltaEncoding expected{
        c.expected_default, {{54, c.expected_component}}};
    EXPECT_EQ(s.delta_encoding_upstream, expected);
    EXPECT_EQ(s.delta_encoding_downstream, expected);
    // The response carries the client's list back in the same order, and an empty list stays
    // empty.
    EXPECT_EQ(negotiated.received->internal_settings.supported_diff_formats, c.client_formats);
  }
}

// A server whose limits would let a zero window through still grants only
// windows both ends can use.
TEST(Reconciliation, WindowsStayUsableUnderLaxLimits) {
  struct WindowCase {
    std::uint32_t requested_client;
    std::uint32_t requested_server;
    std::uint32_t granted_client;
    std::uint32_t granted_server;
  };
  // The first case meets both ends of the usable range. In the second, 15 is raised to 16 and 17
  // stays 17, so values inside the range are not rounded.
  for (const WindowCase& c : {WindowCase{0, 4294967295u, 16, 4294967280u},
                              WindowCase{15, 17, 16, 17}}) {
    ProtocolSettings requested = WithProtocol('t');
    requested.flow_control =
        shunt::ProtocolSettings_FlowControl{c.requested_client, c.requested_server};
    shunt::ProtocolLimits limits = Limits();
    // With no floor and the largest 32-bit caps, the limits change nothing, and what is granted
    // shows the fixed bounds alone.
    limits.min_receive_window_bytes = 0;
    limits.max_client_receive_window_bytes = 4294967295u;
    limits.max_server_receive_window_bytes = 4294967295u;
    Negotiated negotiated = Negotiate(requested, limits, shunt::BridgeConfiguration{});
    ASSERT_TRUE(negotiated.received.ok()) << negotiated.received.message();
    EXPECT_EQ(negotiated.received->determined_settings.flow_control,
              (shunt::ProtocolSettings_FlowControl{c.granted_client, c.granted_server}));
  }
}

// Tries every pairing of extreme ratio and budget. Converting a negative, huge, infinite or NaN
// float to an unsigned integer that cannot hold it is undefined in C++, so such ratios have to be
// handled before any packet count is computed from them.
TEST(Reconciliation, HostileRatiosAndBudgetsStayDefined) {
  for (float ratio : {-1.0f, 0.0f, 1e30f, std::numeric_limits<float>::quiet_NaN(),
                      std::numeric_limits<float>::infinity()}) {
    for (std::uint32_t budget : {0u, 1u, 4294967295u}) {
      shunt::ProtocolLimits limits = Limits();
      limits.max_recovery_ratio = ratio;
      limits.max_erasure_packets = budget;
      ProtocolSettings requested = WithProtocol('k');
      // The largest counts the fields can hold, to strain the products and sums. Downstream asks
      // for a window of 0 so that the minimum of 1 is tried as well.
      requested.erasure_codec_upstream = ErasureCodecParameters{255, 255, 255};
      requested.erasure_codec_downstream = ErasureCodecParameters{255, 255, 0};
      connection::ProtocolReconciliator reconciliator(limits);
      // Calls the reconciliator directly, with default internal settings, so the codec plays no
      // part in this test.
      auto response = reconciliator.DoReconciliation(
          connection::NegotiationRequest{"t", requested, {}}, shunt::BridgeConfiguration{});
      ASSERT_TRUE(response.ok());
      for (const auto& codec : {response->determined_settings.erasure_codec_upstream,
                                response->determined_settings.erasure_codec_downstream}) {
        // Dropping the group is a valid outcome, for instance when a ratio of 0 permits no
        // recovery packets. A group that is kept must have no zero field.
        if (!codec) continue;
        EXPECT_GT(codec->original_packets, 0);
        EXPECT_GT(codec->recovery_packets, 0);
        EXPECT_GT(codec->window_size, 0);
      }
    }
  }
}

}  // namespace
