// The parameters of one modular-stack client connection: what the connection
// manager needs to set up the transport and negotiate. A plain value: copy it
// freely. The conversion from the user's connection parameters lives with the
// connection API (connection/client_connection_parameters.h).
#ifndef QUENDALITH_SHUNT_RUNTIME_CLIENT_CONNECTION_PARAMETERS_H_
#define QUENDALITH_SHUNT_RUNTIME_CLIENT_CONNECTION_PARAMETERS_H_

#include <atomic>
#include <cstdint>
#include <optional>

#include "foundations/qsl_containers.h"
#include "foundations/security_layer.h"
#include "shunt/negotiation/binary_logger.h"  // BinaryLoggerParameters
#include "shunt/negotiation/protocol_settings.h"

namespace quendalith::shunt {

// A record whose requested settings carry the TCP group runs over TCP, any
// other over UDP.
struct ClientConnectionParameters {
  SecurityLayer security_layer = 0;
  std::optional<qsl::string> deployment_certificate;
  qsl::string session_token;
  ProtocolSettings requested_settings;
  // Resend period of the negotiation request on an unreliable transport.
  std::uint64_t negotiation_resend_interval_ms = 500;
  // Bound on transport set-up plus negotiation.
  std::uint64_t connection_timeout_ms = 30000;
  // May be null; kept by the caller for the connect's duration. Once true,
  // a name look-up of the host under way is abandoned (the connect fails
  // with RESOLUTION "... resolve cancelled").
  const std::atomic<bool>* connect_cancelled = nullptr;
};

}  // namespace quendalith::shunt

#endif  // QUENDALITH_SHUNT_RUNTIME_CLIENT_CONNECTION_PARAMETERS_H_
