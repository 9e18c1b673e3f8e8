/*
 * Starts connection attempts on a thread of their own and hands the result over through a future.
 * ConnectDirectAsync copies its arguments and starts the thread, which builds the connection, lets
 * SetupNetworkLayer pick the modular or legacy stack, and fulfils the future that GetConnection
 * waits on. Bad arguments and cancellation are recorded on the connection, which is still handed
 * out; null stands for a connection that could not be built. The thread uses the future until it
 * fulfils it, so an attempt must have ended before its future is deleted.
 */
#include "connection/connect_attempt.h"

#include <chrono>
#include <new>
#include <thread>
#include <utility>

#include "connection/connection_parameters.h"
#include "connection/legacy_stack.h"
#include "connection/modular_stack.h"
#include "foundations/isprintf.h"
#include "foundations/openssl_setup.h"
#include "foundations/qsl_memory.h"

namespace quendalith {
namespace {

using worker::c::Worker_Connection;
using worker::c::Worker_ConnectionFuture;
using worker::c::Worker_ConnectionParameters;

bool IsModular(std::uint8_t connection_type) {
  return connection_type == worker::c::WORKER_NETWORK_CONNECTION_TYPE_MODULAR_KCP ||
         connection_type == worker::c::WORKER_NETWORK_CONNECTION_TYPE_MODULAR_TCP;
}

constexpr std::string_view kAttemptCancelled = "Connection failed: connection attempt cancelled";

// Just records the failure on the connection; the caller must return afterwards so that no start
// follows it.
void Fail(Worker_Connection& connection, worker::c::Worker_ConnectionStatusCode code,
          qsl::string text) {
  worker::c::SetConnectionFailure(connection, MakeError(code, std::move(text)));
}

// Everything the attempt's thread needs, moved onto it.
struct DirectAttempt {
  // Not owned: the future stays alive because DestroyConnectionFuture waits for the attempt before
  // deleting it.
  Worker_ConnectionFuture* future;
  ConnectionDetails details;
  ModularConnectorFactory factory;
};

void RunDirectAttempt(DirectAttempt attempt) {
  Worker_ConnectionFuture& future = *attempt.future;
  Worker_Connection* handed = nullptr;
  try {
    const Timeout deadline(future.parameters.network.connection_timeout_millis);
    auto connection = qsl::make_unique<Worker_Connection>(future.parameters);
    if (connection == nullptr) throw std::bad_alloc();
    worker::c::SetupConnectionVtable(*connection, future.parameters);
    SetupNetworkLayer(*connection, attempt.details, deadline, attempt.factory,
                      &future.attempt_cancelled);
    // The connection may outlive the future, so the storage pinned for its parameters moves along
    // with it.
    connection->pinned_storage = std::move(future.pinned_storage);
    // Released as the last step that matters: an exception before this line deletes the half-built
    // connection and leaves `handed` null.
    handed = connection.release();
  } catch (...) {
    // No connection could be built (memory ran out): Get returns null.
    // Nothing may escape: this is the thread's outermost frame.
  }
  // The captures go before the future learns of the end, so nothing of the
  // attempt outlives a Destroy that waited for it.
  attempt.details = ConnectionDetails{};
  attempt.factory = nullptr;
  // Nobody waits for this thread to end: its OpenSSL state goes now, or a
  // process that ends right after the attempt loses it.
  ReleaseThreadSslState();
  // Must be the thread's last use of the future, since a waiting Destroy may delete it as soon as
  // the attempt has ended.
  future.Fulfil(handed);
}

}  // namespace

ModularConnectorFactory DefaultModularConnectorFactory() {
  return [](std::string_view host, std::uint16_t port,
            const shunt::ClientConnectionParameters& parameters,
            std::shared_ptr<logging::Logger> logger,
            const shunt::BinaryLoggerParameters& protocol_log) {
    return ModularStackConnector(qsl::string(host), port, parameters, std::move(logger),
                                 protocol_log);
  };
}

shunt::BinaryLoggerParameters BinaryProtocolLogParameters(const Worker_Connection& connection) {
  const Worker_ConnectionParameters& parameters = connection.parameters;
  shunt::BinaryLoggerParameters protocol_log;
  if (parameters.enable_protocol_logging_at_startup != 0 && !connection.protocol_log_prefix.empty()) {
    // A prefix of "run-" gives "run-binary-", which keeps these files apart from others that use
    // the plain prefix.
    protocol_log.prefix = connection.protocol_log_prefix + "binary-";
    protocol_log.max_files = parameters.protocol_logging.max_log_files;
    protocol_log.max_file_size = parameters.protocol_logging.max_log_file_size_bytes;
  } else {
    // An empty prefix keeps it off.
    protocol_log.max_files = 1;
    protocol_log.max_file_size = UINT64_MAX;
  }
  return protocol_log;
}

// Failures are left on the connection instead of being returned. Cancellation is checked first,
// then host and port, and nothing is started until they pass. `cancelled` may be null, for a
// caller whose attempt cannot be cancelled.
void SetupNetworkLayer(Worker_Connection& connection, const ConnectionDetails& details,
                       const Timeout& deadline, ModularConnectorFactory& factory,
                       const std::atomic<bool>* cancelled) {
  const Worker_ConnectionParameters& parameters = connection.parameters;
  if (cancelled != nullptr && cancelled->load()) {
    Fail(connection, worker::c::WORKER_CONNECTION_STATUS_CODE_CANCELLED,
         qsl::string(kAttemptCancelled));
    return;
  }
  const bool external = parameters.network.use_external_ip != 0;
  const qsl::string& host = external ? details.external_host : details.internal_host;
  const std::uint32_t port = details.external_port.value_or(details.internal_port);
  if (host.empty()) {
    Fail(connection, worker::c::WORKER_CONNECTION_STATUS_CODE_INVALID_ARGUMENT,
         qsl::string("Connection failed: the host to connect to is empty"));
    return;
  }
  if (port == 0) {
    Fail(connection, worker::c::WORKER_CONNECTION_STATUS_CODE_INVALID_ARGUMENT,
         qsl::string("Connection failed: port 0 is not a port to connect to"));
    return;
  }
  // The port arrives in 32 bits, so it is checked before the casts below: 70000 would otherwise be
  // cut to 4464 and the attempt would go to the wrong port.
  if (port > 0xFFFF) {
    Fail(connection, worker::c::WORKER_CONNECTION_STATUS_CODE_INVALID_ARGUMENT,
         qsl::isprintf("Connection failed: port %u is out of range", port));
    return;
  }
  const std::uint8_t type = parameters.network.connection_type;
  BridgeSessionDetails session;
  if (details.session_token) session.session_token = std::string_view(*details.session_token);
  session.deployment_certificate = details.deployment_certificate;
  if (!IsModular(type)) {
    if (IsKnownConnectionType(type)) {
      shunt::LegacyClient::Parameters legacy = ConvertLegacyClientParameters(parameters, session);
      // Protocol logging at start-up also records the bridge session's
      // messages in the binary protocol log, beside the text sink.
      shunt::BinaryLoggerParameters binary = BinaryProtocolLogParameters(connection);
      // Left unset when the log is off, whereas the modular path passes the parameters on with an
      // empty prefix.
      if (!binary.prefix.empty()) legacy.binary_logger = std::move(binary);
      StartConnection(connection,
                      LegacyStackConnector(host, static_cast<std::uint16_t>(port), legacy,
                                           connection.logger, deadline),
                      cancelled);
      return;
    }
    // Unknown types are refused by the start below without connecting.
    StartConnection(connection, nullptr);
    return;
  }
  auto client = ConvertClientParameters(parameters, session, deadline);
  if (!client.ok()) {
    Fail(connection, client.error().code, qsl::string(client.error().message));
    return;
  }
  StartConnection(connection,
                  factory(host, static_cast<std::uint16_t>(port), client.value(), connection.logger,
                          BinaryProtocolLogParameters(connection)),
                  cancelled);
}

Worker_ConnectionFuture* ConnectDirectAsync(std::string_view host, std::uint32_t port,
                                            std::string_view session_token,
                                            std::string_view deployment_certificate,
                                            const Worker_ConnectionParameters& parameters,
                                            ModularConnectorFactory factory) {
  try {
    auto future = qsl::make_unique<Worker_ConnectionFuture>(false, nullptr, nullptr);
    if (future == nullptr) return nullptr;
    future->SetAndPinConnectionParameters(parameters);
    DirectAttempt attempt{future.get(), ConnectionDetails{}, std::move(factory)};
    // The views belong to the caller and may be gone once this function returns, so the thread
    // gets its own copies.
    attempt.details.internal_host.assign(host.data(), host.size());
    // Internal and external details are made equal, so use_external_ip makes no difference to a
    // direct attempt.
    attempt.details.external_host = attempt.details.internal_host;
    attempt.details.internal_port = port;
    attempt.details.external_port = port;
    attempt.details.session_token.emplace(session_token.data(), session_token.size());
    attempt.details.deployment_certificate.assign(deployment_certificate.data(),
                                                  deployment_certificate.size());
    // Starting the thread can throw, so the future is released after it: until then the unique
    // pointer deletes it on failure.
    std::thread(RunDirectAttempt, std::move(attempt)).detach();
    return future.release();
  } catch (...) {
    return nullptr;  // out of memory, or no thread could be started
  }
}

Worker_Connection* GetConnection(Worker_ConnectionFuture& future,
                                 const std::uint32_t* timeout_millis) {
  // Without a time-out the deadline stays empty and the wait has no limit. A time-out of 0 gives a
  // deadline of now, which amounts to asking whether the result is already there.
  Worker_ConnectionFuture::Deadline deadline;
  if (timeout_millis != nullptr) {
    deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(*timeout_millis);
  }
  return future.Get(deadline, false);
}

void DestroyConnectionFuture(Worker_ConnectionFuture* future) {
  if (future == nullptr) return;
  // Once the connection has been handed out it belongs to the caller, so just the future is
  // deleted.
  if (!future->handed_out) {
    // The attempt gives up within a poll interval instead of running on to
    // its connection time-out while the caller waits here.
    future->attempt_cancelled.store(true);
    future->login_cancel.Cancel();
    // Waits without a deadline until the attempt has ended. Nobody else has received the
    // connection, so it is deleted here. Both cancel signals must be given before this wait to
    // shorten it.
    Worker_Connection* connection = future->Get(std::nullopt, true);
    DeleteConnection(connection);
  }
  qsl::detail::DefaultDelete<Worker_ConnectionFuture>{}(future);
}

}  // namespace quendalith
