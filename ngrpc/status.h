// Outcomes of the gRPC client: the status code of a call (the gRPC codes
// plus the client's own misuse code), the status that carries a code with
// a message, and the error codes in which transports report socket-level
// failures.
//
// A server's grpc-status is taken as it comes, so a Status may hold a code
// outside the enumeration; StatusCodeToString names those
// "(UNKNOWN NGRPC STATUS CODE)".
#ifndef QUENDALITH_NGRPC_STATUS_H_
#define QUENDALITH_NGRPC_STATUS_H_

#include <cstdint>

#include "foundations/qsl_containers.h"
#include "foundations/result.h"

namespace quendalith::ngrpc {

enum class StatusCode : std::int32_t {
  OK = 0,
  CANCELLED = 1,
  UNKNOWN = 2,
  INVALID_ARGUMENT = 3,
  DEADLINE_EXCEEDED = 4,
  NOT_FOUND = 5,
  ALREADY_EXISTS = 6,
  PERMISSION_DENIED = 7,
  RESOURCE_EXHAUSTED = 8,
  FAILED_PRECONDITION = 9,
  ABORTED = 10,
  OUT_OF_RANGE = 11,
  UNIMPLEMENTED = 12,
  INTERNAL = 13,
  UNAVAILABLE = 14,
  DATA_LOSS = 15,
  UNAUTHENTICATED = 16,
  NGRPC_CLIENT_ERROR = 100,
};

// Transport failures; every value is negative.
enum class ErrorCode : std::int32_t {
  WOULD_BLOCK = -1,    // nothing can be sent or received now
  PEER_CLOSED = -2,    // the peer closed or reset the connection
  OTHER = -3,          // any other failure
  TIMED_OUT = -4,
  UNREACHABLE = -5,    // the host or address cannot be reached
  CANCELLED = -6,      // the caller's cancel signal ended the wait
  OUT_OF_MEMORY = -7,  // the system or the allocator had no memory
};

struct Status {
  StatusCode code = StatusCode::OK;
  qsl::string message;

  bool ok() const { return code == StatusCode::OK; }
  static const Status kOk;
};

// The standard name of the code, "NGRPC_CLIENT_ERROR" for 100 and
// "(UNKNOWN NGRPC STATUS CODE)" for any other value. Static text.
const char* StatusCodeToString(std::int32_t code);

// -5 gives UNAVAILABLE, -4 DEADLINE_EXCEEDED, -6 CANCELLED, -7
// RESOURCE_EXHAUSTED, everything else INTERNAL.
StatusCode ConvertTransportErrorToStatusCode(ErrorCode code);

template <typename T = result_detail::PlaceholderT>
using TransportResult = Result<T, ErrorCode>;

}  // namespace quendalith::ngrpc

#endif  // QUENDALITH_NGRPC_STATUS_H_
