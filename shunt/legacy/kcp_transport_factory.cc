/*
 * Translates the client's common parameters into one KcpParameters value and wraps it in a
 * factory. The translation runs once, while the factory is being made, so the byte views in the
 * parameters are read then and not when a transport is built. Every call of the factory makes a
 * new transport from that one captured copy.
 */
#include "shunt/legacy/kcp_transport_factory.h"

#include "shunt/legacy/kcp.h"

namespace quendalith::shunt {

transport::KcpParameters MakeKcpParameters(const LegacyCommonParameters& parameters) {
  const LegacyKcpSettings& kcp = parameters.kcp;
  transport::KcpParameters result;
  // Copies only the KcpSettings base. The heartbeat and security fields that LegacyKcpSettings
  // adds are not carried over by this and are converted below.
  static_cast<transport::KcpSettings&>(result) = kcp;
  result.udp_send_buffer_size = 0;
  result.udp_receive_buffer_size = 0;
  result.heartbeat = transport::KcpHeartbeat{kcp.heartbeat_interval_ms, kcp.heartbeat_timeout_ms};
  result.shutdown_timeout_ms = 30000;
  // The coding window is the transport's, whatever the settings ask.
  if (result.erasure_codec) result.erasure_codec->window_size = 16;
  result.insecure = kcp.security_type == 0 ? 1 : 0;
  // The pointer decides here, not the length: a non-null view of zero length still sets an empty
  // trusted certificate, while the server fields below are skipped when empty.
  if (parameters.deployment_certificate.data() != nullptr) {
    result.trusted_certificate.emplace(
        reinterpret_cast<const char*>(parameters.deployment_certificate.data()),
        parameters.deployment_certificate.size());
  }
  const auto text = [](std::span<const std::uint8_t> bytes) {
    return qsl::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  };
  if (!parameters.server_certificate.empty()) {
    result.server_certificate.emplace(text(parameters.server_certificate));
  }
  if (!parameters.server_private_key.empty()) {
    result.server_private_key.emplace(text(parameters.server_private_key));
  }
  return result;
}

qsl::function<qsl::unique_ptr<transport::Transport>()> MakeKcpTransportFactory(
    const LegacyCommonParameters& parameters, const logging::Logger& logger,
    InternalMetrics& metrics) {
  return [settings = MakeKcpParameters(parameters), affinity = parameters.thread_affinity, &logger,
          &metrics]() -> qsl::unique_ptr<transport::Transport> {
    return qsl::make_unique<transport::Kcp>(settings, affinity, logger, metrics);
  };
}

}  // namespace quendalith::shunt
