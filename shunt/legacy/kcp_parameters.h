// Settings of the legacy KCP transport. KcpSettings holds what a worker
// chooses (the legacy client's `kcp` record, filled from the public
// Worker_KcpNetworkParameters) with the one set of defaults; KcpParameters,
// copied into the transport and read by its session, streams and
// connection, adds what the transport factory decides (socket buffers,
// heartbeat, shutdown time-out, security and certificates).
#ifndef QUENDALITH_SHUNT_LEGACY_KCP_PARAMETERS_H_
#define QUENDALITH_SHUNT_LEGACY_KCP_PARAMETERS_H_

#include <cstdint>
#include <optional>

#include "foundations/qsl_containers.h"

namespace quendalith::shunt::transport {

struct KcpHeartbeat {
  std::uint64_t interval_ms = 0;
  std::uint64_t timeout_ms = 0;
};

struct KcpErasureCodec {
  std::uint8_t original_packet_count = 10;
  std::uint8_t recovery_packet_count = 2;
  std::uint8_t window_size = 16;
};

struct KcpSettings {
  std::uint8_t no_delay = 1;
  std::uint8_t fast_resend = 1;  // fast-resend count 2 when set, else 0
  std::uint8_t no_congestion_window = 1;
  std::uint32_t multiplex_level = 32;  // data streams; 0 and 0xFFFFFFFF refused
  std::uint32_t update_interval_ms = 10;
  std::uint32_t min_rto_ms = 10;           // 0: 30 with no_delay, else 100
  std::uint32_t send_window_size = 500;    // in KCP packets
  std::uint32_t recv_window_size = 1000;   // in KCP packets and queued messages
  std::optional<KcpErasureCodec> erasure_codec;
};

struct KcpParameters : KcpSettings {
  std::uint32_t udp_send_buffer_size = 0;     // 0 keeps the system default
  std::uint32_t udp_receive_buffer_size = 0;  // 0 keeps the system default
  std::optional<KcpHeartbeat> heartbeat;
  std::uint64_t shutdown_timeout_ms = 30000;
  std::uint8_t insecure = 0;  // 0: DTLS, 1: insecure session layer
  std::optional<qsl::string> trusted_certificate;
  std::optional<qsl::string> server_certificate;
  std::optional<qsl::string> server_private_key;
};

}  // namespace quendalith::shunt::transport

#endif  // QUENDALITH_SHUNT_LEGACY_KCP_PARAMETERS_H_
