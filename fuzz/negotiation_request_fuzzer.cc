// Hostile bytes as a client's negotiation request: the server's decoder,
// reconciliation and the answer's encoding must cope, and a reconciled
// answer must be one the client accepts.
#include <cstddef>
#include <cstdint>
#include <span>

#include "shunt/negotiation/negotiation_client.h"
#include "shunt/negotiation/negotiation_server.h"
#include "shunt/negotiation/protocol_reconciliator.h"

// Plays both ends of one negotiation: the server side decodes the request and reconciles it
// against fixed limits and a fixed bridge configuration, then the answer is encoded and decoded
// again as the client would. A request that does not decode ends the run quietly; from then on a
// failure to encode, decode or compare equal traps.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace shunt = ::quendalith::shunt;
  namespace connection = ::quendalith::shunt::connection;
  auto request = connection::DecodeNegotiationRequest(std::span<const std::uint8_t>(data, size));
  if (!request.ok()) return 0;
  (void)connection::NegotiationRequestToString(*request);

  // Constant for every input, so a given request is always judged against the same bounds.
  shunt::ProtocolLimits limits;
  limits.max_tcp_multiplex_level = 16;
  limits.max_kcp_multiplex_level = 64;
  limits.min_kcp_update_interval_ms = 5;
  limits.max_server_receive_window_bytes = 1 << 22;
  limits.max_client_receive_window_bytes = 1 << 22;
  limits.min_receive_window_bytes = 0;  // lax: the answer must still be usable
  limits.max_shutdown_timeout_ms = 30000;
  limits.min_shutdown_retry_interval_ms = 100;
  limits.max_heartbeat_timeout_ms = 60000;
  limits.min_heartbeat_interval_ms = 500;
  limits.max_recovery_ratio = 0.5f;
  limits.max_erasure_packets = 512;
  limits.default_compression_level = 3;
  limits.max_compression_level = 19;
  limits.max_downstream_window_bytes = 1 << 23;
  limits.max_upstream_window_bytes = 1 << 23;
  limits.max_message_size = 1 << 24;
  shunt::BridgeConfiguration bridge;
  bridge.default_strategy = shunt::ComponentDiffStrategy::heuristic_v1;
  bridge.component_strategies = {{1, shunt::ComponentDiffStrategy::binary_v1}};

  auto response = connection::ProtocolReconciliator(limits).DoReconciliation(*request, bridge);
  // Set before encoding, so the answer that is sent and compared already holds the worker id.
  response->initial_configuration.worker_id = "worker";
  auto bytes = connection::EncodeNegotiationResponse(response);
  if (!bytes.ok()) __builtin_trap();
  auto received = connection::DecodeNegotiationResponse(*bytes);
  // Being accepted is not enough: the decoded answer must also compare equal to the one that was
  // encoded.
  if (!received.ok() || !(*received == *response)) __builtin_trap();
  return 0;
}
