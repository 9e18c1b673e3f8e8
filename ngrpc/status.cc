/*
 * Turns numeric codes into fixed names, and transport failures into the status codes a call
 * reports.
 */
#include "ngrpc/status.h"

namespace quendalith::ngrpc {

const Status Status::kOk{};

// The code itself is the index into kNames, so the names must keep the enumeration's order without
// gaps. For example, 14 gives "UNAVAILABLE", while 17 is past the end and 100 needs its own test.
const char* StatusCodeToString(std::int32_t code) {
  static constexpr const char* kNames[] = {
      "OK",           "CANCELLED",          "UNKNOWN",           "INVALID_ARGUMENT",
      "DEADLINE_EXCEEDED", "NOT_FOUND",     "ALREADY_EXISTS",    "PERMISSION_DENIED",
      "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION", "ABORTED",    "OUT_OF_RANGE",
      "UNIMPLEMENTED", "INTERNAL",          "UNAVAILABLE",       "DATA_LOSS",
      "UNAUTHENTICATED"};
  if (code >= 0 && code < static_cast<std::int32_t>(std::size(kNames))) return kNames[code];
  if (code == static_cast<std::int32_t>(StatusCode::NGRPC_CLIENT_ERROR)) {
    return "NGRPC_CLIENT_ERROR";
  }
  return "(UNKNOWN NGRPC STATUS CODE)";
}

// WOULD_BLOCK, PEER_CLOSED and OTHER reach the default, so a connection closed by the peer is
// reported as INTERNAL.
StatusCode ConvertTransportErrorToStatusCode(ErrorCode code) {
  switch (code) {
    case ErrorCode::UNREACHABLE: return StatusCode::UNAVAILABLE;
    case ErrorCode::TIMED_OUT: return StatusCode::DEADLINE_EXCEEDED;
    case ErrorCode::CANCELLED: return StatusCode::CANCELLED;
    case ErrorCode::OUT_OF_MEMORY: return StatusCode::RESOURCE_EXHAUSTED;
    default: return StatusCode::INTERNAL;
  }
}

}  // namespace quendalith::ngrpc
