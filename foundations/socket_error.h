// The socket layer's error codes and the socket mode shared by the TCP and
// UDP sockets. Every failing system call of the layer is reported as an
// ErrorT<ErrorCode> built by detail::GetErrnoError right after the call: a
// small code the layers above translate into their own, plus the system's
// text for the errno, without any prefix.
#ifndef QUENDALITH_FOUNDATIONS_SOCKET_ERROR_H_
#define QUENDALITH_FOUNDATIONS_SOCKET_ERROR_H_

#include <cstdint>

#include "foundations/result.h"

namespace quendalith::shunt::netcore {

enum class ErrorCode : std::uint32_t {
  WOULD_BLOCK = 0,          // EAGAIN: a non-blocking call cannot proceed now
  CONNECTION_CLOSED = 1,    // peer closed, reset or refused
  ADDRESS_UNAVAILABLE = 2,  // address in use, not available or not found
  MESSAGE_TOO_LARGE = 3,
  UNREACHABLE = 4,  // network or host down or unreachable
  TIMED_OUT = 5,
  INVALID_STATE = 6,  // bad argument, or a call that does not fit the state
  OTHER = 7,
  UNKNOWN = 8,    // a connect that ended in no known state
  SHUT_DOWN = 9,  // the socket was shut down locally
};

enum class SocketMode : std::uint32_t {
  BLOCKING = 0,
  NON_BLOCKING = 1,
};

template <typename T = result_detail::PlaceholderT>
using SocketResult = Result<T, ErrorCode>;

namespace detail {

// The code for an errno value (ErrorCode::OTHER for any value not listed).
ErrorCode ErrnoToErrorCode(int error_number);

// The code for `error_number` and the system's message for it. `xsi` tells
// which strerror_r form to use: false for the GNU form (glibc, every caller
// of the library), true for the XSI form. A value the system rejects gives
// "unknown error (<n>)". Without memory for the text, the code alone.
ErrorT<ErrorCode> GetErrnoError(int error_number, bool xsi = false);

}  // namespace detail
}  // namespace quendalith::shunt::netcore

#endif  // QUENDALITH_FOUNDATIONS_SOCKET_ERROR_H_
