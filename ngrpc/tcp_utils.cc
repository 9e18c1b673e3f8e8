#include "ngrpc/tcp_utils.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "foundations/address.h"
#include "foundations/cancellable_resolve.h"
#include "foundations/isprintf.h"
#include "foundations/selector.h"

namespace quendalith::ngrpc {

namespace netcore = shunt::netcore;

ErrorCode ConvertNetcoreErrorCode(netcore::ErrorCode code) {
  switch (code) {
    case netcore::ErrorCode::WOULD_BLOCK: return ErrorCode::WOULD_BLOCK;
    case netcore::ErrorCode::CONNECTION_CLOSED: return ErrorCode::PEER_CLOSED;
    case netcore::ErrorCode::ADDRESS_UNAVAILABLE:
    case netcore::ErrorCode::UNREACHABLE: return ErrorCode::UNREACHABLE;
    case netcore::ErrorCode::TIMED_OUT: return ErrorCode::TIMED_OUT;
    default: return ErrorCode::OTHER;
  }
}

namespace {

// The socket layer names no code for a system without memory (ENOMEM,
// ENOBUFS) or an allocation that failed: its text tells.
bool IsOutOfMemory(std::string_view message) {
  return message == std::strerror(ENOMEM) || message == std::strerror(ENOBUFS);
}

// Connects a non-blocking socket and waits for the connect in progress:
// done, refused, timed out or cancelled (SHUT_DOWN "connect cancelled").
// Fails with the texts TcpSocket::Connect gives.
Result<result_detail::PlaceholderT, netcore::ErrorCode> ConnectWithin(
    const netcore::TcpSocket& socket, const netcore::Address& address, const Timeout& timeout,
    const CancelSignal* cancel) {
  if (auto started = socket.Connect(address, timeout.time_remaining_ms()); !started) {
    return started;
  }
  while (true) {
    if (IsCancelled(cancel)) return MakeError(netcore::ErrorCode::SHUT_DOWN, "connect cancelled");
    netcore::Selector selector;
    selector.tcp_socket = &socket;
    selector.wanted = netcore::Selector::kWritable;
    const std::uint64_t remaining = timeout.time_remaining_ms();
    auto ready = SelectOrCancel(selector, remaining, cancel);
    if (!ready) return ready.forward_error();
    if (IsCancelled(cancel)) continue;
    if (*ready == 0) {
      // A wait cut short to look at a signal without a descriptor.
      if (remaining > 0 && !timeout.expired()) continue;
      return MakeError(netcore::ErrorCode::TIMED_OUT, "connection timed out");
    }
    // The pending error first: a refused connect shows as a hang-up too.
    if (auto pending = socket.check_socket_error(); !pending) return pending;
    if ((selector.ready & netcore::Selector::kHangUp) != 0) {
      return MakeError(netcore::ErrorCode::CONNECTION_CLOSED, "hang up during connection");
    }
    if ((selector.ready & netcore::Selector::kWritable) == 0) {
      return MakeError(netcore::ErrorCode::UNKNOWN, "unknown connection error");
    }
    return {};
  }
}

}  // namespace

TransportResult<netcore::TcpSocket> ConnectNonBlockingSocket(const qsl::string& host,
                                                            std::uint16_t port,
                                                            const Timeout& timeout,
                                                            const CancelSignal* cancel) {
  auto addresses = netcore::ResolveCancellable(
      netcore::Address::Family::IPV4, host, port, timeout.time_remaining_ms(),
      cancel == nullptr ? qsl::function<bool()>()
                        : qsl::function<bool()>([cancel] { return cancel->cancelled(); }));
  if (IsCancelled(cancel)) return CancelledError();
  if (!addresses) {
    return addresses.convert_error(
        ConvertNetcoreErrorCode,
        qsl::isprintf("failed to resolve address %s:%u", host.c_str(), unsigned{port}));
  }
  const netcore::Address& address = addresses->front();
  auto socket = netcore::TcpSocket::Create(address.family());
  if (!socket) {
    if (IsOutOfMemory(socket.error().message)) {
      return MakeError(ErrorCode::OUT_OF_MEMORY, "failed to create TCP socket: out of memory");
    }
    return socket.convert_error(ConvertNetcoreErrorCode, "failed to create TCP socket");
  }
  // Non-blocking from the start: the connect's wait watches the cancel too.
  if (auto mode = socket->SetMode(netcore::SocketMode::NON_BLOCKING); !mode) {
    return mode.convert_error(ConvertNetcoreErrorCode, "failed to make TCP socket non-blocking");
  }
  if (auto connected = ConnectWithin(*socket, address, timeout, cancel); !connected) {
    if (IsCancelled(cancel)) return CancelledError();
    if (connected.error().code == netcore::ErrorCode::CONNECTION_CLOSED) {
      // Refused (or reset) before any byte was exchanged: nobody serves
      // that address, which is an unreachable host, not a broken peer.
      return MakeError(ErrorCode::UNREACHABLE,
                       qsl::isprintf("failed to connect TCP socket to %s:%u: connection refused (%s)",
                                     host.c_str(), unsigned{port},
                                     qsl::string(connected.error().message).c_str()));
    }
    return connected.convert_error(ConvertNetcoreErrorCode, "failed to connect TCP socket");
  }
  // Tuning only: the connection works without these.
  (void)socket->SetTcpNodelay(true);
  (void)socket->SetSendBufferSize(32768);
  // The receive buffer stays the kernel's to tune: a fixed one pins TCP's
  // window too (32 KiB, doubled by the kernel, carries about 1 MB/s over a
  // 50 ms path), whatever HTTP/2's windows allow.
  return std::move(*socket);
}

Result<std::size_t, netcore::ErrorCode> SelectOrCancel(netcore::Selector& selector,
                                                       std::uint64_t timeout_ms,
                                                       const CancelSignal* cancel) {
  if (cancel == nullptr) return netcore::Select(&selector, 1, timeout_ms);
  if (cancel->cancelled()) return std::size_t{0};
  if (cancel->descriptor() < 0) {
    return netcore::Select(&selector, 1, std::min(timeout_ms, CancelSignal::kFallbackStepMs));
  }
  netcore::Selector entries[2];
  entries[0] = selector;
  entries[1].descriptor = cancel->descriptor();
  entries[1].wanted = netcore::Selector::kReadable;
  auto ready = netcore::Select(entries, 2, timeout_ms);
  selector.ready = entries[0].ready;
  if (ready && entries[1].ready != 0) --*ready;
  return ready;
}

void WaitForSocket(const netcore::TcpSocket& socket, bool want_write, std::uint64_t timeout_ms,
                   const CancelSignal* cancel) {
  netcore::Selector selector;
  selector.tcp_socket = &socket;
  selector.wanted = netcore::Selector::kReadable;
  if (want_write) selector.wanted |= netcore::Selector::kWritable;
  (void)SelectOrCancel(selector, timeout_ms, cancel);
}

ErrorT<ErrorCode> CancelledError() { return MakeError(ErrorCode::CANCELLED, "call cancelled"); }

}  // namespace quendalith::ngrpc
