#include "ngrpc/tcp_utils.h"

#include <algorithm>

#include "foundations/address.h"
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

TransportResult<netcore::TcpSocket> ConnectNonBlockingSocket(const qsl::string& host,
                                                            std::uint16_t port,
                                                            const Timeout& timeout) {
  auto addresses = netcore::Address::Resolve(netcore::Address::Family::IPV4, host, port,
                                             timeout.time_remaining_ms());
  if (!addresses) {
    return addresses.convert_error(
        ConvertNetcoreErrorCode,
        qsl::isprintf("failed to resolve address %s:%u", host.c_str(), unsigned{port}));
  }
  const netcore::Address& address = addresses->front();
  auto socket = netcore::TcpSocket::Create(address.family());
  if (!socket) return socket.convert_error(ConvertNetcoreErrorCode, "failed to create TCP socket");
  if (auto connected = socket->Connect(address, timeout.time_remaining_ms()); !connected) {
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
  if (auto mode = socket->SetMode(netcore::SocketMode::NON_BLOCKING); !mode) {
    return mode.convert_error(ConvertNetcoreErrorCode, "failed to make TCP socket non-blocking");
  }
  // Tuning only: the connection works without these.
  (void)socket->SetTcpNodelay(true);
  (void)socket->SetSendBufferSize(32768);
  (void)socket->SetRecvBufferSize(32768);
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
