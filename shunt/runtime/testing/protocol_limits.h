// Generous reconciliation limits for tests that run a server role: every
// request of a test client is granted, heartbeats may be as short as 1 ms
// and shutdown deadlines are short.
#ifndef QUENDALITH_SHUNT_RUNTIME_TESTING_PROTOCOL_LIMITS_H_
#define QUENDALITH_SHUNT_RUNTIME_TESTING_PROTOCOL_LIMITS_H_

#include <cstdint>

#include "shunt/negotiation/protocol_reconciliator.h"

namespace quendalith::shunt::connection::testing {

inline ProtocolLimits TestProtocolLimits(std::uint32_t max_message_size) {
  ProtocolLimits limits;
  limits.max_tcp_multiplex_level = 4;
  limits.max_kcp_multiplex_level = 4;
  limits.max_server_receive_window_bytes = 1 << 22;
  limits.max_client_receive_window_bytes = 1 << 22;
  limits.min_receive_window_bytes = 65536;
  limits.max_shutdown_timeout_ms = 2000;
  limits.min_shutdown_retry_interval_ms = 100;
  limits.max_heartbeat_timeout_ms = 60000;
  limits.min_heartbeat_interval_ms = 1;
  limits.max_recovery_ratio = 0.25f;
  limits.max_erasure_packets = 1000;
  limits.max_compression_level = 10;
  limits.max_downstream_window_bytes = 1 << 22;
  limits.max_upstream_window_bytes = 1 << 22;
  limits.max_message_size = max_message_size;
  return limits;
}

}  // namespace quendalith::shunt::connection::testing

#endif  // QUENDALITH_SHUNT_RUNTIME_TESTING_PROTOCOL_LIMITS_H_
