// Translation of the socket layer's error codes into the networking codes
// that every transport of the stack reports. The message stays as the socket
// layer wrote it.
#ifndef QUENDALITH_SHUNT_TCP_CONVERT_SOCKET_ERROR_CODE_H_
#define QUENDALITH_SHUNT_TCP_CONVERT_SOCKET_ERROR_CODE_H_

#include <string_view>

#include "foundations/network_error_code.h"
#include "foundations/result.h"
#include "foundations/socket_error.h"

namespace quendalith::shunt::transport {

// Fixed table: would-block and invalid state become INVALID_ARGUMENT, a
// closed connection REMOTE_SHUTDOWN, a time-out TIMEOUT, a local shutdown
// LOCAL_SHUTDOWN, an oversized message PAYLOAD, anything else TRANSPORT.
ErrorCode ConvertSocketErrorCode(netcore::ErrorCode code);

// The socket error under its converted code, `context` and ": " in front of
// the message when the context is not empty.
ErrorT<ErrorCode> ConvertSocketError(const ErrorT<netcore::ErrorCode>& error,
                                     std::string_view context = {});

}  // namespace quendalith::shunt::transport

#endif  // QUENDALITH_SHUNT_TCP_CONVERT_SOCKET_ERROR_CODE_H_
