/*
 * Builds a set of callbacks that carry plaintext bytes over one TCP socket. The callbacks share a
 * single heap-allocated state: connect fills in the socket, send, recv, wait and close use it, and
 * set_cancel stores the signal that connect and wait watch. Send and recv report WOULD_BLOCK
 * instead of waiting, so a caller alternates them with wait.
 */
#include "ngrpc/tcp.h"

#include <memory>
#include <optional>

#include "ngrpc/tcp_utils.h"

namespace quendalith::ngrpc {
namespace {

namespace netcore = shunt::netcore;

struct TcpTransport {
  // Empty until a connect succeeds; close leaves it filled.
  std::optional<netcore::TcpSocket> socket;
  // Borrowed, not owned: the signal must stay alive for as long as it is set here. Null means no
  // cancellation.
  const CancelSignal* cancel = nullptr;
};

using Shared = std::shared_ptr<TcpTransport>;

TransportResult<> NotConnected() {
  return MakeError(ErrorCode::OTHER, "transport is not connected");
}

}  // namespace

// Each lambda that needs the state holds its own shared_ptr, so the socket lives until the last of
// those callbacks is gone.
TransportCallbacks CreateTcpTransport(std::uint64_t budget_ms) {
  Shared transport = qsl::make_shared<TcpTransport>();
  TransportCallbacks callbacks;
  callbacks.connect = [transport, budget_ms](const qsl::string& host, std::uint16_t port,
                                             const qsl::vector<qsl::string>&) -> TransportResult<> {
    if (IsCancelled(transport->cancel)) return CancelledError();
    // The clock starts at each connect, not when the transport is created, so a reconnect gets the
    // full budget again.
    const Timeout timeout(budget_ms);
    auto socket = ConnectNonBlockingSocket(host, port, timeout, transport->cancel);
    if (!socket) return socket.error();
    if (IsCancelled(transport->cancel)) return CancelledError();
    // Replaced only once the new connection stands, so a failed or cancelled connect leaves the
    // earlier socket in place.
    transport->socket.reset();
    transport->socket.emplace(std::move(*socket));
    return {};
  };
  // Shuts down both directions but keeps the socket object. Closing before any connect succeeds.
  callbacks.close = [transport]() -> TransportResult<> {
    if (!transport->socket) return {};
    auto shut = transport->socket->Shutdown(netcore::TcpSocket::ShutdownType::BOTH);
    if (!shut) return shut.convert_error(ConvertNetcoreErrorCode, "socket shutdown failed");
    return {};
  };
  callbacks.scheme = [] { return qsl::string("http"); };
  callbacks.send = [transport](const std::uint8_t* bytes,
                               std::uint64_t length) -> TransportResult<std::uint64_t> {
    if (!transport->socket) return NotConnected().error();
    if (length == 0) return std::uint64_t{0};
    auto written = transport->socket->Write(std::span<const std::uint8_t>(bytes, length));
    // The count may be less than length; the caller must send the rest itself.
    if (written) return std::uint64_t{*written};
    if (written.error().code == netcore::ErrorCode::WOULD_BLOCK) {
      return written.convert_error(ErrorCode::WOULD_BLOCK);
    }
    return written.convert_error(ConvertNetcoreErrorCode, "socket write failed");
  };
  callbacks.recv = [transport](std::uint8_t* buffer,
                               std::uint64_t capacity) -> TransportResult<std::uint64_t> {
    if (!transport->socket) return NotConnected().error();
    // Answered here because a system read of zero bytes returns 0, just as the end of the stream
    // does.
    if (capacity == 0) return std::uint64_t{0};
    auto read = transport->socket->Read(std::span<std::uint8_t>(buffer, capacity));
    if (read) return std::uint64_t{*read};
    const auto code = read.error().code;
    // Both are ordinary outcomes of polling a connection, so their messages get no "socket read
    // failed" prefix.
    if (code == netcore::ErrorCode::WOULD_BLOCK || code == netcore::ErrorCode::CONNECTION_CLOSED) {
      return read.convert_error(ConvertNetcoreErrorCode);
    }
    return read.convert_error(ConvertNetcoreErrorCode, "socket read failed");
  };
  // Returns nothing, so readiness, timeout and cancellation look alike; the caller learns the
  // outcome from its next send or recv. Without a socket it returns at once.
  callbacks.wait = [transport](bool want_write, std::uint64_t timeout_ms) {
    if (transport->socket) {
      WaitForSocket(*transport->socket, want_write, timeout_ms, transport->cancel);
    }
  };
  callbacks.set_cancel = [transport](const CancelSignal* cancel) { transport->cancel = cancel; };
  return callbacks;
}

}  // namespace quendalith::ngrpc
