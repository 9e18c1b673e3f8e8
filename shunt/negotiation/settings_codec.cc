/*
 * Copies negotiated connection settings between plain structs and the wire message, one optional
 * group at a time, so a group absent on one side is not created on the other. Encoding and
 * decoding both begin by counting the three protocol groups and stop unless exactly one is
 * present. Internal settings use their own pair of functions over other fields of the same
 * message. Usability is a separate step: decoding accepts a multiplex level of 0 that the check
 * refuses, so received settings need that check before they drive a protocol.
 */
#include "shunt/negotiation/settings_codec.h"

#include <algorithm>
#include <cstdio>

#include "schema_object/pbio_proto_base.h"

namespace quendalith::shunt::connection {
namespace {

namespace np = negotiation_proto;
using DiffProto = ::pbio_temporary::quendalith::platform::runtime::ComponentDiff_Format;

// Clamps before narrowing, because a bare cast keeps just the low 8 bits: 256 would become 0 and
// 300 would become 44, while here both give 255.
std::uint8_t CapAt255(std::uint32_t value) {
  return static_cast<std::uint8_t>(std::min<std::uint32_t>(value, 255));
}

// Leaves out the multiplex level, which the message holds once on the parent KCP group; the caller
// writes it there.
void EncodeKcpEndpoint(const KcpParameters& in, np::ProtocolSettings_Kcp_Endpoint out) {
  out.set_update_interval_ms(in.update_interval_ms);
  out.set_min_rto_ms(in.min_rto_ms);
  out.set_fast_retransmission(in.fast_retransmission);
  out.set_early_retransmission(in.early_retransmission);
  out.set_non_concessional_flow_control(in.non_concessional_flow_control);
}

// Takes the level as an argument because the endpoint message has none; the caller passes the
// parent's value for both ends. Every member is assigned, so no default is left behind.
void DecodeKcpEndpoint(np::ProtocolSettings_Kcp_Endpoint in, std::uint32_t multiplex_level,
                       KcpParameters& out) {
  out.multiplex_level = multiplex_level;
  out.update_interval_ms = in.update_interval_ms();
  out.min_rto_ms = in.min_rto_ms();
  out.fast_retransmission = in.fast_retransmission();
  out.early_retransmission = in.early_retransmission();
  out.non_concessional_flow_control = in.non_concessional_flow_control();
}

void EncodeGeneral(const ProtocolSettings_General& in, np::ProtocolSettings_General out) {
  out.set_shutdown_timeout_ms(in.shutdown_timeout_ms);
  out.set_shutdown_retry_interval_ms(in.shutdown_retry_interval_ms);
}
void DecodeGeneral(np::ProtocolSettings_General in, ProtocolSettings_General& out) {
  out.shutdown_timeout_ms = in.shutdown_timeout_ms();
  out.shutdown_retry_interval_ms = in.shutdown_retry_interval_ms();
}

void EncodeHeartbeat(const HeartbeatParameters& in, np::ProtocolSettings_Heartbeating out) {
  out.set_interval_ms(in.interval_ms);
  out.set_timeout_ms(in.timeout_ms);
}
void DecodeHeartbeat(np::ProtocolSettings_Heartbeating in, HeartbeatParameters& out) {
  out.interval_ms = in.interval_ms();
  out.timeout_ms = in.timeout_ms();
}

void EncodeErasure(const ErasureCodecParameters& in, np::ProtocolSettings_ErasureCodec out) {
  out.set_original_packets(in.original_packets);
  out.set_recovery_packets(in.recovery_packets);
  out.set_window_size(in.window_size);
}
// Caps each number on its own, so 300 original and 2 recovery packets read as 255 and 2; the ratio
// between them is not kept.
void DecodeErasure(np::ProtocolSettings_ErasureCodec in, ErasureCodecParameters& out) {
  out.original_packets = CapAt255(in.original_packets());
  out.recovery_packets = CapAt255(in.recovery_packets());
  out.window_size = CapAt255(in.window_size());
}

void EncodeCompression(const CompressionParameters& in, np::ProtocolSettings_Compression out) {
  out.set_max_window_size_bytes(in.max_window_size_bytes);
  out.set_compression_level(in.compression_level);
}
// Passes both numbers through without a range check; a negative level is kept as sent.
void DecodeCompression(np::ProtocolSettings_Compression in, CompressionParameters& out) {
  out.compression_level = in.compression_level();
  out.max_window_size_bytes = in.max_window_size_bytes();
}

// Adds one entry per map key. The order is the map's iteration order, so nothing should depend on
// how the entries are arranged.
void EncodeDelta(const ProtocolSettings_DeltaEncoding& in, np::ProtocolSettings_DeltaEncoding out) {
  out.set_default_setting(ComponentDiffFormatToProto(in.default_setting));
  for (const auto& [component_id, format] : in.component_settings) {
    out.component_settings_append(component_id, ComponentDiffFormatToProto(format));
  }
}
// Takes the optional itself and creates the group inside, unlike the other decoders, which fill a
// group that DecodeGroup has made.
void DecodeDelta(np::ProtocolSettings_DeltaEncoding in,
                 std::optional<ProtocolSettings_DeltaEncoding>& out) {
  // Starts from a fresh group, so entries from an earlier decode into the same settings are
  // dropped and not merged.
  out.reset();
  out.emplace();
  out->default_setting = ComponentDiffFormatFromProto(in.default_setting());
  // An entry without a value does not come through. For a repeated id the later entry counts: 5 as
  // QUEUE_V1 and then 5 as BINARY_V1 leaves binary_v1.
  const auto entries = in.component_settings_as_map();
  out->component_settings.reserve(entries.size());
  for (const auto& [component_id, format] : entries) {
    out->component_settings.insert_or_assign(component_id, ComponentDiffFormatFromProto(format));
  }
}

// Adds the message's group to `settings` when the message carries it: the
// member is made present with its defaults, then read whole.
template <typename T, typename M, typename Decode>
void DecodeGroup(const std::optional<M>& message, std::optional<T>& member, Decode decode) {
  // An absent group returns before the member is touched, so a value it already held stays.
  if (!message.has_value()) return;
  // Replaces any old value with the defaults. The decode function must then assign every member,
  // since one it skipped would keep its default where a missing field has to read as 0.
  member.emplace();
  decode(*message, *member);
}

}  // namespace

// The message is a handle passed by value, and writes through it reach the caller's root. The
// protocol count is tested before the first write, but the multiplex levels are compared after
// their group has been added, which is why a mismatch leaves a partly filled message.
CodecResult EncodeProtocolSettings(const ProtocolSettings& settings,
                                   np::ProtocolSettings message) {
  // Adds the presence flags as integers, giving 0 to 3; TCP together with shove gives 2 and is
  // refused.
  int protocols = int{settings.shove_settings.has_value()} +
                  int{settings.kcp_settings.has_value()} + int{settings.tcp_settings.has_value()};
  if (protocols != 1) {
    return MakeError(ErrorCode::INVALID_ARGUMENT, "exactly one protocol should be set");
  }
  if (settings.shove_settings) {
    message.add_shove_settings().set_multiplex_level(settings.shove_settings->multiplex_level);
  }
  if (settings.kcp_settings) {
    const ProtocolSettings_Kcp& kcp = *settings.kcp_settings;
    np::ProtocolSettings_Kcp out = message.add_kcp_settings();
    // The message has one level for both ends, so 32 on one and 16 on the other cannot be
    // expressed. Past this check the client's level stands for both.
    if (kcp.client.multiplex_level != kcp.server.multiplex_level) {
      return MakeError(ErrorCode::INVALID_ARGUMENT, "mismatched KCP multiplex levels");
    }
    out.set_multiplex_level(kcp.client.multiplex_level);
    EncodeKcpEndpoint(kcp.client, out.add_client());
    EncodeKcpEndpoint(kcp.server, out.add_server());
  }
  if (settings.tcp_settings) {
    const ProtocolSettings_Tcp& tcp = *settings.tcp_settings;
    np::ProtocolSettings_Tcp out = message.add_tcp_settings();
    // The same limit as for KCP: one level field has to serve both ends.
    if (tcp.client.multiplex_level != tcp.server.multiplex_level) {
      return MakeError(ErrorCode::INVALID_ARGUMENT, "mismatched TCP multiplex levels");
    }
    out.set_multiplex_level(tcp.client.multiplex_level);
    // Both ends are added even at their defaults, because an end left out would decode with a
    // flush delay of 0 and not the default of 5.
    out.add_client().set_flush_delay_ms(tcp.client.flush_delay_ms);
    out.add_server().set_flush_delay_ms(tcp.server.flush_delay_ms);
  }
  // From here on the groups are optional and independent of each other. One that is absent is not
  // added, and the decoder then leaves the receiver's member alone.
  if (settings.general_upstream) EncodeGeneral(*settings.general_upstream, message.add_general_upstream());
  if (settings.general_downstream) {
    EncodeGeneral(*settings.general_downstream, message.add_general_downstream());
  }
  if (settings.flow_control) {
    // The window sizes are written as they are; their range is tested in CheckUsableSettings, not
    // here.
    np::ProtocolSettings_FlowControl out = message.add_flow_control();
    out.set_client_receive_window_size_bytes(settings.flow_control->client_receive_window_size_bytes);
    out.set_server_receive_window_size_bytes(settings.flow_control->server_receive_window_size_bytes);
  }
  if (settings.heartbeating_upstream) {
    EncodeHeartbeat(*settings.heartbeating_upstream, message.add_heartbeating_upstream());
  }
  if (settings.heartbeating_downstream) {
    EncodeHeartbeat(*settings.heartbeating_downstream, message.add_heartbeating_downstream());
  }
  if (settings.erasure_codec_upstream) {
    EncodeErasure(*settings.erasure_codec_upstream, message.add_erasure_codec_upstream());
  }
  if (settings.erasure_codec_downstream) {
    EncodeErasure(*settings.erasure_codec_downstream, message.add_erasure_codec_downstream());
  }
  if (settings.compression_upstream) {
    EncodeCompression(*settings.compression_upstream, message.add_compression_upstream());
  }
  if (settings.compression_downstream) {
    EncodeCompression(*settings.compression_downstream, message.add_compression_downstream());
  }
  // An empty component map still adds the group, so its presence and default setting reach the
  // peer.
  if (settings.delta_encoding_upstream) {
    EncodeDelta(*settings.delta_encoding_upstream, message.add_delta_encoding_upstream());
  }
  if (settings.delta_encoding_downstream) {
    EncodeDelta(*settings.delta_encoding_downstream, message.add_delta_encoding_downstream());
  }
  return {};
}

// The count is the one check that can fail and it comes before any write, which keeps `settings`
// untouched on error. Groups already in `settings` are not cleared: decoding a TCP message over
// settings that hold KCP leaves both present, and encoding those would be refused. Pass fresh
// settings unless that merging is wanted.
CodecResult DecodeProtocolSettings(np::ProtocolSettings message, ProtocolSettings& settings) {
  // Counts presence, not content: an empty TCP group counts as 1, is accepted, and then reads as
  // zeros.
  int protocols = int{message.has_shove_settings()} + int{message.has_kcp_settings()} +
                  int{message.has_tcp_settings()};
  if (protocols != 1) {
    return MakeError(ErrorCode::PAYLOAD, "exactly one protocol should be set");
  }
  DecodeGroup(message.shove_settings(), settings.shove_settings,
              [](np::ProtocolSettings_Shove in, ProtocolSettings_Shove& out) {
                out.multiplex_level = in.multiplex_level();
              });
  DecodeGroup(message.kcp_settings(), settings.kcp_settings,
              [](np::ProtocolSettings_Kcp in, ProtocolSettings_Kcp& out) {
                // A missing end reads from the shared empty message, but the level still comes
                // from the parent. With level 8 and no client, the client gets level 8 and an
                // update interval of 0.
                DecodeKcpEndpoint(pbio_get(in.client()), in.multiplex_level(), out.client);
                DecodeKcpEndpoint(pbio_get(in.server()), in.multiplex_level(), out.server);
              });
  DecodeGroup(message.tcp_settings(), settings.tcp_settings,
              [](np::ProtocolSettings_Tcp in, ProtocolSettings_Tcp& out) {
                // Capped once and given to both ends, so they stay equal as the encoder requires;
                // 1000 becomes 255 on each.
                std::uint8_t level = CapAt255(in.multiplex_level());
                out.client.multiplex_level = level;
                out.server.multiplex_level = level;
                out.client.flush_delay_ms = pbio_get(in.client()).flush_delay_ms();
                out.server.flush_delay_ms = pbio_get(in.server()).flush_delay_ms();
              });
  DecodeGroup(message.general_upstream(), settings.general_upstream, DecodeGeneral);
  DecodeGroup(message.general_downstream(), settings.general_downstream, DecodeGeneral);
  DecodeGroup(message.flow_control(), settings.flow_control,
              [](np::ProtocolSettings_FlowControl in, ProtocolSettings_FlowControl& out) {
                out.client_receive_window_size_bytes = in.client_receive_window_size_bytes();
                out.server_receive_window_size_bytes = in.server_receive_window_size_bytes();
              });
  DecodeGroup(message.heartbeating_upstream(), settings.heartbeating_upstream, DecodeHeartbeat);
  DecodeGroup(message.heartbeating_downstream(), settings.heartbeating_downstream, DecodeHeartbeat);
  DecodeGroup(message.erasure_codec_upstream(), settings.erasure_codec_upstream, DecodeErasure);
  DecodeGroup(message.erasure_codec_downstream(), settings.erasure_codec_downstream, DecodeErasure);
  DecodeGroup(message.compression_upstream(), settings.compression_upstream, DecodeCompression);
  DecodeGroup(message.compression_downstream(), settings.compression_downstream, DecodeCompression);
  // DecodeDelta creates the group itself, so the presence test that DecodeGroup makes for the
  // others is done here.
  if (auto delta = message.delta_encoding_upstream()) {
    DecodeDelta(*delta, settings.delta_encoding_upstream);
  }
  if (auto delta = message.delta_encoding_downstream()) {
    DecodeDelta(*delta, settings.delta_encoding_downstream);
  }
  return {};
}

// Touches no settings group, so it can share a message with EncodeProtocolSettings. Formats are
// appended, so a second call on the same message would list them twice.
void EncodeInternalSettings(const InternalSettings& internal, np::ProtocolSettings message) {
  for (ComponentDiffFormat format : internal.supported_diff_formats) {
    // An unknown format is written as 0 and not dropped, which keeps the length and order of the
    // list.
    message.add_supported_diff_format(ComponentDiffFormatToProto(format));
  }
  auto kcp_version = static_cast<std::int32_t>(internal.kcp_version);
  // Tests the number before the cast to the wire enumeration. A version of 3 is left out, and the
  // receiver then reads the missing field as 0.
  if (kcp_version >= 0 && kcp_version <= 2) {
    message.set_supported_kcp_version(static_cast<np::ProtocolSettings_Kcp_Version>(kcp_version));
  }
  auto compression_version = static_cast<std::int32_t>(internal.compression_version);
  if (compression_version == 0 || compression_version == 1) {
    message.set_supported_compression_version(
        static_cast<np::ProtocolSettings_Compression_Version>(compression_version));
  }
  message.set_max_message_size_bytes(internal.max_message_size_bytes);
}

// Treats its fields in three ways: formats are appended to the list already there, versions are
// overwritten, and the message size changes only if sent. Start with an empty format list to get
// just the peer's.
void DecodeInternalSettings(np::ProtocolSettings message, InternalSettings& internal) {
  const InternalSettings builtin = InternalSettings::ShuntBinaryInternalSettings();
  for (DiffProto format : message.supported_diff_format()) {
    internal.supported_diff_formats.push_back(ComponentDiffFormatFromProto(format));
  }
  // A missing version reads as 0, which is in range, so it becomes version 0 and not the built-in
  // one. The fallback applies to numbers such as 7 or -1.
  auto kcp_version = static_cast<std::int32_t>(message.supported_kcp_version());
  internal.kcp_version = kcp_version >= 0 && kcp_version <= 2
                             ? static_cast<ProtocolSettings_Kcp::Version>(kcp_version)
                             : builtin.kcp_version;
  auto compression_version = static_cast<std::int32_t>(message.supported_compression_version());
  internal.compression_version =
      compression_version == 0 || compression_version == 1
          ? static_cast<InternalSettings::CompressionVersion>(compression_version)
          : builtin.compression_version;
  // Presence is tested because 0 can be sent on purpose: with 77 already held, an explicit 0
  // replaces it and a missing field keeps it.
  if (message.has_max_message_size_bytes()) {
    internal.max_message_size_bytes = message.max_message_size_bytes();
  }
}

// Tests TCP, then KCP, then the windows, and returns the first failure. An absent group passes.
CodecResult CheckUsableSettings(const ProtocolSettings& settings) {
  // A level of 0 leaves the protocols without a stream to send on (a
  // division by zero later); a window outside the range has no divider.
  if (settings.tcp_settings && (settings.tcp_settings->client.multiplex_level == 0 ||
                                settings.tcp_settings->server.multiplex_level == 0)) {
    return MakeError(ErrorCode::PAYLOAD, "TCP multiplex level must be at least 1");
  }
  // Decoding gives both ends the same level, but settings filled in directly may differ, so each
  // end is tested.
  if (settings.kcp_settings && (settings.kcp_settings->client.multiplex_level == 0 ||
                                settings.kcp_settings->server.multiplex_level == 0)) {
    return MakeError(ErrorCode::PAYLOAD, "KCP multiplex level must be at least 1");
  }
  if (settings.flow_control) {
    struct Window {
      const char* name;
      std::uint32_t bytes;
    };
    // The client comes first, so it is the one named when both windows are out of range.
    for (Window window : {Window{"client", settings.flow_control->client_receive_window_size_bytes},
                          Window{"server", settings.flow_control->server_receive_window_size_bytes}}) {
      // Both bounds are inclusive: 16 and 4294967280 pass, 15 and 4294967281 do not.
      if (window.bytes >= kMinReceiveWindowBytes && window.bytes <= kMaxReceiveWindowBytes) continue;
      // The longest text, with two ten-digit numbers, is 69 characters and fits with its
      // terminator.
      char text[128];
      std::snprintf(text, sizeof(text), "%s receive window of %u bytes is outside [%u, %u]",
                    window.name, window.bytes, kMinReceiveWindowBytes, kMaxReceiveWindowBytes);
      return MakeError(ErrorCode::PAYLOAD, text);
    }
  }
  return {};
}

// Encodes into a temporary root, so the text reflects the same checks as sending. Settings without
// a protocol give "INVALID_ARGUMENT: exactly one protocol should be set" in place of JSON.
qsl::string ProtocolSettingsToString(const ProtocolSettings& settings) {
  pbio::lib::PbioRoot<np::ProtocolSettings> root;
  CodecResult encoded = EncodeProtocolSettings(settings, *root);
  if (!encoded.ok()) return ErrorToString(encoded.error());
  return root->DebugString();
}

}  // namespace quendalith::shunt::connection
