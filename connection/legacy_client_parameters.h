// The parameters of one legacy-stack client connection (connection types
// 0 "Tcp", 1 "RakNet", 2 "Kcp"): the legacy client's own record, filled
// from the user's connection parameters and passed to it unchanged.
#pragma once

#include "connection/client_connection_parameters.h"
#include "quendalith/c_worker.h"
#include "shunt/legacy/legacy_client.h"

namespace quendalith {

// Fills the legacy record for connection types 0 to 2; other types keep the
// in-process transport choice and the starting settings (the connection
// refuses them before it gets here). The session token and the deployment
// certificate are views of `details`' bytes, which must outlive the record's
// use. Never fails: a missing session gives no token, which the legacy stack
// reports.
shunt::LegacyClient::Parameters ConvertLegacyClientParameters(
    const worker::c::Worker_ConnectionParameters& parameters, const BridgeSessionDetails& details);

}  // namespace quendalith
