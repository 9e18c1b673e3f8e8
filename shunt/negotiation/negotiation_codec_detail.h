// The message-filling halves of the request and response encoders, shared by
// the encoders and the log renderings of this folder. Not for other callers.
#ifndef QUENDALITH_SHUNT_NEGOTIATION_NEGOTIATION_CODEC_DETAIL_H_
#define QUENDALITH_SHUNT_NEGOTIATION_NEGOTIATION_CODEC_DETAIL_H_

#include <optional>
#include <string_view>

#include "foundations/network_error_code.h"
#include "foundations/result.h"
#include "schema_object/pbio_proto_base.h"
#include "shunt/negotiation/gen/negotiation.pbio.h"
#include "shunt/negotiation/negotiation_messages.h"
#include "shunt/negotiation/settings_codec.h"

namespace quendalith::shunt::connection {

// Fills `message` from the request; the message references the request's
// token, so the request must outlive the message's root.
[[nodiscard]] CodecResult EncodeNegotiationRequest(const NegotiationRequest& request,
                                                   negotiation_proto::NegotiationRequest message);

// Fills `message` from a response (referencing its strings: the response
// must outlive the root) or from an error (its text copied into the root).
[[nodiscard]] CodecResult EncodeNegotiationResponse(
    const Result<NegotiationResponse, ErrorCode>& response,
    negotiation_proto::NegotiationResponse message);

// The object model parses a nested message when it is first read, keeping
// the fields before a fault and noting the fault on the root. The decoders
// call this after each read that parses, so a fault anywhere fails the whole
// message (as other protobuf readers report it) instead of passing as
// settings cut short: PAYLOAD, `context`, ": " and the root's error text.
inline std::optional<CodecError> ParseFault(const pbio::lib::PbioProtoBase& message,
                                            std::string_view context) {
  std::optional<std::string_view> fault = message.GetError();
  if (!fault) return std::nullopt;
  return CodecError{ErrorCode::PAYLOAD, result_detail::PrefixMessage(context, qsl::string(*fault))};
}

}  // namespace quendalith::shunt::connection

#endif  // QUENDALITH_SHUNT_NEGOTIATION_NEGOTIATION_CODEC_DETAIL_H_
