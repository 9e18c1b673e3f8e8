// The small texts every log line and several error messages of the TCP
// connection layer are built from. No state; any thread.
#ifndef QUENDALITH_SHUNT_TCP_TCP_LOG_FORMAT_H_
#define QUENDALITH_SHUNT_TCP_TCP_LOG_FORMAT_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "foundations/network_error_code.h"
#include "foundations/qsl_containers.h"
#include "foundations/result.h"
#include "foundations/security_layer.h"
#include "foundations/tcp_socket.h"
#include "shunt/tcp/buffered_socket_pool.h"

namespace quendalith::shunt::connection {

// ErrorToString (the code's name, ": ", then the message) comes with the
// error codes (foundations/network_error_code.h).
// Exactly 16 lower-case hexadecimal digits.
qsl::string ClientIdToString(std::uint64_t identifier);
// "singleplex" or "<n>-multiplexed", then " TLS" or " insecure".
qsl::string TcpOptionsToString(SecurityLayer security, std::uint8_t socket_count);
// The sockets' remote (or local) addresses: "<none>" for no socket, one
// address text for one, "host:{p1,p2}" when all share a host, otherwise
// "{a1,a2}"; an address that cannot be read is "<unknown>".
qsl::string SocketListToAddressString(std::span<const BufferedSocket* const> sockets, bool remote);
qsl::string SocketListToAddressString(std::span<const PooledSocket> sockets, bool remote);
// The message, then ": " and the error's text when there is an error.
qsl::string FormatLog(std::string_view message,
                      const std::optional<ErrorT<ErrorCode>>& error = std::nullopt);
// As above, led by the socket's remote address and ": " when it can be read.
qsl::string FormatLog(const netcore::TcpSocket& socket, std::string_view message,
                      const std::optional<ErrorT<ErrorCode>>& error = std::nullopt);

}  // namespace quendalith::shunt::connection

#endif  // QUENDALITH_SHUNT_TCP_TCP_LOG_FORMAT_H_
