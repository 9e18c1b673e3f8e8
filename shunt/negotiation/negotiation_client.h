// The client side of negotiation: the request to bytes, the server's answer
// back to values, and one-line renderings of both for logs.
//
// Error codes: INVALID_ARGUMENT for a request this side filled wrongly,
// PAYLOAD for an answer that does not parse or cannot be used, and
// REMOTE_SHUTDOWN for a refusal the server sent (its text unchanged, e.g.
// "TIMEOUT: x"). A caller fails the negotiation with the error as it is.
//
// Every call runs on the caller's thread over a schema root of its own that
// it destroys before returning; nothing is shared between calls.
#ifndef QUENDALITH_SHUNT_NEGOTIATION_NEGOTIATION_CLIENT_H_
#define QUENDALITH_SHUNT_NEGOTIATION_NEGOTIATION_CLIENT_H_

#include <cstdint>
#include <span>
#include <string_view>

#include "foundations/network_error_code.h"
#include "foundations/qsl_containers.h"
#include "foundations/result.h"
#include "shunt/negotiation/negotiation_messages.h"

namespace quendalith::shunt::connection {

// The request's wire bytes. Fails with INVALID_ARGUMENT "missing session
// token", the settings codec's texts ("exactly one protocol should be set",
// "mismatched KCP multiplex levels", "mismatched TCP multiplex levels") or
// "couldn't write negotiation request: ..." when serialising fails.
[[nodiscard]] Result<qsl::vector<std::uint8_t>, ErrorCode> EncodeNegotiationRequest(
    const NegotiationRequest& request);

// The server's answer. Checks in this order, the first failure deciding:
//  - PAYLOAD "couldn't parse negotiation response: ..." for bytes that do
//    not parse, nested messages included;
//  - REMOTE_SHUTDOWN with the server's error text, unchanged, when it
//    refused (whatever else the answer carries);
//  - PAYLOAD "missing worker ID" when the configuration lacks one;
//  - PAYLOAD "exactly one protocol should be set" for determined settings
//    without exactly one protocol (also when they are absent);
//  - PAYLOAD when the settings cannot drive the protocols: a TCP or KCP
//    multiplex level of 0, a flow-control window outside [16, 4294967280].
// The bytes are read only during the call; the result owns copies.
[[nodiscard]] Result<NegotiationResponse, ErrorCode> DecodeNegotiationResponse(
    std::span<const std::uint8_t> bytes);

// What the session token reads as in a logged request.
inline constexpr std::string_view kRedactedSessionToken = "<redacted>";

// One line of compact JSON for logs (the session token redacted), or
// "CODE: text" when the request cannot be encoded.
qsl::string NegotiationRequestToString(const NegotiationRequest& request);

// One line of compact JSON for logs: a response as the server would encode
// it, an error as {"error":{"error_message":"CODE: text"}}.
qsl::string NegotiationResponseToString(const Result<NegotiationResponse, ErrorCode>& response);

}  // namespace quendalith::shunt::connection

#endif  // QUENDALITH_SHUNT_NEGOTIATION_NEGOTIATION_CLIENT_H_
