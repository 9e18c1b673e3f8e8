// The networking stack's error codes: what the connection runtime, the
// protocols, the transports and the sessions report. Lower layers (the
// socket layer) have codes of their own and are translated into these.
#ifndef QUENDALITH_FOUNDATIONS_NETWORK_ERROR_CODE_H_
#define QUENDALITH_FOUNDATIONS_NETWORK_ERROR_CODE_H_

#include <cstdint>

#include "foundations/qsl_containers.h"
#include "foundations/result.h"

namespace quendalith::shunt {

enum class ErrorCode : std::uint8_t {
  INVALID_ARGUMENT = 0,
  LOCAL_SHUTDOWN = 1,
  PAYLOAD = 2,
  REMOTE_SHUTDOWN = 3,
  RESOLUTION = 4,
  TIMEOUT = 5,
  TRANSPORT = 6,
};

// The code's name as logs and shutdown messages write it; "UNKNOWN" for a
// value outside the enumeration.
constexpr const char* ErrorCodeToString(ErrorCode code) {
  switch (code) {
    case ErrorCode::INVALID_ARGUMENT: return "INVALID_ARGUMENT";
    case ErrorCode::LOCAL_SHUTDOWN: return "LOCAL_SHUTDOWN";
    case ErrorCode::PAYLOAD: return "PAYLOAD";
    case ErrorCode::REMOTE_SHUTDOWN: return "REMOTE_SHUTDOWN";
    case ErrorCode::RESOLUTION: return "RESOLUTION";
    case ErrorCode::TIMEOUT: return "TIMEOUT";
    case ErrorCode::TRANSPORT: return "TRANSPORT";
  }
  return "UNKNOWN";
}

// "NAME: message", NAME as ErrorCodeToString writes it.
inline qsl::string ErrorToString(const ErrorT<ErrorCode>& error) {
  qsl::string text(ErrorCodeToString(error.code));
  text.append(": ");
  text.append(error.message);
  return text;
}

}  // namespace quendalith::shunt

#endif  // QUENDALITH_FOUNDATIONS_NETWORK_ERROR_CODE_H_
