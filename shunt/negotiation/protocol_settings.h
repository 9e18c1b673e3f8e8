// The settings a modular connection negotiates, in memory.
//
// ProtocolSettings holds one protocol group (shove, KCP or TCP) and optional
// groups for flow control, graceful shutdown, heartbeats, erasure coding,
// compression and component delta encoding. Upstream is client to server,
// downstream server to client. Absent means not requested, or not granted;
// each consumer decides what an absent group means for it. A group made
// present without values of its own holds the defaults below.
//
// InternalSettings are the capabilities each end sends beside its settings.
//
// Plain values: copy, compare and pass them between threads freely.
#ifndef QUENDALITH_SHUNT_NEGOTIATION_PROTOCOL_SETTINGS_H_
#define QUENDALITH_SHUNT_NEGOTIATION_PROTOCOL_SETTINGS_H_

#include <cstdint>
#include <optional>

#include "foundations/qsl_containers.h"
#include "protocol/component_diff_format.h"

namespace quendalith::shunt {

struct ProtocolSettings_Shove {
  std::uint32_t multiplex_level = 1;
  bool operator==(const ProtocolSettings_Shove&) const = default;
};

struct KcpParameters {
  bool fast_retransmission = true;
  bool early_retransmission = true;
  bool non_concessional_flow_control = true;
  // One value for both ends on the wire: keep client and server equal.
  std::uint32_t multiplex_level = 32;
  std::uint32_t update_interval_ms = 10;
  std::uint32_t min_rto_ms = 10;
  bool operator==(const KcpParameters&) const = default;
};

struct ProtocolSettings_Kcp {
  // The KCP version an end supports; the KCP protocol interprets it.
  enum class Version : std::uint8_t { V0 = 0, V1 = 1, V2 = 2 };
  KcpParameters client;
  KcpParameters server;
  bool operator==(const ProtocolSettings_Kcp&) const = default;
};

struct ProtocolSettings_Tcp {
  struct Endpoint {
    // One value for both ends on the wire: keep client and server equal.
    std::uint8_t multiplex_level = 1;
    std::uint32_t flush_delay_ms = 5;
    bool operator==(const Endpoint&) const = default;
  };
  Endpoint client;
  Endpoint server;
  bool operator==(const ProtocolSettings_Tcp&) const = default;
};

struct ProtocolSettings_FlowControl {
  std::uint32_t client_receive_window_size_bytes = 262144;
  std::uint32_t server_receive_window_size_bytes = 262144;
  bool operator==(const ProtocolSettings_FlowControl&) const = default;
};

struct ProtocolSettings_General {
  std::uint32_t shutdown_timeout_ms = 30000;
  std::uint32_t shutdown_retry_interval_ms = 1000;
  bool operator==(const ProtocolSettings_General&) const = default;
};

struct HeartbeatParameters {
  std::uint64_t interval_ms = 3000;
  std::uint64_t timeout_ms = 60000;
  bool operator==(const HeartbeatParameters&) const = default;
};

struct ErasureCodecParameters {
  std::uint8_t original_packets = 10;
  std::uint8_t recovery_packets = 2;
  std::uint8_t window_size = 16;
  bool operator==(const ErasureCodecParameters&) const = default;
};

struct CompressionParameters {
  std::int32_t compression_level = 0;
  std::uint32_t max_window_size_bytes = 4194304;
  bool operator==(const CompressionParameters&) const = default;
};

struct ProtocolSettings_DeltaEncoding {
  // For components without an entry of their own.
  ComponentDiffFormat default_setting = ComponentDiffFormat::none;
  // Component id to format.
  qsl::unordered_map<std::uint32_t, ComponentDiffFormat> component_settings;
  bool operator==(const ProtocolSettings_DeltaEncoding&) const = default;
};

struct ProtocolSettings {
  // Exactly one of the three protocol groups is present in settings that
  // are sent, and in every decoded value.
  std::optional<ProtocolSettings_Shove> shove_settings;
  std::optional<ProtocolSettings_Kcp> kcp_settings;
  std::optional<ProtocolSettings_Tcp> tcp_settings;
  std::optional<ProtocolSettings_FlowControl> flow_control;
  std::optional<ProtocolSettings_General> general_upstream;
  std::optional<ProtocolSettings_General> general_downstream;
  std::optional<HeartbeatParameters> heartbeating_upstream;
  std::optional<HeartbeatParameters> heartbeating_downstream;
  std::optional<ErasureCodecParameters> erasure_codec_upstream;
  std::optional<ErasureCodecParameters> erasure_codec_downstream;
  std::optional<CompressionParameters> compression_upstream;
  std::optional<CompressionParameters> compression_downstream;
  std::optional<ProtocolSettings_DeltaEncoding> delta_encoding_upstream;
  std::optional<ProtocolSettings_DeltaEncoding> delta_encoding_downstream;
  bool operator==(const ProtocolSettings&) const = default;
};

}  // namespace quendalith::shunt

namespace quendalith::shunt::connection {

struct InternalSettings {
  enum class CompressionVersion : std::int32_t { V0 = 0, V1 = 1 };

  // The formats this library supports, in the order it lists them.
  static constexpr const auto& kSupportedDiffFormats = kSupportedComponentDiffFormats;

  // This library's capabilities: kSupportedDiffFormats, KCP version 2,
  // compression version 1, no message size limit of its own (4294967295).
  static InternalSettings ShuntBinaryInternalSettings();

  qsl::vector<ComponentDiffFormat> supported_diff_formats;
  ProtocolSettings_Kcp::Version kcp_version = ProtocolSettings_Kcp::Version::V0;
  CompressionVersion compression_version = CompressionVersion::V0;
  std::uint32_t max_message_size_bytes = 4294967295u;
  bool operator==(const InternalSettings&) const = default;
};

}  // namespace quendalith::shunt::connection

#endif  // QUENDALITH_SHUNT_NEGOTIATION_PROTOCOL_SETTINGS_H_
