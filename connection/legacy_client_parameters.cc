/*
 * Copies the user's connection parameters into a default-constructed legacy record. The time-out,
 * session, certificate, host choice and thread affinities are filled for every connection type; a
 * switch then fills the section of the chosen transport alone, so the other sections keep the
 * record's own defaults.
 */
#include "connection/legacy_client_parameters.h"

namespace quendalith {
namespace {

// Reduces a flag byte to exactly 0 or 1, so a 7 from the user becomes 1.
std::uint8_t Switch(std::uint8_t value) { return value != 0 ? 1 : 0; }

// Reinterprets the text in place without copying; the result is valid only as long as the text's
// own bytes.
std::span<const std::uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The legacy client's transport kinds.
constexpr std::uint8_t kRakNetTransport = 1;
constexpr std::uint8_t kTcpTransport = 2;
constexpr std::uint8_t kKcpTransport = 3;

}  // namespace

shunt::LegacyClient::Parameters ConvertLegacyClientParameters(
    const worker::c::Worker_ConnectionParameters& parameters, const BridgeSessionDetails& details) {
  const worker::c::Worker_NetworkParameters& network = parameters.network;
  shunt::LegacyClient::Parameters out;
  out.timeout_ms = network.connection_timeout_millis;
  // Without a token both fields keep their defaults, a null pointer and length 0. With one, the
  // pointer and the length must be set together, since the record holds them apart.
  if (details.session_token) {
    out.session_token = Bytes(*details.session_token).data();
    out.session_token_length = details.session_token->size();
  }
  out.deployment_certificate = Bytes(details.deployment_certificate);
  out.use_external_host = Switch(network.use_external_ip);
  out.thread_affinity.receive_threads_affinity_mask =
      parameters.thread_affinity.receive_threads_affinity_mask;
  out.thread_affinity.send_threads_affinity_mask = parameters.thread_affinity.send_threads_affinity_mask;
  out.thread_affinity.temporary_threads_affinity_mask =
      parameters.thread_affinity.temporary_threads_affinity_mask;
  // The legacy numbers differ from the public ones: public type 0 becomes 2, 1 stays 1 and 2
  // becomes 3.
  switch (network.connection_type) {
    case worker::c::WORKER_NETWORK_CONNECTION_TYPE_TCP:
      out.transport_type = kTcpTransport;
      out.tcp.multiplex_level = network.tcp.multiplex_level;
      out.tcp.send_buffer_size = network.tcp.send_buffer_size;
      out.tcp.receive_buffer_size = network.tcp.receive_buffer_size;
      out.tcp.no_delay = Switch(network.tcp.no_delay);
      break;
    case worker::c::WORKER_NETWORK_CONNECTION_TYPE_RAKNET:
      out.transport_type = kRakNetTransport;
      out.raknet.connection_timeout_ms = network.raknet.heartbeat_timeout_millis;
      // Fixed here; no user parameter feeds it.
      out.raknet.polling_sleep_ms = 1;
      break;
    case worker::c::WORKER_NETWORK_CONNECTION_TYPE_KCP: {
      const worker::c::Worker_KcpNetworkParameters& kcp = network.kcp;
      out.transport_type = kKcpTransport;
      // The public names, in the engine's terms.
      out.kcp.no_delay = Switch(kcp.fast_retransmission);
      out.kcp.fast_resend = Switch(kcp.early_retransmission);
      out.kcp.no_congestion_window = Switch(kcp.non_concessional_flow_control);
      out.kcp.multiplex_level = kcp.multiplex_level;
      out.kcp.update_interval_ms = kcp.update_interval_millis;
      out.kcp.min_rto_ms = kcp.min_rto_millis;
      out.kcp.send_window_size = kcp.send_window_size;
      out.kcp.recv_window_size = kcp.recv_window_size;
      // The codec is optional in the record and stays empty unless enabled, so the user's packet
      // counts are ignored when the flag is 0.
      if (kcp.enable_erasure_codec != 0) {
        out.kcp.erasure_codec = shunt::transport::KcpErasureCodec{
            kcp.erasure_codec.original_packet_count, kcp.erasure_codec.recovery_packet_count,
            kcp.erasure_codec.window_size};
      }
      out.kcp.heartbeat_interval_ms = kcp.heartbeat.interval_millis;
      out.kcp.heartbeat_timeout_ms = kcp.heartbeat.timeout_millis;
      // Every security type other than 0 becomes 1.
      out.kcp.security_type = Switch(kcp.security_type);
      break;
    }
    // The common fields are already filled by now; only the transport keeps its default.
    default:
      break;
  }
  return out;
}

}  // namespace quendalith
