// TCP pieces shared by the plain and the TLS transport: connecting one
// non-blocking socket within a deadline, and the mapping of socket-layer
// codes onto the transport codes of the channel.
#ifndef QUENDALITH_NGRPC_TCP_UTILS_H_
#define QUENDALITH_NGRPC_TCP_UTILS_H_

#include <cstdint>

#include "foundations/basic_timeout.h"
#include "foundations/qsl_containers.h"
#include "foundations/selector.h"
#include "foundations/socket_error.h"
#include "foundations/tcp_socket.h"
#include "ngrpc/cancel_signal.h"
#include "ngrpc/status.h"

namespace quendalith::ngrpc {

ErrorCode ConvertNetcoreErrorCode(shunt::netcore::ErrorCode code);

// Resolves the host (IPv4 only), connects to the first address within the
// time-out and returns the socket in non-blocking mode with TCP_NODELAY
// and a 32 KiB send buffer (the receive buffer is left to the kernel). A socket that cannot be made non-blocking is
// refused: the transports never wait inside a read. A `cancel` (may be
// null) ends the look-up and the connect's wait at once with CANCELLED; an
// abandoned look-up ends on its own thread at the resolver's time-out.
[[nodiscard]] TransportResult<shunt::netcore::TcpSocket> ConnectNonBlockingSocket(
    const qsl::string& host, std::uint16_t port, const Timeout& timeout,
    const CancelSignal* cancel = nullptr);

// Blocks until the socket is readable (or writable too when asked), the
// time passes or `cancel` (may be null) is cancelled; errors are ignored,
// the caller simply tries its I/O again.
void WaitForSocket(const shunt::netcore::TcpSocket& socket, bool want_write,
                   std::uint64_t timeout_ms, const CancelSignal* cancel = nullptr);

// As Select on the one socket entry, also woken by `cancel` (may be null):
// the count of ready entries, the socket's flags in `selector.ready`.
[[nodiscard]] Result<std::size_t, shunt::netcore::ErrorCode> SelectOrCancel(
    shunt::netcore::Selector& selector, std::uint64_t timeout_ms, const CancelSignal* cancel);

// The transports' failure of a cancelled wait.
ErrorT<ErrorCode> CancelledError();

}  // namespace quendalith::ngrpc

#endif  // QUENDALITH_NGRPC_TCP_UTILS_H_
