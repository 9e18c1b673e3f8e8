// The parameters of one legacy-stack client connection (connection types
// 0 "Tcp", 1 "RakNet", 2 "Kcp"), and their conversion from the user's
// connection parameters. The legacy client takes the record unchanged.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "connection/client_connection_parameters.h"
#include "quendalith/c_worker.h"

namespace quendalith {
namespace shunt {

struct LegacyClientParameters {
  enum class Transport : std::uint8_t { kInProcess = 0, kRakNet = 1, kTcp = 2, kKcp = 3 };
  struct InProcess {
    std::uint32_t first = 1;
    std::uint32_t second = 1024;
  };
  struct RakNet {
    std::uint64_t connection_timeout_ms = 60000;
    std::uint32_t polling_sleep_ms = 1;
  };
  struct Tcp {
    std::uint8_t no_delay = 0;
    std::uint8_t multiplex_level = 1;
    std::uint32_t send_buffer_size = 0;
    std::uint32_t receive_buffer_size = 0;
  };
  struct ErasureCodec {
    std::uint8_t original_packet_count = 0;
    std::uint8_t recovery_packet_count = 0;
    std::uint8_t window_size = 0;
  };
  struct Kcp {
    std::uint8_t fast_retransmission = 1;
    std::uint8_t early_retransmission = 1;
    std::uint8_t non_concessional_flow_control = 1;
    std::uint32_t multiplex_level = 32;
    std::uint32_t update_interval_ms = 10;
    std::uint32_t min_rto_ms = 10;
    // The KCP engine's send window, then its receive window (packets).
    std::uint32_t send_window_size = 500;
    std::uint32_t receive_window_size = 1000;
    std::optional<ErasureCodec> erasure_codec;
    std::uint64_t heartbeat_interval_ms = 3000;
    std::uint64_t heartbeat_timeout_ms = 60000;
    std::uint8_t security_type = 1;
  };
  struct ProtocolLog {
    std::string_view prefix;  // empty: no protocol log
    std::uint32_t max_files = 1;
    std::uint64_t max_file_size = std::numeric_limits<std::uint64_t>::max();
  };

  Transport transport = Transport::kInProcess;
  std::uint64_t connection_timeout_ms = 5000;
  // Views of the login's bytes: they must outlive the set-up call.
  std::string_view session_token;
  std::string_view deployment_certificate;
  InProcess in_process;
  RakNet raknet;
  Tcp tcp;
  Kcp kcp;
  std::uint64_t receive_threads_affinity_mask = 0;
  std::uint64_t send_threads_affinity_mask = 0;
  std::uint64_t temporary_threads_affinity_mask = 0;
  std::uint8_t use_external_host = 0;
  ProtocolLog protocol_log;
};

}  // namespace shunt

// Fills the legacy record for connection types 0 to 2; other types keep the
// in-process transport choice and the starting settings (the connection
// refuses them before it gets here). Never fails: a missing session gives an
// empty token, which the legacy stack reports.
shunt::LegacyClientParameters ConvertLegacyClientParameters(
    const worker::c::Worker_ConnectionParameters& parameters, const BridgeSessionDetails& details);

}  // namespace quendalith
