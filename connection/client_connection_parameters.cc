/*
 * Turns the C connection parameters and a login's session details into one value for the modular
 * stack. ConvertClientParameters stores the certificate and token, picks a filler by connection
 * type and sets the time-out last. Each filler writes the security switch and its own protocol
 * group, then calls FillSharedGroups for heartbeats, compression and flow control. The small
 * helpers turn a nullable record pointer into an optional, so a null in the input becomes an
 * absent group in the output.
 */
#include "connection/client_connection_parameters.h"

namespace quendalith {
namespace {

using namespace worker::c;
using shunt::ProtocolSettings;

// A compression record is only a switch: its contents are never read.
constexpr std::uint32_t kCompressionMaxWindowBytes = 4194304;

void CopyKcpEndpoint(const Worker_KcpTransportParameters& in, std::uint8_t multiplex_level,
                     shunt::KcpParameters& out) {
  // The flags arrive as integers and any non-zero value counts as set, so 5 gives true.
  out.fast_retransmission = in.fast_retransmission != 0;
  out.early_retransmission = in.early_retransmission != 0;
  out.non_concessional_flow_control = in.non_concessional_flow_control != 0;
  out.multiplex_level = multiplex_level;
  out.update_interval_ms = in.update_interval_millis;
  out.min_rto_ms = in.min_rto_millis;
}

std::optional<shunt::HeartbeatParameters> Heartbeat(const Worker_HeartbeatParameters* h) {
  if (h == nullptr) return std::nullopt;
  return shunt::HeartbeatParameters{h->interval_millis, h->timeout_millis};
}

std::optional<shunt::ErasureCodecParameters> ErasureCodec(
    const Worker_ErasureCodecParameters* e) {
  if (e == nullptr) return std::nullopt;
  return shunt::ErasureCodecParameters{e->original_packet_count, e->recovery_packet_count,
                                       e->window_size};
}

// The pointer alone decides: a record holding 0 still switches compression on.
std::optional<shunt::CompressionParameters> Compression(const Worker_CompressionParameters* c) {
  if (c == nullptr) return std::nullopt;
  return shunt::CompressionParameters{0, kCompressionMaxWindowBytes};
}

// The groups both modular stacks share.
template <typename Modular>
void FillSharedGroups(const Modular& in, ProtocolSettings& out) {
  out.heartbeating_upstream = Heartbeat(in.upstream_heartbeat);
  out.heartbeating_downstream = Heartbeat(in.downstream_heartbeat);
  out.compression_upstream = Compression(in.upstream_compression);
  out.compression_downstream = Compression(in.downstream_compression);
  // Without a record the group stays unset. The two windows are filled by position, downstream
  // first, so their order here matters.
  if (in.flow_control != nullptr) {
    // The downstream window is what the client receives into.
    out.flow_control = shunt::ProtocolSettings_FlowControl{
        in.flow_control->downstream_window_size_bytes,
        in.flow_control->upstream_window_size_bytes};
  }
}

void FillModularKcp(const Worker_ModularKcpNetworkParameters& in,
                    shunt::ClientConnectionParameters& out) {
  // Any non-zero security type collapses to 1: 7 gives 1, 0 gives 0.
  out.security_layer = in.security_type != 0 ? 1 : 0;
  ProtocolSettings& s = out.requested_settings;
  shunt::ProtocolSettings_Kcp kcp;
  // Upstream is this client's side; both ends share one multiplex level.
  CopyKcpEndpoint(in.upstream_kcp, in.multiplex_level, kcp.client);
  CopyKcpEndpoint(in.downstream_kcp, in.multiplex_level, kcp.server);
  s.kcp_settings = kcp;
  // Erasure codecs are set here and not in the shared groups, because the TCP filler sets none.
  s.erasure_codec_upstream = ErasureCodec(in.upstream_erasure_codec);
  s.erasure_codec_downstream = ErasureCodec(in.downstream_erasure_codec);
  FillSharedGroups(in, s);
}

void FillModularTcp(const Worker_ModularTcpNetworkParameters& in,
                    shunt::ClientConnectionParameters& out) {
  out.security_layer = in.security_type != 0 ? 1 : 0;
  ProtocolSettings& s = out.requested_settings;
  shunt::ProtocolSettings_Tcp tcp;
  tcp.client = {in.multiplex_level, in.upstream_flush_delay_millis};
  tcp.server = {in.multiplex_level, in.downstream_flush_delay_millis};
  s.tcp_settings = tcp;
  FillSharedGroups(in, s);
}

}  // namespace

Result<shunt::ClientConnectionParameters, Worker_ConnectionStatusCode> ConvertClientParameters(
    const Worker_ConnectionParameters& parameters, const BridgeSessionDetails& details,
    const Timeout& deadline) {
  shunt::ClientConnectionParameters out;
  out.deployment_certificate = qsl::string(details.deployment_certificate);
  // Checked before the connection type is looked at, so a missing token fails for every type. An
  // empty token counts as present and passes.
  if (!details.session_token) {
    return MakeError(WORKER_CONNECTION_STATUS_CODE_INTERNAL_ERROR, kMissingSessionTokenMessage);
  }
  out.session_token = qsl::string(*details.session_token);
  switch (parameters.network.connection_type) {
    case WORKER_NETWORK_CONNECTION_TYPE_MODULAR_KCP:
      FillModularKcp(parameters.network.modular_kcp, out);
      break;
    case WORKER_NETWORK_CONNECTION_TYPE_MODULAR_TCP:
      FillModularTcp(parameters.network.modular_tcp, out);
      break;
    // Other types still get the token, certificate and time-out, and the call succeeds.
    default:
      break;
  }
  out.connection_timeout_ms = deadline.time_remaining_ms();
  return out;
}

}  // namespace quendalith
