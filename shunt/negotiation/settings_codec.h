// Translation between the in-memory settings (protocol_settings.h) and the
// negotiation message ProtocolSettings (proto/negotiation.proto). The request
// and response codecs put a sender's InternalSettings (fields 11, 17-19) and
// its ProtocolSettings (the other fields) into one message: internal
// settings first, then the settings proper.
//
// Errors carry a shunt::ErrorCode: INVALID_ARGUMENT for settings this side
// asked for wrongly (encoding), PAYLOAD for what the peer sent (decoding).
// Every function runs on the caller's thread over a root only it uses.
#ifndef QUENDALITH_SHUNT_NEGOTIATION_SETTINGS_CODEC_H_
#define QUENDALITH_SHUNT_NEGOTIATION_SETTINGS_CODEC_H_

#include <optional>
#include <string_view>

#include "foundations/network_error_code.h"
#include "foundations/qsl_containers.h"
#include "foundations/result.h"
#include "shunt/negotiation/gen/negotiation.pbio.h"
#include "shunt/negotiation/protocol_settings.h"

namespace quendalith::shunt::connection {

namespace negotiation_proto = ::pbio_temporary::quendalith::shunt::connection::negotiation_proto;

// Success or an error with a networking code.
using CodecResult = Result<result_detail::PlaceholderT, ErrorCode>;
using CodecError = ErrorT<ErrorCode>;

// Fills `message`. Fails with INVALID_ARGUMENT "exactly one protocol should
// be set", "mismatched KCP multiplex levels" or "mismatched TCP multiplex
// levels"; a failed call leaves a partly filled message to discard.
[[nodiscard]] CodecResult EncodeProtocolSettings(const ProtocolSettings& settings,
                                                 negotiation_proto::ProtocolSettings message);

// Makes each group the message carries present in `settings` and reads it
// whole (a member the message lacks reads as 0 or false); other groups are
// left as they are. Out-of-range numbers are capped (TCP multiplex level and
// erasure-coding values at 255) or read as ComponentDiffFormat 0. Fails, with
// `settings` untouched, with PAYLOAD "exactly one protocol should be set".
[[nodiscard]] CodecResult DecodeProtocolSettings(negotiation_proto::ProtocolSettings message,
                                                 ProtocolSettings& settings);

// Never fails. A KCP or compression version outside the enumeration is not
// written.
void EncodeInternalSettings(const InternalSettings& internal,
                            negotiation_proto::ProtocolSettings message);

// Never fails. Unknown diff formats are appended as 0; unknown versions read
// as this library's own (KCP 2, compression 1); `max_message_size_bytes` is
// kept when the message lacks it.
void DecodeInternalSettings(negotiation_proto::ProtocolSettings message,
                            InternalSettings& internal);

// Whether settings received from the server can drive the protocols: TCP and
// KCP multiplex levels of at least 1, flow-control windows within
// [kMinReceiveWindowBytes, kMaxReceiveWindowBytes]. PAYLOAD error otherwise.
inline constexpr std::uint32_t kMinReceiveWindowBytes = 16;
inline constexpr std::uint32_t kMaxReceiveWindowBytes = 4294967280u;
[[nodiscard]] CodecResult CheckUsableSettings(const ProtocolSettings& settings);

// The message, or a shared empty one (reads as zero, false, empty; safe on
// any thread) when the optional is empty.
template <typename M>
M pbio_get(const std::optional<M>& message) {
  return message.has_value() ? *message : M::EmptyDefault();
}

// One line for logs: the settings as compact JSON, or ErrorToString of the
// encoding error.
qsl::string ProtocolSettingsToString(const ProtocolSettings& settings);

}  // namespace quendalith::shunt::connection

#endif  // QUENDALITH_SHUNT_NEGOTIATION_SETTINGS_CODEC_H_
