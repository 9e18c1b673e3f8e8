/*
 * Settles the settings that both ends will use, from what the client asked for, the configured
 * limits and the bridge's delta strategies. DoReconciliation copies the request into the response
 * and then adjusts that copy group by group, through helpers that cap, raise or scale values in
 * place. Groups that do not go with the chosen transport or settings are dropped after that, and
 * the delta encoding is worked out last, from the capabilities already in the response.
 * Out-of-range requests are adjusted, not refused: there is no error path.
 */
#include "shunt/negotiation/protocol_reconciliator.h"

#include "shunt/negotiation/settings_codec.h"

#include <algorithm>
#include <limits>

namespace quendalith::shunt::connection {
namespace {

// A float truncated toward zero into 32 bits: NaN and negatives give 0,
// values beyond the range saturate (a cast would be undefined there; the
// limits come from configuration and may hold anything).
std::uint32_t Truncate(float value) {
  // Written as a negated comparison because NaN compares false with everything; a test for value
  // <= 0 would let NaN through to the cast.
  if (!(value > 0.0f)) return 0;
  // The bound is 2^32, which a float holds exactly; 2^32 - 1 would be rounded to it.
  if (value >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

// Saturates where a plain cast would wrap: 300 gives 255, not 44.
std::uint8_t AtMost255(std::uint32_t value) {
  return static_cast<std::uint8_t>(std::min<std::uint32_t>(value, 255));
}

// The time-out divided by 8, as the heartbeat interval's cap.
std::uint64_t EighthOf(std::uint64_t timeout_ms) {
  // The fraction is cut off: 1001 gives 125. Even the largest time-out gives no more than 2^61, so
  // the cast back stays in range.
  return static_cast<std::uint64_t>(static_cast<double>(timeout_ms) * 0.125);
}

// The floor is applied last and wins over the cap. With an interval of 5000 and a floor of 1000, a
// time-out of 10000 gives 1250, but one of 4000 gives 1000, although its eighth is 500.
std::uint64_t ReconcileInterval(std::uint64_t interval_ms, std::uint64_t timeout_ms,
                                std::uint64_t floor_ms) {
  return std::max(std::min(interval_ms, EighthOf(timeout_ms)), floor_ms);
}

// The floor goes last, so it wins over a smaller cap. Whatever the limits
// say, the window stays within what a flow control can divide by (and what
// the client accepts): a lax configuration must not hand both ends a window
// of 0.
std::uint32_t ReconcileWindow(std::uint32_t window, std::uint32_t cap, const ProtocolLimits& limits) {
  window = std::max(std::min(window, cap), limits.min_receive_window_bytes);
  return std::clamp(window, kMinReceiveWindowBytes, kMaxReceiveWindowBytes);
}

// Recovery packets at most `ratio` times the original packets.
void CapRecovery(ErasureCodecParameters& codec, float ratio) {
  // With 10 original packets and a ratio of 0.5, 8 recovery packets become 5. The narrowing loses
  // nothing, since the minimum cannot exceed the old 8-bit count. A negative or NaN ratio gives 0,
  // which makes the caller drop the codec.
  codec.recovery_packets = static_cast<std::uint8_t>(std::min<std::uint32_t>(
      codec.recovery_packets, Truncate(ratio * static_cast<float>(codec.original_packets))));
}

// Scales both counts down so that their sum fits `budget`, each from the sum
// before scaling.
void ScaleToBudget(ErasureCodecParameters& codec, std::uint32_t budget) {
  // Callers come here only when the sum exceeds the budget, so it is not 0 in the divisions. For
  // 200 + 100 and a budget of 256 the results are 170 and 85: both are rounded down, so the total
  // may end a little under the budget.
  float sum = static_cast<float>(codec.original_packets) + static_cast<float>(codec.recovery_packets);
  float scale = static_cast<float>(budget);
  codec.original_packets =
      AtMost255(Truncate(static_cast<float>(codec.original_packets) * scale / sum));
  codec.recovery_packets =
      AtMost255(Truncate(static_cast<float>(codec.recovery_packets) * scale / sum));
}

// The optional must hold a value. Capping or scaling can bring a count to 0: 100 + 1 scaled to 50
// leaves no recovery packets, and the codec goes.
void DropWhenEmpty(std::optional<ErasureCodecParameters>& codec) {
  if (codec->original_packets == 0 || codec->recovery_packets == 0) codec.reset();
}

// Here the packet limit covers all windows together. The counts are first brought to at most 256
// per window, then the window count is cut to what the limit holds: with a limit of 100, 20 + 10
// packets and 5 windows, 100 / 30 leaves 3 windows. The packet counts are scaled again only if
// even one window is too large.
void ReconcileErasureUpstream(std::optional<ErasureCodecParameters>& codec,
                              const ProtocolLimits& limits) {
  if (!codec) return;
  CapRecovery(*codec, limits.max_recovery_ratio);
  if (std::uint32_t{codec->original_packets} + codec->recovery_packets > 256) {
    ScaleToBudget(*codec, 256);
  }
  std::uint32_t sum = std::uint32_t{codec->original_packets} + codec->recovery_packets;
  // Keeps the division below from dividing by 0; the codec itself is dropped at the end.
  if (sum == 0) {
    codec->window_size = std::max<std::uint8_t>(codec->window_size, 1);
  } else {
    std::uint32_t windows = limits.max_erasure_packets / sum;
    std::uint32_t window = std::min<std::uint32_t>(windows, codec->window_size);
    if (window > 1) {
      codec->window_size = static_cast<std::uint8_t>(window);
    } else {
      // Also reached when the client asked for 0 windows or the limit has room for just one; in
      // those cases the counts may already fit and stay as they are.
      codec->window_size = 1;
      if (sum > limits.max_erasure_packets) ScaleToBudget(*codec, limits.max_erasure_packets);
    }
  }
  DropWhenEmpty(codec);
}

// Unlike upstream, the window count takes no part in the budget: it is only raised from 0 to 1,
// and the limit applies to the packets of a single window.
void ReconcileErasureDownstream(std::optional<ErasureCodecParameters>& codec,
                                const ProtocolLimits& limits) {
  if (!codec) return;
  if (codec->window_size == 0) codec->window_size = 1;
  CapRecovery(*codec, limits.max_recovery_ratio);
  std::uint32_t budget = std::min<std::uint32_t>(limits.max_erasure_packets, 256);
  if (std::uint32_t{codec->original_packets} + codec->recovery_packets > budget) {
    ScaleToBudget(*codec, budget);
  }
  DropWhenEmpty(codec);
}

void ReconcileCompression(std::optional<CompressionParameters>& compression,
                          const ProtocolLimits& limits, std::uint32_t max_window_bytes) {
  if (!compression) return;
  // Level 0 stands for the default. It is replaced before the cap, so the default is capped too: a
  // default of 9 under a maximum of 6 gives 6.
  if (compression->compression_level == 0) {
    compression->compression_level = limits.default_compression_level;
  }
  compression->compression_level =
      std::min(compression->compression_level, limits.max_compression_level);
  compression->max_window_size_bytes =
      std::min(compression->max_window_size_bytes, max_window_bytes);
}

ComponentDiffFormat MapStrategy(ComponentDiffStrategy strategy,
                                const qsl::vector<ComponentDiffFormat>& usable) {
  // The cast relies on both enums using the same numbers for the same format. A number outside the
  // three cases, or a format that is not usable, ends as none.
  auto format = static_cast<ComponentDiffFormat>(static_cast<std::int32_t>(strategy));
  switch (format) {
    case ComponentDiffFormat::binary_v1:
    case ComponentDiffFormat::queue_v1:
    case ComponentDiffFormat::heuristic_v1:
      if (std::find(usable.begin(), usable.end(), format) != usable.end()) return format;
      return ComponentDiffFormat::none;
    default:
      return ComponentDiffFormat::none;
  }
}

}  // namespace

ProtocolSettings_DeltaEncoding ReconcileDeltaEncoding(const InternalSettings& client,
                                                      const BridgeConfiguration& bridge) {
  qsl::vector<ComponentDiffFormat> usable;
  // Keeps the formats that both sides support, in the order of the server's list; repeats in the
  // client's list have no effect.
  for (ComponentDiffFormat format : InternalSettings::kSupportedDiffFormats) {
    const auto& listed = client.supported_diff_formats;
    if (std::find(listed.begin(), listed.end(), format) != listed.end()) usable.push_back(format);
  }
  ProtocolSettings_DeltaEncoding delta;
  delta.default_setting = MapStrategy(bridge.default_strategy, usable);
  for (const auto& [component_id, strategy] : bridge.component_strategies) {
    // A component whose strategy is not usable is still entered, as none, and not left to the
    // default setting.
    delta.component_settings.emplace(component_id, MapStrategy(strategy, usable));
  }
  return delta;
}

Result<NegotiationResponse, ErrorCode> ProtocolReconciliator::DoReconciliation(
    const NegotiationRequest& request, const BridgeConfiguration& bridge) const {
  NegotiationResponse response;
  ProtocolSettings& settings = response.determined_settings;
  settings = request.requested_settings;
  response.internal_settings = request.internal_settings;
  // The size limit replaces the client's value outright, even when the client's is smaller. The
  // KCP version below is only ever lowered.
  response.internal_settings.max_message_size_bytes = limits.max_message_size;
  if (limits.max_kcp_version && *limits.max_kcp_version < response.internal_settings.kcp_version) {
    response.internal_settings.kcp_version = *limits.max_kcp_version;
  }

  if (auto& tcp = settings.tcp_settings) {
    // Both ends get one common level, the smallest of the three, but at least 1: a limit of 8 with
    // 4 and 6 requested gives 4.
    std::uint8_t level = std::min({limits.max_tcp_multiplex_level, tcp->client.multiplex_level,
                                   tcp->server.multiplex_level});
    if (level == 0) level = 1;
    tcp->client.multiplex_level = level;
    tcp->server.multiplex_level = level;
  }
  if (auto& kcp = settings.kcp_settings) {
    std::uint32_t level = std::min({limits.max_kcp_multiplex_level, kcp->client.multiplex_level,
                                    kcp->server.multiplex_level});
    if (level == 0) level = 1;
    kcp->client.multiplex_level = level;
    kcp->server.multiplex_level = level;
    kcp->server.update_interval_ms =
        std::max(kcp->server.update_interval_ms, limits.min_kcp_update_interval_ms);
    // Still needed after the maximum above, because the configured minimum may itself be 0.
    if (kcp->server.update_interval_ms == 0) kcp->server.update_interval_ms = 1;
    kcp->client.non_concessional_flow_control =
        kcp->client.non_concessional_flow_control && limits.allow_non_concessional_flow_control;
    kcp->server.non_concessional_flow_control =
        kcp->server.non_concessional_flow_control && limits.allow_non_concessional_flow_control;
  }
  if (auto& flow = settings.flow_control) {
    flow->client_receive_window_size_bytes = ReconcileWindow(
        flow->client_receive_window_size_bytes, limits.max_client_receive_window_bytes, limits);
    flow->server_receive_window_size_bytes = ReconcileWindow(
        flow->server_receive_window_size_bytes, limits.max_server_receive_window_bytes, limits);
  }
  if (auto& general = settings.general_downstream) {
    general->shutdown_timeout_ms = std::min(general->shutdown_timeout_ms, limits.max_shutdown_timeout_ms);
    general->shutdown_retry_interval_ms =
        std::max(general->shutdown_retry_interval_ms, limits.min_shutdown_retry_interval_ms);
  } else {
    // The reference is bound to the optional inside settings, so the group is created in the
    // response itself, with values straight from the limits.
    general.emplace();
    general->shutdown_timeout_ms = limits.max_shutdown_timeout_ms;
    general->shutdown_retry_interval_ms = limits.min_shutdown_retry_interval_ms;
  }
  if (auto& heartbeat = settings.heartbeating_upstream) {
    // The time-out must be capped first, because the interval's cap is an eighth of the final
    // value. A request of 80000 capped to 16000 allows 2000, not 10000.
    heartbeat->timeout_ms = std::min(heartbeat->timeout_ms, limits.max_heartbeat_timeout_ms);
    heartbeat->interval_ms = ReconcileInterval(heartbeat->interval_ms, heartbeat->timeout_ms,
                                               limits.min_heartbeat_interval_ms);
  } else {
    heartbeat.emplace();
    heartbeat->timeout_ms = limits.max_heartbeat_timeout_ms;
    heartbeat->interval_ms = limits.min_heartbeat_interval_ms;
  }
  // Downstream, the client's time-out stands as requested, and an absent group stays absent.
  if (auto& heartbeat = settings.heartbeating_downstream) {
    heartbeat->interval_ms = ReconcileInterval(heartbeat->interval_ms, heartbeat->timeout_ms,
                                               limits.min_heartbeat_interval_ms);
  }
  ReconcileErasureUpstream(settings.erasure_codec_upstream, limits);
  ReconcileErasureDownstream(settings.erasure_codec_downstream, limits);
  ReconcileCompression(settings.compression_upstream, limits, limits.max_upstream_window_bytes);
  ReconcileCompression(settings.compression_downstream, limits, limits.max_downstream_window_bytes);
  // TCP drops both erasure codecs, whatever the steps above made of them.
  if (settings.tcp_settings) {
    settings.erasure_codec_upstream.reset();
    settings.erasure_codec_downstream.reset();
  }
  if (settings.shove_settings) settings.flow_control.reset();

  // Overwrites any delta encoding copied from the request; both directions get the same table.
  settings.delta_encoding_downstream = ReconcileDeltaEncoding(response.internal_settings, bridge);
  settings.delta_encoding_upstream = settings.delta_encoding_downstream;
  return response;
}

}  // namespace quendalith::shunt::connection
