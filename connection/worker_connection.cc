#include "connection/worker_connection.h"

#include <new>
#include <utility>

#include "connection/c_boundary.h"
#include "connection/callback_refusal.h"
#include "connection/connection_metrics.h"
#include "connection/connection_parameters.h"
#include "connection/logsink_parameters.h"
#include "connection/parameter_checks.h"
#include "connection/ssl_warning_forwarding.h"
#include "foundations/isprintf.h"
#include "foundations/qsl_memory.h"
#include "pipeline/clock.h"
#include "shunt/runtime/datagram_layer.h"

namespace worker::c {
namespace {

using quendalith::logging::Category;
using quendalith::logging::Level;
namespace qsl = quendalith::qsl;

std::shared_ptr<quendalith::logging::Logger> BuildLogger(
    const Worker_ConnectionParameters& parameters, std::optional<qsl::string>& error) {
  auto logger = quendalith::CreateLoggerFromParameters(parameters.logsinks, parameters.logsink_count);
  if (logger.ok()) return std::move(logger).value();
  error = logger.error().message;
  return std::make_shared<quendalith::logging::Logger>(quendalith::logging::LogsinkConfigs{});
}

quendalith::message_pipeline::PipelineParameters PipelineParametersOf(
    const Worker_ConnectionParameters& parameters) {
  quendalith::message_pipeline::PipelineParameters out;
  out.enable_dynamic_components = parameters.enable_dynamic_components != 0;
  out.op_limit = parameters.receive_queue_capacity;
  out.receive_threads_affinity_mask = parameters.thread_affinity.receive_threads_affinity_mask;
  return out;
}

std::uint32_t MultiplexLevelOf(const Worker_NetworkParameters& network) {
  switch (network.connection_type) {
    case WORKER_NETWORK_CONNECTION_TYPE_TCP: return network.tcp.multiplex_level;
    case WORKER_NETWORK_CONNECTION_TYPE_RAKNET: return 31;
    case WORKER_NETWORK_CONNECTION_TYPE_KCP: return network.kcp.multiplex_level;
    case WORKER_NETWORK_CONNECTION_TYPE_MODULAR_KCP: return network.modular_kcp.multiplex_level;
    case WORKER_NETWORK_CONNECTION_TYPE_MODULAR_TCP: return network.modular_tcp.multiplex_level;
    default: return 0;
  }
}

const char* SecurityTypeNameOf(const Worker_NetworkParameters& network) {
  std::uint8_t type;
  switch (network.connection_type) {
    case WORKER_NETWORK_CONNECTION_TYPE_KCP: type = network.kcp.security_type; break;
    case WORKER_NETWORK_CONNECTION_TYPE_MODULAR_KCP: type = network.modular_kcp.security_type; break;
    case WORKER_NETWORK_CONNECTION_TYPE_MODULAR_TCP: type = network.modular_tcp.security_type; break;
    default: return "Insecure";
  }
  return type == 0 ? "Insecure" : type == 1 ? "(D)TLS" : "UNKNOWN";
}

// Latched when there is no memory for a status of its own; never freed.
const Worker_Connection::LatchedStatus& OutOfMemoryStatus() {
  static const Worker_Connection::LatchedStatus status{
      WORKER_CONNECTION_STATUS_CODE_INTERNAL_ERROR, quendalith::qsl::string(),
      quendalith::kOutOfMemoryDetail};
  return status;
}

}  // namespace

Worker_Connection::Worker_Connection(const Worker_ConnectionParameters& user_parameters)
    : parameters(quendalith::SanitizeConnectionParameters(user_parameters)),
      protocol_log_prefix(parameters.protocol_logging.log_prefix),
      logger(BuildLogger(parameters, logsink_error)),
      api_logger(logger, parameters.log_message_queue_capacity),
      last_metrics_report_ms(quendalith::clock::Now()),
      network_layer(metrics, parameters.send_queue_capacity, parameters.receive_queue_capacity),
      command_handler(api_logger, logger, metrics, network_layer, global_data,
                      parameters.network.default_command_timeout_millis),
      message_pipeline(api_logger, logger, network_layer, metrics, global_data, command_handler,
                       PipelineParametersOf(parameters)) {
  network_layer.ReportRefusedPayloadsTo(api_logger, global_data);
  network_layer.SetOwnScopes(quendalith::ConnectionScopes(*this));
  // Its own threads may wait for a turn at its sinks; another connection's
  // (which a sink of this one may be joining) must not.
  logger->SetOwnScopes(quendalith::ConnectionScopes(*this));
  // Nothing of the caller's record is read after construction but the
  // vtables, which start-up copies: keep no pointer into it.
  parameters.protocol_logging.log_prefix = protocol_log_prefix.c_str();
  parameters.logsinks = nullptr;
  parameters.logsink_count = 0;
  parameters.worker_type = "";
  if (parameters.enable_protocol_logging_at_startup != 0) AddProtocolLogSink(logger);
  if (parameters.enable_protocol_logging_at_startup == 0 &&
      parameters.enable_logging_at_startup == 0) {
    logger->Disable();
  }
  quendalith::AttachSslWarningLogger(logger);
  LogCreated();
  metrics.EnableFor<Worker_Connection>();
  if (!logsink_error) logsink_error = quendalith::CheckConnectionParameters(user_parameters);
  if (logsink_error) {
    // Refused before anything connected: the reason alone, as the other
    // start-up failures are latched.
    LatchStatus(WORKER_CONNECTION_STATUS_CODE_INVALID_ARGUMENT, *logsink_error);
    // No writer will ever drain the send queue: shut it so that sends and
    // flushes return instead of waiting for room.
    network_layer.Shutdown();
  }
}

Worker_Connection::~Worker_Connection() {
  logger->LogComputed(Category::kApi, Level::kInfo,
                      [] { return qsl::string("<Connection> destroyed"); });
  network_layer.StopAndJoin();
  // Every thread that may run a user's callback ends here, while all it may
  // ask (status, identity, flags) is still there: the pipeline's, then the
  // stack's, which still log while the stack closes.
  message_pipeline.Stop();
  network_layer.ReleaseStack();
  // How the connection ended, latched now: the callbacks run from here on
  // read it alone and never the network layer, which goes before them.
  (void)GetConnectionStatusCode();
  // Messages still queued free user objects through the shared state's
  // vtables: they go now, before the shared state.
  network_layer.DropQueuedMessages();
  quendalith::DetachSslWarningLogger(logger.get());
  for (auto it = pinned_storage.rbegin(); it != pinned_storage.rend(); ++it) it->second(it->first);
  pinned_storage.clear();
}

Worker_Connection::LatchSlot::~LatchSlot() {
  const LatchedStatus* latched = status.load(std::memory_order_acquire);
  if (latched != nullptr && latched != &OutOfMemoryStatus()) {
    qsl::unique_ptr<LatchedStatus> discard(const_cast<LatchedStatus*>(latched));
  }
}

void Worker_Connection::LogCreated() {
  logger->LogComputed(Category::kApi, Level::kInfo, [&] {
    const auto& network = parameters.network;
    return qsl::isprintf(
        "<Connection> created with use_external_ip: %s, connection_type: %s, multiplex_level: %u, "
        "security_type: %s, send_queue_capacity: %u, receive_queue_capacity: %u",
        network.use_external_ip != 0 ? "true" : "false",
        quendalith::ConnectionTypeName(network.connection_type), MultiplexLevelOf(network),
        SecurityTypeNameOf(network), parameters.send_queue_capacity,
        parameters.receive_queue_capacity);
  });
}

std::uint8_t Worker_Connection::GetConnectionStatusCode() const noexcept {
  if (const LatchedStatus* latched = latched_status()) return latched->code;
  try {
    const auto status = network_layer.CheckConnectionStatus();
    if (status.ok()) return WORKER_CONNECTION_STATUS_CODE_SUCCESS;
    if (network_layer.LostErrorText()) {
      LatchStatus(WORKER_CONNECTION_STATUS_CODE_INTERNAL_ERROR, quendalith::kOutOfMemoryDetail);
      return latched_status()->code;
    }
    qsl::string detail("Disconnected: ");
    detail += status.error().message;
    LatchStatus(quendalith::StatusFromErrorCode(status.error().code), detail);
  } catch (const std::bad_alloc&) {
    LatchStatus(WORKER_CONNECTION_STATUS_CODE_INTERNAL_ERROR, quendalith::kOutOfMemoryDetail);
  }
  return latched_status()->code;
}

const char* Worker_Connection::GetConnectionStatusDetailString() const noexcept {
  if (GetConnectionStatusCode() == WORKER_CONNECTION_STATUS_CODE_SUCCESS) return "OK";
  return latched_status()->text();
}

void Worker_Connection::LatchStatus(std::uint8_t code, std::string_view detail) const noexcept {
  if (latched_status() != nullptr) return;
  const LatchedStatus* made = &OutOfMemoryStatus();
  try {
    made = qsl::make_unique<LatchedStatus>(LatchedStatus{code, qsl::string(detail)})
               .release();
  } catch (const std::bad_alloc&) {
  }
  if (made == nullptr) made = &OutOfMemoryStatus();
  const LatchedStatus* expected = nullptr;
  // Another thread (a log sink asking for the status) may latch the same
  // failure at the same time: the first one stays.
  if (!latched_.status.compare_exchange_strong(expected, made, std::memory_order_acq_rel) &&
      made != &OutOfMemoryStatus()) {
    qsl::unique_ptr<LatchedStatus> discard(const_cast<LatchedStatus*>(made));
  }
}

void Worker_Connection::ShutdownWithInvalidArgumentError(std::string_view text) {
  qsl::string detail("Disconnected: ");
  detail += text;
  LatchStatus(WORKER_CONNECTION_STATUS_CODE_INVALID_ARGUMENT, detail);
  network_layer.Shutdown();
}

void Worker_Connection::SetProtocolLoggingEnabled(bool enabled) {
  auto target = network_layer.GetLogger();
  if (!enabled) {
    target->Disable();
    return;
  }
  target->Enable();
  if (!protocol_logging_sink_added) AddProtocolLogSink(target);
}

void Worker_Connection::AddProtocolLogSink(const std::shared_ptr<quendalith::logging::Logger>& target) {
  auto added = quendalith::AddLegacyProtocolLoggingLogsink(target, protocol_log_prefix,
                                                          parameters.protocol_logging);
  if (!added.ok()) {
    api_logger.Log(WORKER_LOG_LEVEL_ERROR,
                   qsl::string("Failed to add the protocol log: ") + added.error().message);
    return;
  }
  protocol_logging_sink_added = true;
}

void SetupConnectionVtable(Worker_Connection& connection,
                           const Worker_ConnectionParameters& parameters) {
  const bool none = (parameters.component_vtable_count == 0 ||
                     parameters.component_vtables == nullptr) &&
                    parameters.default_component_vtable == nullptr;
  if (none) {
    connection.api_logger.Log(WORKER_LOG_LEVEL_WARN,
                              "No components found. It is likely that the required generated code "
                              "has not been properly included.");
    return;
  }
  qsl::unordered_set<std::uint32_t> seen;
  if (parameters.component_vtables != nullptr) {
    for (std::uint32_t i = 0; i < parameters.component_vtable_count; ++i) {
      const Worker_ComponentVtable& vtable = parameters.component_vtables[i];
      if (seen.insert(vtable.component_id).second) {
        connection.global_data.RegisterComponentVtable(vtable);
      }
    }
  }
  if (parameters.default_component_vtable != nullptr && !seen.contains(0)) {
    Worker_ComponentVtable fallback = *parameters.default_component_vtable;
    fallback.component_id = 0;
    connection.global_data.RegisterComponentVtable(fallback);
  }
}

void SetConnectionFailure(Worker_Connection& connection,
                          const quendalith::ErrorT<Worker_ConnectionStatusCode>& error) {
  connection.LatchStatus(static_cast<std::uint8_t>(error.code), error.message);
  // To the log sinks only: the op list's Fatal log op is the poll's, which
  // adds it once with the disconnect op.
  connection.logger->Log(Category::kApi, Level::kError, error.message);
  // A failed start-up never starts the writer: without this shutdown the
  // send queue fills and every later send, flush and metrics report waits
  // for room for good.
  connection.network_layer.Shutdown();
}

}  // namespace worker::c

