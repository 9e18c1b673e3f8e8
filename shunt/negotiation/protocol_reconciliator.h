// The server's reconciliation: from a client's requested settings, the
// server's limits and its bridge configuration, the settings both ends will
// use. Every out-of-range request is clamped, defaulted or dropped, never
// refused. The reconciliator is immutable once built and may be shared
// between threads.
#ifndef QUENDALITH_SHUNT_NEGOTIATION_PROTOCOL_RECONCILIATOR_H_
#define QUENDALITH_SHUNT_NEGOTIATION_PROTOCOL_RECONCILIATOR_H_

#include <cstdint>
#include <optional>

#include "foundations/network_error_code.h"
#include "foundations/qsl_containers.h"
#include "foundations/result.h"
#include "shunt/negotiation/negotiation_messages.h"
#include "shunt/negotiation/protocol_settings.h"

namespace quendalith::shunt {

// The server's configuration of what it grants. No defaults: the server
// parameters supply every value.
struct ProtocolLimits {
  std::uint8_t max_tcp_multiplex_level = 0;
  std::uint32_t max_kcp_multiplex_level = 0;
  // Floor of the server endpoint's KCP update interval.
  std::uint32_t min_kcp_update_interval_ms = 0;
  // When false, KCP non-concessional flow control is off at both ends.
  bool allow_non_concessional_flow_control = false;
  std::uint32_t max_server_receive_window_bytes = 0;
  std::uint32_t max_client_receive_window_bytes = 0;
  // Floor of both receive windows; wins over a smaller cap.
  std::uint32_t min_receive_window_bytes = 0;
  // Cap and default of the downstream shutdown time-out.
  std::uint32_t max_shutdown_timeout_ms = 0;
  // Floor and default of the downstream shutdown retry interval.
  std::uint32_t min_shutdown_retry_interval_ms = 0;
  // Cap and default of the upstream heartbeat time-out.
  std::uint64_t max_heartbeat_timeout_ms = 0;
  // Floor of both heartbeat intervals, default of the upstream one.
  std::uint64_t min_heartbeat_interval_ms = 0;
  // Recovery packets are at most this many times the original packets.
  float max_recovery_ratio = 0;
  // Packet budget of erasure coding.
  std::uint32_t max_erasure_packets = 0;
  // Used where a compression level of 0 was requested.
  std::int32_t default_compression_level = 0;
  std::int32_t max_compression_level = 0;
  std::uint32_t max_downstream_window_bytes = 0;
  std::uint32_t max_upstream_window_bytes = 0;
  // Sent as the server's maximum message size.
  std::uint32_t max_message_size = 0;
  // The newest KCP version the server runs; the response carries the lower
  // of it and the client's. Unset: the client's.
  std::optional<ProtocolSettings_Kcp::Version> max_kcp_version;
};

// The server's choice of delta encoding for a component: strategy k asks for
// ComponentDiffFormat k (1 none, 2 binary_v1, 3 queue_v1, 4 heuristic_v1).
enum class ComponentDiffStrategy : std::int32_t {
  none = 1,
  binary_v1 = 2,
  queue_v1 = 3,
  heuristic_v1 = 4,
};

// What reconciliation reads of the server's bridge configuration.
struct BridgeConfiguration {
  // For components without an entry of their own.
  ComponentDiffStrategy default_strategy = ComponentDiffStrategy::none;
  qsl::unordered_map<std::uint32_t, ComponentDiffStrategy> component_strategies;
};

}  // namespace quendalith::shunt

namespace quendalith::shunt::connection {

// The delta encoding for both directions: each strategy's format when the
// client listed it (and this library supports it), else none.
ProtocolSettings_DeltaEncoding ReconcileDeltaEncoding(const InternalSettings& client,
                                                      const BridgeConfiguration& bridge);

class ProtocolReconciliator {
 public:
  explicit ProtocolReconciliator(const ProtocolLimits& limits) : limits(limits) {}

  // The response to send: an empty worker configuration (the caller fills
  // it), the reconciled settings and the server's internal settings. Always
  // a value, and always one the client accepts: multiplex levels of at least
  // 1 and flow-control windows within [16, 4294967280] whatever the limits.
  [[nodiscard]] Result<NegotiationResponse, ErrorCode> DoReconciliation(
      const NegotiationRequest& request, const BridgeConfiguration& bridge) const;

  const ProtocolLimits limits;
};

}  // namespace quendalith::shunt::connection

#endif  // QUENDALITH_SHUNT_NEGOTIATION_PROTOCOL_RECONCILIATOR_H_
