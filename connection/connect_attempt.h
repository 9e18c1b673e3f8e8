// A connect attempt: the start-up sequence each connect call runs on a
// detached thread of its own. It builds the connection from the future's
// pinned parameters, registers the vtables, obtains the connection details,
// sets the network up and starts the threads, then hands the connection to
// the future. Whatever fails is latched in the connection, which is handed
// over all the same.
#ifndef QUENDALITH_CONNECTION_CONNECT_ATTEMPT_H_
#define QUENDALITH_CONNECTION_CONNECT_ATTEMPT_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "connection/client_connection_parameters.h"
#include "connection/connection_future.h"
#include "connection/network_stack.h"
#include "foundations/basic_timeout.h"
#include "foundations/function.h"
#include "foundations/logger.h"
#include "foundations/qsl_containers.h"
#include "quendalith/c_worker.h"

namespace quendalith {

// Where and how to reach the runtime's bridge: what a login returns, or
// what the direct call makes up.
struct ConnectionDetails {
  qsl::string internal_host;
  qsl::string external_host;
  std::uint32_t internal_port = 0;
  std::optional<std::uint32_t> external_port;
  // Absent when the details carry no session.
  std::optional<qsl::string> session_token;
  qsl::string deployment_certificate;
};

// Builds the connector of a modular-stack attempt (connection types 3 and
// 4). Tests give one over an in-memory stack. `protocol_log` says where the
// connection records its binary protocol log (off with an empty prefix).
using ModularConnectorFactory = qsl::unique_function<StackConnector(
    std::string_view host, std::uint16_t port, const shunt::ClientConnectionParameters& parameters,
    std::shared_ptr<logging::Logger> logger, const shunt::BinaryLoggerParameters& protocol_log)>;

// The binary protocol log of a connection: with protocol logging at
// start-up and a prefix, files named the prefix, "binary-", the index and
// ".log" (the text log takes the prefix itself), with the text log's file
// limits; otherwise off.
shunt::BinaryLoggerParameters BinaryProtocolLogParameters(
    const worker::c::Worker_Connection& connection);

// The connector of the library's own modular stack.
ModularConnectorFactory DefaultModularConnectorFactory();

// Sets the network layer of `connection` up from the details and starts
// its threads; a failure is latched in the connection. Once `cancelled`
// (may be null) is set the attempt gives up with status 6.
void SetupNetworkLayer(worker::c::Worker_Connection& connection, const ConnectionDetails& details,
                       const Timeout& deadline, ModularConnectorFactory& factory,
                       const std::atomic<bool>* cancelled = nullptr);

// Starts the direct attempt (no login) on a detached thread and returns its
// future (library allocator). Null when the arguments are unusable or
// memory runs out.
worker::c::Worker_ConnectionFuture* ConnectDirectAsync(
    std::string_view host, std::uint32_t port, std::string_view session_token,
    std::string_view deployment_certificate, const worker::c::Worker_ConnectionParameters& parameters,
    ModularConnectorFactory factory);

// Get with an optional time-out in milliseconds.
worker::c::Worker_Connection* GetConnection(worker::c::Worker_ConnectionFuture& future,
                                            const std::uint32_t* timeout_millis);
// Destroys the future and a connection it never handed out. An attempt
// still under way is asked to give up first, so this returns promptly.
void DestroyConnectionFuture(worker::c::Worker_ConnectionFuture* future);

}  // namespace quendalith

#endif  // QUENDALITH_CONNECTION_CONNECT_ATTEMPT_H_
