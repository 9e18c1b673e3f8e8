// Connect attempts that log in first: at a deployment's receptionist, or
// through a locator (locator.h). Each runs the start-up sequence of
// connect_attempt.h on a detached thread of its own, with a login step in
// place of made-up details: the step fills the bridge connection details
// within the attempt's deadline, or returns the failure that the connection
// then carries.
#ifndef QUENDALITH_CONNECTION_LOGIN_ATTEMPT_H_
#define QUENDALITH_CONNECTION_LOGIN_ATTEMPT_H_

#include <cstdint>
#include <string_view>

#include "connection/connect_attempt.h"
#include "foundations/function.h"
#include "login/gen/receptionist.pbio.h"
#include "login/status_translation.h"

namespace quendalith {

using BridgeDetails = pbio_temporary::quendalith::platform::runtime::BridgeConnectionDetails;

// Runs on the connect thread with the connection built and its vtables
// registered; `details` lives on a root of the attempt.
using LoginStep = qsl::unique_function<LoginResult<>(
    worker::c::Worker_Connection& connection, worker::c::Worker_ConnectionFuture& future,
    const Timeout& deadline, BridgeDetails details)>;

// Copies the bridge details into the form the network set-up takes.
ConnectionDetails ToConnectionDetails(const BridgeDetails& details);

// Starts an attempt on a new future whose parameters are pinned already.
// Null when no thread can be started or memory runs out.
worker::c::Worker_ConnectionFuture* StartLoginAttempt(
    qsl::unique_ptr<worker::c::Worker_ConnectionFuture> future, LoginStep step,
    ModularConnectorFactory factory);

// Worker_ConnectAsync: logs in at host:port as `worker_id`.
worker::c::Worker_ConnectionFuture* ConnectViaReceptionistAsync(
    std::string_view host, std::uint16_t port, std::string_view worker_id,
    const worker::c::Worker_ConnectionParameters& parameters, ModularConnectorFactory factory);

}  // namespace quendalith

#endif  // QUENDALITH_CONNECTION_LOGIN_ATTEMPT_H_
