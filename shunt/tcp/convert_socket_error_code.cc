/*
 * Turns a socket-layer error into the stack's own: a stateless switch picks the code, and a
 * wrapper rebuilds the error around it.
 */
#include "shunt/tcp/convert_socket_error_code.h"

namespace quendalith::shunt::transport {

ErrorCode ConvertSocketErrorCode(netcore::ErrorCode code) {
  switch (code) {
    // Shares its result with INVALID_STATE, so a caller that retries on would-block must test the
    // socket code before converting.
    case netcore::ErrorCode::WOULD_BLOCK: return ErrorCode::INVALID_ARGUMENT;
    case netcore::ErrorCode::CONNECTION_CLOSED: return ErrorCode::REMOTE_SHUTDOWN;
    case netcore::ErrorCode::ADDRESS_UNAVAILABLE: return ErrorCode::TRANSPORT;
    case netcore::ErrorCode::MESSAGE_TOO_LARGE: return ErrorCode::PAYLOAD;
    case netcore::ErrorCode::UNREACHABLE: return ErrorCode::TRANSPORT;
    case netcore::ErrorCode::TIMED_OUT: return ErrorCode::TIMEOUT;
    case netcore::ErrorCode::INVALID_STATE: return ErrorCode::INVALID_ARGUMENT;
    case netcore::ErrorCode::OTHER: return ErrorCode::TRANSPORT;
    case netcore::ErrorCode::UNKNOWN: return ErrorCode::TRANSPORT;
    case netcore::ErrorCode::SHUT_DOWN: return ErrorCode::LOCAL_SHUTDOWN;
  }
  // Reached only by a value no case lists; without a default label, compilers can warn about an
  // unhandled enumerator.
  return ErrorCode::TRANSPORT;
}

ErrorT<ErrorCode> ConvertSocketError(const ErrorT<netcore::ErrorCode>& error,
                                     std::string_view context) {
  // Context "read" with message "reset" gives "read: reset".
  return ErrorT<ErrorCode>{ConvertSocketErrorCode(error.code),
                           result_detail::PrefixMessage(context, error.message)};
}

}  // namespace quendalith::shunt::transport
