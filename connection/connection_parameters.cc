/*
 * Supplies the values of connection parameters that a user leaves out. DefaultConnectionParameters
 * builds a complete record to start from, while the two Sanitize functions repair a record the
 * user filled in, replacing zeros and null prefixes in selected fields. The last two functions
 * check a connection type and turn it into text.
 */
#include "connection/connection_parameters.h"

#include <initializer_list>

namespace quendalith {
namespace {

using namespace worker::c;

// The default record points at these two objects, which have static storage, so its pointers stay
// valid after the function that built it returns.
constexpr Worker_HeartbeatParameters kDefaultHeartbeat = {10000, 60000};
constexpr Worker_FlowControlParameters kDefaultFlowControl = {262144, 262144};

// T is deduced from both arguments, so they must have exactly the same type; that is why the calls
// below write std::uint32_t{60000} and not a bare number.
template <typename T>
void FillIfZero(T& field, T fallback) {
  if (field == 0) field = fallback;
}

}  // namespace

Worker_ConnectionParameters DefaultConnectionParameters() {
  // Zero-filled first: every field not named below defaults to 0 or null.
  Worker_ConnectionParameters p{};
  p.worker_type = "";

  Worker_NetworkParameters& n = p.network;
  n.connection_type = WORKER_NETWORK_CONNECTION_TYPE_MODULAR_TCP;
  n.raknet.heartbeat_timeout_millis = 60000;
  n.tcp.multiplex_level = 32;
  n.tcp.send_buffer_size = 65536;
  n.tcp.receive_buffer_size = 65536;

  Worker_KcpNetworkParameters& kcp = n.kcp;
  kcp.fast_retransmission = 1;
  kcp.early_retransmission = 1;
  kcp.non_concessional_flow_control = 1;
  kcp.multiplex_level = 1;
  kcp.update_interval_millis = 10;
  kcp.min_rto_millis = 10;
  kcp.send_window_size = 500;
  kcp.recv_window_size = 1000;
  kcp.erasure_codec = {10, 2, 16};
  kcp.heartbeat = kDefaultHeartbeat;
  kcp.security_type = WORKER_NETWORK_SECURITY_TYPE_TLS;

  Worker_ModularKcpNetworkParameters& mkcp = n.modular_kcp;
  mkcp.security_type = WORKER_NETWORK_SECURITY_TYPE_TLS;
  mkcp.multiplex_level = 1;
  // Both directions start from the same transport settings, so a change in this loop affects
  // downstream and upstream alike.
  for (Worker_KcpTransportParameters* t : {&mkcp.downstream_kcp, &mkcp.upstream_kcp}) {
    t->update_interval_millis = 1;
    t->fast_retransmission = 1;
    t->early_retransmission = 1;
    t->non_concessional_flow_control = 1;
    t->min_rto_millis = 10;
  }
  // Both directions, and the TCP record below, share one const object. To alter a single
  // heartbeat, point that field at another record.
  mkcp.downstream_heartbeat = &kDefaultHeartbeat;
  mkcp.upstream_heartbeat = &kDefaultHeartbeat;
  mkcp.flow_control = &kDefaultFlowControl;

  Worker_ModularTcpNetworkParameters& mtcp = n.modular_tcp;
  mtcp.security_type = WORKER_NETWORK_SECURITY_TYPE_TLS;
  mtcp.multiplex_level = 1;
  mtcp.downstream_flush_delay_millis = 1;
  mtcp.upstream_flush_delay_millis = 1;
  mtcp.downstream_heartbeat = &kDefaultHeartbeat;
  mtcp.upstream_heartbeat = &kDefaultHeartbeat;
  mtcp.flow_control = &kDefaultFlowControl;

  n.connection_timeout_millis = 60000;
  n.default_command_timeout_millis = 5000;

  p.send_queue_capacity = kDefaultQueueCapacity;
  p.receive_queue_capacity = kDefaultQueueCapacity;
  p.log_message_queue_capacity = kDefaultLogMessageQueueCapacity;
  p.built_in_metrics_report_period_millis = 5000;
  p.protocol_logging = {kDefaultProtocolLogPrefix, kDefaultMaxLogFiles,
                        kDefaultMaxLogFileSizeBytes};
  return p;
}

// Works on its own copy and returns it, leaving the caller's record unchanged. A send queue
// capacity of 0 becomes the default while 1 stays 1, so zero cannot be requested for these fields.
// Fields not listed, such as the modular ones and the timeouts, keep their zeros.
Worker_ConnectionParameters SanitizeConnectionParameters(Worker_ConnectionParameters p) {
  FillIfZero(p.send_queue_capacity, kDefaultQueueCapacity);
  FillIfZero(p.receive_queue_capacity, kDefaultQueueCapacity);
  FillIfZero(p.log_message_queue_capacity, kDefaultLogMessageQueueCapacity);
  FillIfZero(p.network.raknet.heartbeat_timeout_millis, std::uint32_t{60000});
  FillIfZero(p.network.tcp.multiplex_level, std::uint8_t{32});
  FillIfZero(p.network.tcp.send_buffer_size, std::uint32_t{65536});
  FillIfZero(p.network.tcp.receive_buffer_size, std::uint32_t{65536});
  Worker_ProtocolLoggingParameters& log = p.protocol_logging;
  if (log.log_prefix == nullptr) log.log_prefix = kDefaultProtocolLogPrefix;
  FillIfZero(log.max_log_files, kDefaultMaxLogFiles);
  FillIfZero(log.max_log_file_size_bytes, kDefaultMaxLogFileSizeBytes);
  return p;
}

// Unlike the function above, this changes the caller's record in place.
void SanitizeRotatingLogFileParameters(Worker_RotatingLogFileParameters& p) {
  if (p.log_prefix == nullptr) p.log_prefix = kDefaultProtocolLogPrefix;
  FillIfZero(p.max_log_files, kDefaultMaxLogFiles);
  FillIfZero(p.max_log_file_size_bytes, kDefaultMaxLogFileSizeBytes);
}

bool IsKnownConnectionType(std::uint8_t connection_type) {
  // Relies on the modular TCP type having the highest value and on no gaps below it.
  return connection_type <= WORKER_NETWORK_CONNECTION_TYPE_MODULAR_TCP;
}

const char* ConnectionTypeName(std::uint8_t connection_type) {
  // Indexed by the type's value, so the order must follow the enum. Valid indexes run from 0 to 4;
  // a new type needs a name here as well as a new upper bound in the check.
  static constexpr const char* kNames[] = {"Tcp", "RakNet", "Kcp", "ModularKcp", "ModularTcp"};
  return IsKnownConnectionType(connection_type) ? kNames[connection_type] : "UNKNOWN";
}

}  // namespace quendalith
