/*
 * Runs CheckGrantedSettings over a table of answers, each derived from the request it replies to.
 * The loop builds a common request, lets the row adjust it, copies its settings into the response
 * and then lets the row change what was granted. A row therefore differs from a fully matching
 * answer only by its own edit, and the result is either success or one exact error text. Several
 * expected texts also contain the default values of the settings structures, so changing those
 * defaults breaks rows here.
 */
#include "shunt/negotiation/granted_settings.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace quendalith::shunt::connection {
namespace {

// Every limit against a request that asks for each group.
TEST(GrantedSettings, EveryLimitAboveTheRequestIsRefused) {
  // One row of the table. `ask` comes last and has a default, so rows that keep the common request
  // can leave it out.
  struct Case {
    const char* name;
    std::function<void(ProtocolSettings&)> use_protocol;  // null: KCP as asked
    std::function<void(NegotiationResponse&)> grant;
    std::string message;  // empty: taken
    std::function<void(NegotiationRequest&)> ask = nullptr;  // changes the request
  };
  // Makes a grant step that replaces the whole flow-control group, whether or not the request had
  // one. The sizes are captured by value because the returned function runs long after these
  // parameters are gone.
  const auto window = [](std::uint32_t client, std::uint32_t server) {
    return [client, server](NegotiationResponse& r) {
      r.determined_settings.flow_control = ProtocolSettings_FlowControl{client, server};
    };
  };
  const auto ask_windows = [](std::uint32_t client, std::uint32_t server) {
    return [client, server](NegotiationRequest& r) {
      r.requested_settings.flow_control = ProtocolSettings_FlowControl{client, server};
    };
  };
  // The explicit reference return type matters: without it the lambda would return a copy and the
  // rows' edits would be lost. Usable only while the KCP group is present.
  const auto kcp = [](NegotiationResponse& r) -> KcpParameters& {
    return r.determined_settings.kcp_settings->client;
  };
  // Removes the KCP group so that shove is the only protocol asked for; the level of 2 makes a
  // grant of 3 one too many.
  const auto shove = [](ProtocolSettings& s) {
    s.kcp_settings.reset();
    s.shove_settings = ProtocolSettings_Shove{2};
  };
  const std::vector<Case> cases = {
      {"as asked", nullptr, [](NegotiationResponse&) {}, ""},
      {"everything lowered", nullptr,
       [&](NegotiationResponse& r) {
         // Every value set in this row lies below the one asked for, so no check may object.
         auto& s = r.determined_settings;
         kcp(r).multiplex_level = 1;
         s.kcp_settings->server.multiplex_level = 1;
         s.erasure_codec_upstream = ErasureCodecParameters{5, 1, 4};
         s.compression_downstream->max_window_size_bytes = 1024;
         s.heartbeating_upstream->timeout_ms = 1000;
         s.general_downstream->shutdown_timeout_ms = 10;
         r.internal_settings.max_message_size_bytes = 1 << 20;
       },
       ""},
      {"KCP multiplex level", nullptr,
       [&](NegotiationResponse& r) {
         kcp(r).multiplex_level = 16;
         r.determined_settings.kcp_settings->server.multiplex_level = 16;
       },
       "the server granted a KCP multiplex level of 16, more than the 4 asked for"},
      {"another protocol", nullptr,
       [&](NegotiationResponse& r) {
         // The swap makes both the TCP and the KCP group differ in presence, so the error comes
         // before any multiplex level is compared.
         r.determined_settings.kcp_settings.reset();
         r.determined_settings.tcp_settings.emplace();
       },
       "the server chose a protocol that was not asked for"},
      {"shove multiplex level", shove,
       [](NegotiationResponse& r) { r.determined_settings.shove_settings->multiplex_level = 3; },
       "the server granted a shove multiplex level of 3, more than the 2 asked for"},
      {"erasure coding not asked for", nullptr,
       [](NegotiationResponse& r) { r.determined_settings.erasure_codec_downstream.emplace(); },
       "the server granted erasure coding downstream, which was not asked for"},
      {"recovery packets", nullptr,
       [](NegotiationResponse& r) { r.determined_settings.erasure_codec_upstream->recovery_packets = 9; },
       "the server granted upstream recovery packets of 9, more than the 2 asked for"},
      {"erasure-coding window", nullptr,
       [](NegotiationResponse& r) { r.determined_settings.erasure_codec_upstream->window_size = 200; },
       "the server granted an erasure-coding window upstream of 200, more than the 16 asked for"},
      {"compression window", nullptr,
       [](NegotiationResponse& r) {
         // 2147483648 does not fit a signed 32-bit int, hence the unsigned literal.
         r.determined_settings.compression_downstream->max_window_size_bytes = 1u << 31;
       },
       "the server granted a compression window downstream of 2147483648, more than the 4194304 "
       "asked for"},
      {"compression level asked for", nullptr,
       [](NegotiationResponse& r) { r.determined_settings.compression_upstream->compression_level = 22; },
       "the server granted a compression level upstream of 22, more than the 3 asked for"},
      {"default compression level (0 asked for)", nullptr,
       [](NegotiationResponse& r) { r.determined_settings.compression_downstream->compression_level = 9; },
       ""},
      {"heartbeat time-out", nullptr,
       [](NegotiationResponse& r) { r.determined_settings.heartbeating_downstream->timeout_ms = 1 << 30; },
       "the server granted a heartbeat time-out downstream (ms) of 1073741824, more than the 60000 "
       "asked for"},
      {"shutdown time-out", nullptr,
       [](NegotiationResponse& r) { r.determined_settings.general_upstream->shutdown_timeout_ms = 30001; },
       "the server granted a shutdown time-out upstream (ms) of 30001, more than the 30000 asked for"},
      {"KCP version", nullptr,
       [](NegotiationResponse& r) {
         r.internal_settings.kcp_version = ProtocolSettings_Kcp::Version::V2;
       },
       "the server granted KCP version of 2, more than the 1 asked for"},
      {"maximum message size above a smaller request", nullptr,
       [](NegotiationResponse& r) { r.internal_settings.max_message_size_bytes = 4294967295u; },
       "the server granted a maximum message size of 4294967295, more than the 16777216 asked "
       "for",
       [](NegotiationRequest& r) { r.internal_settings.max_message_size_bytes = 16777216; }},
      {"maximum message size of the whole range, asked for", nullptr,
       [](NegotiationResponse& r) { r.internal_settings.max_message_size_bytes = 4294967295u; },
       ""},
      {"receive windows as asked", nullptr, window(65536, 1 << 20), "",
       ask_windows(65536, 1 << 20)},
      {"receive windows lowered", nullptr, window(16, 16), "", ask_windows(65536, 1 << 20)},
      {"small window raised to the default by the server's floor", nullptr,
       window(262144, 1 << 20), "", ask_windows(16384, 1 << 20)},
      {"client receive window above the request", nullptr, window(4294967280u, 1 << 20),
       "the server granted a client receive window (bytes) of 4294967280, more than the 1048576 "
       "asked for",
       ask_windows(1 << 20, 1 << 20)},
      {"small client receive window raised past the default", nullptr, window(262145, 65536),
       "the server granted a client receive window (bytes) of 262145, more than the 262144 asked "
       "for",
       ask_windows(16384, 65536)},
      {"server receive window above the request", nullptr, window(65536, 1u << 31),
       "the server granted a server receive window (bytes) of 2147483648, more than the 1048576 "
       "asked for",
       ask_windows(65536, 1 << 20)},
      {"flow control not asked for, default windows", nullptr, window(262144, 262144), ""},
      {"flow control not asked for, a large window", nullptr, window(262144, 1 << 24),
       "the server granted a server receive window (bytes) of 16777216, more than the 262144 "
       "asked for"},
  };
  for (const Case& c : cases) {
    NegotiationRequest request;
    request.session_token = "tok";
    ProtocolSettings& asked = request.requested_settings;
    asked.kcp_settings.emplace();
    // A level of 4 leaves room for a lower grant (1) and a higher one (16).
    asked.kcp_settings->client.multiplex_level = 4;
    asked.kcp_settings->server.multiplex_level = 4;
    // Only the upstream direction is requested. The downstream one stays absent on purpose: the
    // row that grants it expects the "not asked for" error.
    asked.erasure_codec_upstream.emplace();
    // Upstream asks for an explicit level of 3, so 22 is refused. Downstream keeps the default
    // level of 0, which is why a grant of 9 passes there.
    asked.compression_upstream = CompressionParameters{3, 4194304};
    asked.compression_downstream.emplace();
    // The default time-outs are part of the expected texts: 60000 for heartbeats and 30000 for
    // shutdown.
    asked.heartbeating_upstream.emplace();
    asked.heartbeating_downstream.emplace();
    asked.general_upstream.emplace();
    asked.general_downstream.emplace();
    if (c.use_protocol) c.use_protocol(asked);
    request.internal_settings = InternalSettings::ShuntBinaryInternalSettings();
    // Pinned to V1 so that the row granting V2 exceeds the request.
    request.internal_settings.kcp_version = ProtocolSettings_Kcp::Version::V1;
    // Has to follow the assignment of the internal settings above, which would otherwise overwrite
    // the 16777216 one row sets as its maximum message size.
    if (c.ask) c.ask(request);
    NegotiationResponse response;
    // Copied once the request is final, so the answer starts out equal to it. The grant step must
    // come after both copies or its change would be lost.
    response.determined_settings = asked;
    response.internal_settings = request.internal_settings;
    c.grant(response);
    const CodecResult result = CheckGrantedSettings(request, response);
    if (c.message.empty()) {
      EXPECT_TRUE(result.ok()) << c.name << ": " << result.message();
      continue;
    }
    // Stops the whole test on an unexpected success, before error() is read from a result that
    // holds none. The success branch above only records a failure and goes on with the next row.
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().code, ErrorCode::TRANSPORT) << c.name;
    // Compares the full text, so rewording a message in the checks means updating the rows that
    // expect it.
    EXPECT_EQ(std::string(result.message()), c.message) << c.name;
  }
}

}  // namespace
}  // namespace quendalith::shunt::connection
