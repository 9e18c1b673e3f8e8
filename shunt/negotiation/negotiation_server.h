// The server side of negotiation: a client's request from bytes, and the
// answer (a response, or an error the client will read as REMOTE_SHUTDOWN)
// to bytes. Reconciliation sits between the two (protocol_reconciliator.h).
//
// Every call runs on the caller's thread over a schema root of its own that
// it destroys before returning.
#ifndef QUENDALITH_SHUNT_NEGOTIATION_NEGOTIATION_SERVER_H_
#define QUENDALITH_SHUNT_NEGOTIATION_NEGOTIATION_SERVER_H_

#include <cstdint>
#include <span>

#include "foundations/network_error_code.h"
#include "foundations/qsl_containers.h"
#include "foundations/result.h"
#include "shunt/negotiation/negotiation_messages.h"

namespace quendalith::shunt::connection {

// The client's request. Fails with PAYLOAD "couldn't parse negotiation
// request: ...", "missing session token" (empty or absent) or "exactly one
// protocol should be set". The bytes are read only during the call.
[[nodiscard]] Result<NegotiationRequest, ErrorCode> DecodeNegotiationRequest(
    std::span<const std::uint8_t> bytes);

// The answer's wire bytes. An error becomes a refusal whose text is the
// code's name, then ": " and the message when there is one ("TIMEOUT",
// "TIMEOUT: x"). A response fails with INVALID_ARGUMENT "missing worker ID",
// the settings codec's texts, or "couldn't write negotiation response: ...".
[[nodiscard]] Result<qsl::vector<std::uint8_t>, ErrorCode> EncodeNegotiationResponse(
    const Result<NegotiationResponse, ErrorCode>& response);

}  // namespace quendalith::shunt::connection

#endif  // QUENDALITH_SHUNT_NEGOTIATION_NEGOTIATION_SERVER_H_
