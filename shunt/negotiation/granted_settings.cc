/*
 * Holds the limits of a negotiation response against those of its request and reports the first
 * one that is too high. Each small check covers one part of the settings and returns an empty
 * optional when it passes, or a finished error. Except for the compression level, numbers go
 * through AtMost, while erasure coding or compression that was never requested goes to NotAsked.
 * CheckGrantedSettings lists the checks in a fixed order, which decides the error reported when
 * several limits are broken.
 */
#include "shunt/negotiation/granted_settings.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <optional>

namespace quendalith::shunt::connection {
namespace {

// PRIu64 needs arguments of exactly 64 bits, which the parameter types ensure for narrower fields.
// A text over 159 characters is cut short.
CodecResult Exceeds(const char* what, std::uint64_t granted, std::uint64_t asked) {
  char text[160];
  std::snprintf(text, sizeof(text), "the server granted %s of %" PRIu64 ", more than the %" PRIu64
                " asked for", what, granted, asked);
  return MakeError(ErrorCode::TRANSPORT, text);
}

CodecResult NotAsked(const char* what) {
  char text[128];
  std::snprintf(text, sizeof(text), "the server granted %s, which was not asked for", what);
  return MakeError(ErrorCode::TRANSPORT, text);
}

// Each check returns the first limit exceeded, or nothing.
using Check = std::optional<CodecResult>;

// A grant equal to the request passes: 4 against 4 gives nothing, 16 against 4 an error. Narrower
// unsigned fields widen to 64 bits first, so no large value wraps.
Check AtMost(const char* what, std::uint64_t granted, std::uint64_t asked) {
  if (granted <= asked) return std::nullopt;
  return Exceeds(what, granted, asked);
}

Check CheckProtocol(const ProtocolSettings& asked, const ProtocolSettings& granted) {
  // Each group must be present on both sides or on neither: TCP granted for a KCP request differs
  // in two groups, TCP added beside KCP in one, and both are refused. The reads through `asked`
  // below rely on this, since they test only which group `granted` holds.
  if (asked.tcp_settings.has_value() != granted.tcp_settings.has_value() ||
      asked.kcp_settings.has_value() != granted.kcp_settings.has_value() ||
      asked.shove_settings.has_value() != granted.shove_settings.has_value()) {
    return MakeError(ErrorCode::TRANSPORT, "the server chose a protocol that was not asked for");
  }
  if (granted.tcp_settings) {
    return AtMost("a TCP multiplex level", granted.tcp_settings->client.multiplex_level,
                  asked.tcp_settings->client.multiplex_level);
  }
  if (granted.kcp_settings) {
    return AtMost("a KCP multiplex level", granted.kcp_settings->client.multiplex_level,
                  asked.kcp_settings->client.multiplex_level);
  }
  return AtMost("a shove multiplex level", granted.shove_settings->multiplex_level,
                asked.shove_settings->multiplex_level);
}

// A group the server left out passes, since doing without erasure coding exceeds nothing.
Check CheckErasureCodec(const char* direction, const std::optional<ErasureCodecParameters>& asked,
                        const std::optional<ErasureCodecParameters>& granted) {
  if (!granted) return std::nullopt;
  char what[96];
  std::snprintf(what, sizeof(what), "erasure coding %s", direction);
  // Must come before the reads through `asked`, which holds no value when the group was not
  // requested.
  if (!asked) return NotAsked(what);
  std::snprintf(what, sizeof(what), "%s original packets", direction);
  if (auto c = AtMost(what, granted->original_packets, asked->original_packets)) return c;
  std::snprintf(what, sizeof(what), "%s recovery packets", direction);
  if (auto c = AtMost(what, granted->recovery_packets, asked->recovery_packets)) return c;
  // A window of 0 asked for is granted as 1.
  std::snprintf(what, sizeof(what), "an erasure-coding window %s", direction);
  // Asked 0, the bound becomes 1, so a grant of 1 passes and 2 is refused; asked 16, it stays 16.
  return AtMost(what, granted->window_size, asked->window_size == 0 ? 1 : asked->window_size);
}

Check CheckCompression(const char* direction, const std::optional<CompressionParameters>& asked,
                       const std::optional<CompressionParameters>& granted) {
  if (!granted) return std::nullopt;
  char what[96];
  std::snprintf(what, sizeof(what), "compression %s", direction);
  if (!asked) return NotAsked(what);
  std::snprintf(what, sizeof(what), "a compression window %s", direction);
  if (auto c = AtMost(what, granted->max_window_size_bytes, asked->max_window_size_bytes)) {
    return c;
  }
  // Level 0 asks for the server's default, whatever it is.
  if (asked->compression_level != 0 && granted->compression_level > asked->compression_level) {
    // The level is printed as int and does not go through AtMost, whose unsigned parameters would
    // turn a negative number into a huge one. Asked 3, a grant of 22 ends here; asked 0, no level
    // does.
    std::snprintf(what, sizeof(what), "a compression level %s", direction);
    char text[160];
    std::snprintf(text, sizeof(text), "the server granted %s of %d, more than the %d asked for",
                  what, static_cast<int>(granted->compression_level),
                  static_cast<int>(asked->compression_level));
    return MakeError(ErrorCode::TRANSPORT, text);
  }
  return std::nullopt;
}

Check CheckShutdown(const char* direction, const std::optional<ProtocolSettings_General>& asked,
                    const std::optional<ProtocolSettings_General>& granted) {
  // Unlike erasure coding, a group granted without a request is no error here: with either side
  // absent there is no pair of time-outs to compare.
  if (!asked || !granted) return std::nullopt;
  char what[96];
  std::snprintf(what, sizeof(what), "a shutdown time-out %s (ms)", direction);
  return AtMost(what, granted->shutdown_timeout_ms, asked->shutdown_timeout_ms);
}

Check CheckHeartbeat(const char* direction, const std::optional<HeartbeatParameters>& asked,
                     const std::optional<HeartbeatParameters>& granted) {
  if (!asked || !granted) return std::nullopt;
  char what[96];
  std::snprintf(what, sizeof(what), "a heartbeat time-out %s (ms)", direction);
  return AtMost(what, granted->timeout_ms, asked->timeout_ms);
}

// The server's floor may raise a window asked below the default up to the
// default (what a connection without flow control gets), never further: a
// client receive window is what the server may send ahead unread.
Check CheckFlowControl(const std::optional<ProtocolSettings_FlowControl>& asked,
                       const std::optional<ProtocolSettings_FlowControl>& granted) {
  if (!granted) return std::nullopt;
  const ProtocolSettings_FlowControl defaults;
  // Refers to the caller's group or the local `defaults`. When flow control was not asked for,
  // both bounds below come out as the defaults.
  const ProtocolSettings_FlowControl& request = asked ? *asked : defaults;
  // With a default of 262144, asking for 16384 allows up to 262144, and asking for 1048576 allows
  // 1048576.
  const auto allowed = [](std::uint32_t asked_bytes, std::uint32_t default_bytes) {
    return std::max(asked_bytes, default_bytes);
  };
  if (auto c = AtMost("a client receive window (bytes)", granted->client_receive_window_size_bytes,
                      allowed(request.client_receive_window_size_bytes,
                              defaults.client_receive_window_size_bytes))) {
    return c;
  }
  return AtMost("a server receive window (bytes)", granted->server_receive_window_size_bytes,
                allowed(request.server_receive_window_size_bytes,
                        defaults.server_receive_window_size_bytes));
}

// These settings are not optional groups, so they are compared on every answer. Versions are cast
// to their numbers and act as limits: a lower one than the client's passes, a higher one is
// refused.
Check CheckInternal(const InternalSettings& asked, const InternalSettings& granted) {
  if (auto c = AtMost("a maximum message size", granted.max_message_size_bytes,
                      asked.max_message_size_bytes)) {
    return c;
  }
  if (auto c = AtMost("KCP version", static_cast<std::uint64_t>(granted.kcp_version),
                      static_cast<std::uint64_t>(asked.kcp_version))) {
    return c;
  }
  return AtMost("compression version", static_cast<std::uint64_t>(granted.compression_version),
                static_cast<std::uint64_t>(asked.compression_version));
}

}  // namespace

CodecResult CheckGrantedSettings(const NegotiationRequest& request,
                                 const NegotiationResponse& response) {
  const ProtocolSettings& asked = request.requested_settings;
  const ProtocolSettings& granted = response.determined_settings;
  // The braced list is evaluated in full, left to right, before the first iteration. A failed
  // protocol check does not keep the later ones from running, so each must cope by itself with
  // groups missing on either side.
  for (Check check : {
           CheckProtocol(asked, granted),
           CheckErasureCodec("upstream", asked.erasure_codec_upstream,
                             granted.erasure_codec_upstream),
           CheckErasureCodec("downstream", asked.erasure_codec_downstream,
                             granted.erasure_codec_downstream),
           CheckCompression("upstream", asked.compression_upstream, granted.compression_upstream),
           CheckCompression("downstream", asked.compression_downstream,
                            granted.compression_downstream),
           CheckShutdown("upstream", asked.general_upstream, granted.general_upstream),
           CheckShutdown("downstream", asked.general_downstream, granted.general_downstream),
           CheckHeartbeat("upstream", asked.heartbeating_upstream, granted.heartbeating_upstream),
           CheckHeartbeat("downstream", asked.heartbeating_downstream,
                          granted.heartbeating_downstream),
           CheckFlowControl(asked.flow_control, granted.flow_control),
           CheckInternal(request.internal_settings, response.internal_settings),
       }) {
    if (check) return *check;
  }
  return {};
}

}  // namespace quendalith::shunt::connection
