// Between a worker's connection parameters and the platform's login
// services: the protocol capabilities sent with every login request, and
// the check of the protocol settings a login returns, which yields the
// bridge connection details the connection is then opened with.
#ifndef QUENDALITH_LOGIN_PROTOCOL_CAPABILITIES_H_
#define QUENDALITH_LOGIN_PROTOCOL_CAPABILITIES_H_

#include "foundations/result.h"
#include "login/gen/receptionist.pbio.h"
#include "quendalith/c_worker.h"
#include "schema_object/pbio_proto_base.h"

namespace quendalith {

// Fills an empty ProtocolCapabilities: an empty capabilities_v2 for the
// modular stack (connection types 3 and 4); otherwise capabilities_v1 with
// the link settings of the legacy transport, bridge sessions supported and
// the library's component diff formats in their order. Cannot fail.
void ConvertProtocolCapabilities(
    const worker::c::Worker_ConnectionParameters& parameters,
    pbio_temporary::quendalith::platform::runtime::ProtocolCapabilities capabilities);

// Serialised capabilities of the parameters (a few dozen bytes).
[[nodiscard]] Result<qsl::vector<std::uint8_t>> SerializeProtocolCapabilities(
    const worker::c::Worker_ConnectionParameters& parameters);

// Parses an encoded ProtocolSettings, picks V1 (legacy stack) or V2
// (modular stack) by the connection type, and merges its bridge details
// into `details` (whose root the caller owns; the bytes are copied into
// it), then checks ports and hosts. Errors are texts without a code; after a
// failure in the bridge details themselves `details` may hold part of them.
[[nodiscard]] Result<> ParseProtocolSettings(
    const worker::c::Worker_ConnectionParameters& parameters, pbio::lib::ByteSpan settings,
    pbio_temporary::quendalith::platform::runtime::BridgeConnectionDetails details);

}  // namespace quendalith

#endif  // QUENDALITH_LOGIN_PROTOCOL_CAPABILITIES_H_
