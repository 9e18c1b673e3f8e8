/*
 * Builds the capabilities a worker sends at login and checks the protocol settings that come back.
 * Both directions branch on the same test of the connection type, so a worker that sent V2
 * capabilities accepts V2 settings only, and one that sent V1 accepts V1. Parsing goes from
 * decoding to the choice of version, then to a copy of the bridge details into the caller's root,
 * and last to the checks of ports and hosts. No state is kept between calls.
 */
#include "login/protocol_capabilities.h"

#include "foundations/isprintf.h"
#include "protocol/component_diff_format.h"

namespace quendalith {
namespace {

namespace runtime = pbio_temporary::quendalith::platform::runtime;

// Every other value counts as legacy, unknown ones included: type 9 sends V1 capabilities with
// empty link settings.
bool IsModularStack(std::uint8_t connection_type) {
  return connection_type == worker::c::WORKER_NETWORK_CONNECTION_TYPE_MODULAR_KCP ||
         connection_type == worker::c::WORKER_NETWORK_CONNECTION_TYPE_MODULAR_TCP;
}

// `out` is passed by value but refers to the record just added to the link settings, so the
// setters write into the caller's message.
void FillKcpSettings(const worker::c::Worker_KcpNetworkParameters& kcp,
                     runtime::KcpLinkSettings out) {
  out.set_fast_retransmission(kcp.fast_retransmission != 0);
  out.set_early_retransmission(kcp.early_retransmission != 0);
  out.set_non_concessional_flow_control(kcp.non_concessional_flow_control != 0);
  out.set_multiplex_level(kcp.multiplex_level);
  out.set_update_interval_ms(kcp.update_interval_millis);
  out.set_min_rto_ms(kcp.min_rto_millis);
  // The service reads the windows from its own side: its send window is the
  // worker's receive window and the other way round.
  out.set_send_window_size(kcp.recv_window_size);
  // For example, a worker with a send window of 500 and a receive window of 1000 is announced with
  // send_window_size 1000 and recv_window_size 500.
  out.set_recv_window_size(kcp.send_window_size);
  // Presence of the record is the switch: with the codec off nothing is added, and the packet
  // counts are not sent.
  if (kcp.enable_erasure_codec != 0) {
    runtime::ErasureCodecParameters codec = out.add_erasure_codec();
    codec.set_original_packet_count(kcp.erasure_codec.original_packet_count);
    codec.set_recovery_packet_count(kcp.erasure_codec.recovery_packet_count);
    codec.set_window_size(kcp.erasure_codec.window_size);
  }
  runtime::HeartbeatParameters heartbeat = out.add_heartbeat();
  heartbeat.set_interval_ms(kcp.heartbeat.interval_millis);
  heartbeat.set_timeout_ms(kcp.heartbeat.timeout_millis);
  // Only the explicit insecure value maps to INSECURE; an unknown security type therefore asks for
  // DTLS.
  out.set_security_layer(kcp.security_type == worker::c::WORKER_NETWORK_SECURITY_TYPE_INSECURE
                             ? runtime::INSECURE
                             : runtime::DTLS);
}

}  // namespace

void ConvertProtocolCapabilities(const worker::c::Worker_ConnectionParameters& parameters,
                                 runtime::ProtocolCapabilities capabilities) {
  const worker::c::Worker_NetworkParameters& network = parameters.network;
  if (IsModularStack(network.connection_type)) {
    // Adding the record is enough to mark V2 as present. The return keeps V1 out of the same
    // message.
    capabilities.add_capabilities_v2();
    return;
  }
  runtime::ProtocolCapabilitiesV1 v1 = capabilities.add_capabilities_v1();
  runtime::LinkSettings link = v1.add_link_settings();
  switch (network.connection_type) {
    case worker::c::WORKER_NETWORK_CONNECTION_TYPE_TCP:
      link.add_tcp_settings().set_multiplex_level(network.tcp.multiplex_level);
      break;
    case worker::c::WORKER_NETWORK_CONNECTION_TYPE_RAKNET: {
      runtime::RakNetLinkSettings raknet = link.add_raknet_settings();
      raknet.set_heartbeat_timeout_ms(network.raknet.heartbeat_timeout_millis);
      // Taken from the timeout of the whole connection, not from the RakNet parameters like the
      // heartbeat above.
      raknet.set_initial_connection_timeout_ms(network.connection_timeout_millis);
      break;
    }
    case worker::c::WORKER_NETWORK_CONNECTION_TYPE_KCP:
      FillKcpSettings(network.kcp, link.add_kcp_settings());
      break;
    default:
      break;  // link_settings stays present and empty
  }
  v1.set_supports_bridge_sessions(true);
  for (shunt::ComponentDiffFormat format : shunt::kSupportedComponentDiffFormats) {
    v1.add_component_diff_formats(shunt::ComponentDiffFormatToProto(format));
  }
}

Result<qsl::vector<std::uint8_t>> SerializeProtocolCapabilities(
    const worker::c::Worker_ConnectionParameters& parameters) {
  pbio::lib::PbioRoot<runtime::ProtocolCapabilities> capabilities;
  ConvertProtocolCapabilities(parameters, *capabilities);
  return capabilities->SerializeBuilt();
}

// `details` stays untouched until the version is chosen and the settings are free of faults. A
// failed port or host check leaves it filled, so callers must go by the result.
Result<> ParseProtocolSettings(const worker::c::Worker_ConnectionParameters& parameters,
                               pbio::lib::ByteSpan settings_bytes,
                               runtime::BridgeConnectionDetails details) {
  pbio::lib::PbioRoot<runtime::ProtocolSettings> settings;
  if (auto merged = settings->MergeFrom(settings_bytes); !merged.ok()) {
    return merged.forward_error("protocol settings could not be parsed");
  }
  const bool modular = IsModularStack(parameters.network.connection_type);
  // Refers to memory of the `settings` root, hence the re-encoding below before that root goes
  // away.
  std::optional<runtime::BridgeConnectionDetails> chosen;
  bool has_details = false;
  // V1 is looked at first, so a reply with both versions passes on the legacy stack and fails on
  // the modular one, even though V2 is there.
  if (settings->has_protocol_settings_v1()) {
    if (modular) {
      return MakeError(
          "Expected ProtocolSettingsV2 in Receptionist response when the legacy network stack "
          "is disabled.");
    }
    const auto v1 = settings->protocol_settings_v1();
    has_details = v1->has_bridge_details();
    if (has_details) chosen = v1->bridge_details();
  } else if (settings->has_protocol_settings_v2()) {
    if (!modular) {
      return MakeError("Expected ProtocolSettingsV1 in Receptionist response for the legacy "
                       "network stack.");
    }
    const auto v2 = settings->protocol_settings_v2();
    has_details = v2->has_bridge_details();
    if (has_details) chosen = v2->bridge_details();
  } else {
    return MakeError("Receptionist response with no ProtocolSettingsV1 or ProtocolSettingsV2");
  }
  // The nested settings are parsed by the reads above: a record that did
  // not parse would hand on the fields before its fault.
  if (auto fault = settings->GetError()) {
    return MakeError("protocol settings could not be parsed: " + qsl::string(*fault));
  }
  // Asked only after GetError, so a damaged record is reported as a parse fault and not as missing
  // details.
  if (!has_details || !chosen) {
    return MakeError("Receptionist response with no BridgeConnectionDetails");
  }
  // Every occurrence of the field merged into one message, re-encoded and
  // copied into the caller's root: neither the settings root nor the input
  // outlives this call.
  auto encoded = chosen->Serialize();
  if (!encoded.ok()) return encoded.forward_error("bridge details could not be parsed");
  // MergeFrom adds to what is there; without the Clear, fields from an earlier use of `details`
  // would survive.
  details.Clear();
  const pbio::lib::ByteSpan copy = details.Copy(pbio::lib::ByteSpan(*encoded));
  if (copy.size() != encoded->size()) {
    return MakeError("bridge details could not be parsed: out of memory");
  }
  // Merges from the copy in the caller's root, since `encoded` is destroyed on return.
  if (auto merged = details.MergeFrom(copy); !merged.ok()) {
    return merged.forward_error("bridge details could not be parsed");
  }
  const auto check_port = [](std::int32_t port, const char* which) -> Result<> {
    // The cast lets one comparison cover both ends: -1 becomes 4294967295 and is refused like
    // 65536, while 0 and 65535 pass. The message prints the signed value.
    if (static_cast<std::uint32_t>(port) > 65535u) {
      return MakeError(qsl::isprintf("Receptionist response with invalid %s port (%d)", which,
                                     port));
    }
    return {};
  };
  // The first fault wins: internal port, external port, external host, internal host. With
  // internal port 65536 and external port -1 the error names the internal port.
  if (auto r = check_port(details.internal_port(), "internal"); !r.ok()) return r;
  if (auto r = check_port(details.external_port(), "external"); !r.ok()) return r;
  if (details.external_host().empty()) {
    return MakeError("Receptionist response with empty external host");
  }
  if (details.internal_host().empty()) {
    return MakeError("Receptionist response with empty internal host");
  }
  return {};
}

}  // namespace quendalith
