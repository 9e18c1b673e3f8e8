// The parameters of one modular-stack client connection, and their
// conversion from the user's connection parameters.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "foundations/basic_timeout.h"
#include "foundations/qsl_containers.h"
#include "foundations/result.h"
#include "quendalith/c_worker.h"
#include "shunt/negotiation/protocol_settings.h"

namespace quendalith {
namespace shunt {

// 1: encrypted transport (TLS on TCP, DTLS on UDP); 0: insecure.
using SecurityLayer = std::uint8_t;

// A plain value: copy it freely. A record whose requested settings carry the
// TCP group runs over TCP, any other over UDP.
struct ClientConnectionParameters {
  SecurityLayer security_layer = 0;
  std::optional<qsl::string> deployment_certificate;
  qsl::string session_token;
  ProtocolSettings requested_settings;
  // Resend period of the negotiation request on an unreliable transport.
  std::uint64_t negotiation_resend_interval_ms = 500;
  // Bound on transport set-up plus negotiation.
  std::uint64_t connection_timeout_ms = 30000;
};

}  // namespace shunt

// What the converters read of the bridge details a login returns: the
// session token (absent when the details carry no session) and the
// deployment certificate. Views: the details must outlive the call.
struct BridgeSessionDetails {
  std::optional<std::string_view> session_token;
  std::string_view deployment_certificate;
};

inline constexpr const char* kMissingSessionTokenMessage =
    "The new network stack requires a session token.";

// Builds the modular-stack parameters for connection types 3 and 4 (other
// types fill neither the security layer nor the settings). Fails with status
// 2 when the details carry no session. The time-out is what is left of
// `deadline`, 0 once it has passed.
[[nodiscard]] Result<shunt::ClientConnectionParameters, worker::c::Worker_ConnectionStatusCode>
ConvertClientParameters(const worker::c::Worker_ConnectionParameters& parameters,
                        const BridgeSessionDetails& details, const Timeout& deadline);

}  // namespace quendalith
