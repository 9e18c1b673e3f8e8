// The conversion of the user's connection parameters into the parameters of
// one modular-stack client connection (shunt/runtime).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "foundations/basic_timeout.h"
#include "foundations/qsl_containers.h"
#include "foundations/result.h"
#include "quendalith/c_worker.h"
#include "shunt/runtime/client_connection_parameters.h"

namespace quendalith {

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
