// The message-filling halves of the request and response encoders, shared by
// the encoders and the log renderings of this folder. Not for other callers.
#ifndef QUENDALITH_SHUNT_NEGOTIATION_NEGOTIATION_CODEC_DETAIL_H_
#define QUENDALITH_SHUNT_NEGOTIATION_NEGOTIATION_CODEC_DETAIL_H_

#include "foundations/network_error_code.h"
#include "foundations/result.h"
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

}  // namespace quendalith::shunt::connection

#endif  // QUENDALITH_SHUNT_NEGOTIATION_NEGOTIATION_CODEC_DETAIL_H_