namespace quendalith {

using worker::c::Worker_ConnectionStatusCode;

Worker_ConnectionStatusCode SetupStatusFromErrorCode(shunt::ErrorCode code) {
  if (code == shunt::ErrorCode::REMOTE_SHUTDOWN) return worker::c::WORKER_CONNECTION_STATUS_CODE_REJECTED;
  return StatusFromErrorCode(code);
}

Worker_ConnectionStatusCode StatusFromErrorCode(shunt::ErrorCode code) {
  switch (code) {
    case shunt::ErrorCode::INVALID_ARGUMENT:
      return worker::c::WORKER_CONNECTION_STATUS_CODE_INVALID_ARGUMENT;
    case shunt::ErrorCode::LOCAL_SHUTDOWN: return worker::c::WORKER_CONNECTION_STATUS_CODE_CANCELLED;
    case shunt::ErrorCode::PAYLOAD: return worker::c::WORKER_CONNECTION_STATUS_CODE_INTERNAL_ERROR;
    case shunt::ErrorCode::REMOTE_SHUTDOWN:
      return worker::c::WORKER_CONNECTION_STATUS_CODE_SERVER_SHUTDOWN;
    case shunt::ErrorCode::RESOLUTION:
    case shunt::ErrorCode::TRANSPORT: return worker::c::WORKER_CONNECTION_STATUS_CODE_NETWORK_ERROR;
    case shunt::ErrorCode::TIMEOUT: return worker::c::WORKER_CONNECTION_STATUS_CODE_TIMEOUT;
  }
  return worker::c::WORKER_CONNECTION_STATUS_CODE_INTERNAL_ERROR;
}

namespace {

message_pipeline::InitialConfiguration ToInitialConfiguration(shunt::WorkerConfiguration in) {
  message_pipeline::InitialConfiguration out;
  out.worker_entity_id = in.worker_entity_id;
  out.worker_id = std::move(in.worker_id);
  out.worker_layers = std::move(in.worker_layers);
  out.worker_flags = std::move(in.worker_flags);
  return out;
}

bool IsKcpType(std::uint8_t type) {
  return type == worker::c::WORKER_NETWORK_CONNECTION_TYPE_KCP ||
         type == worker::c::WORKER_NETWORK_CONNECTION_TYPE_MODULAR_KCP;
}

// A KCP worker whose security type differs from the peer's hears nothing
// it can read until the connection time-out: the bare time-out would not
// say why. Not when the system reported that nothing listens at the port:
// the text says that instead.
constexpr std::string_view kSecurityMismatchHint =
    "; check that the worker's security type (DTLS or insecure) matches the peer's";

bool NeedsSecurityMismatchHint(std::uint8_t type, const ErrorT<shunt::ErrorCode>& error) {
  return error.code == shunt::ErrorCode::TIMEOUT && IsKcpType(type) &&
         std::string_view(error.message).find(shunt::datagram::kPortUnreachableNote) ==
             std::string_view::npos;
}

}  // namespace

void StartConnection(worker::c::Worker_Connection& connection, StackConnector connector,
                     const std::atomic<bool>* cancelled) {
  if (connection.latched_status() != nullptr) return;  // e.g. a log sink that could not be made
  const std::uint8_t type = connection.parameters.network.connection_type;
  if (!IsKnownConnectionType(type)) {
    worker::c::SetConnectionFailure(
        connection,
        MakeError(worker::c::WORKER_CONNECTION_STATUS_CODE_INVALID_ARGUMENT,
                  qsl::isprintf(
                      "Connection failed: connection type %u is not one of the known types "
                      "(0 to 4)",
                      static_cast<unsigned>(type))));
    return;
  }
  auto configuration =
      connection.network_layer.Setup(std::move(connector), connection.logger, cancelled);
  if (!configuration.ok()) {
    qsl::string detail("Connection failed: ");
    detail += configuration.error().message;
    if (NeedsSecurityMismatchHint(type, configuration.error())) detail += kSecurityMismatchHint;
    worker::c::SetConnectionFailure(
        connection, MakeError(SetupStatusFromErrorCode(configuration.error().code), detail));
    return;
  }
  connection.message_pipeline.StartPipelineThreads(
      ToInitialConfiguration(std::move(configuration).value()));
  connection.network_layer.StartNetworkThreads(connection.parameters.thread_affinity);
}

worker::c::Worker_Connection* CreateConnection(
    const worker::c::Worker_ConnectionParameters& parameters, StackConnector connector) {
  auto connection = qsl::make_unique<worker::c::Worker_Connection>(parameters);
  if (connection == nullptr) throw std::bad_alloc();
  worker::c::SetupConnectionVtable(*connection, parameters);
  StartConnection(*connection, std::move(connector));
  return connection.release();
}

void DeleteConnection(worker::c::Worker_Connection* connection) {
  if (connection == nullptr) return;
  // The object's own block is freed after its destructor, so after its
  // pool user ended: counted as a user until then, the last connection's
  // release comes after the block went to this thread's lists, and takes
  // it too.
  const thread_caching_pool::User until_freed;
  qsl::detail::DefaultDelete<worker::c::Worker_Connection>{}(connection);
}

}  // namespace quendalith
