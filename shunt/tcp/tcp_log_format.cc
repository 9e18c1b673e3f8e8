/*
 * Turns addresses, identifiers and errors into log text, building a new string on each call. The
 * address list asks the sockets for their addresses at call time, so a peer that has gone away
 * shows up in the text and does not fail the call. The pooled-socket overload gathers plain
 * pointers and passes them to the span overload; the FormatLog that takes a socket puts a prefix
 * before the text of the plain one.
 */
#include "shunt/tcp/tcp_log_format.h"

#include <cstdio>

namespace quendalith::shunt::connection {
namespace {

Result<netcore::Address, netcore::ErrorCode> AddressOf(const BufferedSocket* socket,
                                                       bool remote) {
  return remote ? socket->socket().remote_address() : socket->socket().local_address();
}

qsl::string Decimal(std::uint64_t value) {
  // The largest 64-bit value has 20 digits, so the text and its terminator fit and n is the full
  // length.
  char text[24];
  const int n = std::snprintf(text, sizeof(text), "%llu", static_cast<unsigned long long>(value));
  return qsl::string(text, static_cast<std::size_t>(n));
}

}  // namespace

qsl::string ClientIdToString(std::uint64_t identifier) {
  // Sixteen digits and the terminator; 255 becomes 00000000000000ff.
  char text[17];
  std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(identifier));
  return qsl::string(text, 16);
}

qsl::string TcpOptionsToString(SecurityLayer security, std::uint8_t socket_count) {
  qsl::string out;
  // A count of 0 reads as singleplex too.
  if (socket_count <= 1) {
    out = "singleplex";
  } else {
    out = Decimal(socket_count);
    out.append("-multiplexed");
  }
  // Only the value 1 reads as TLS; 7 gives " insecure".
  out.append(security == 1 ? " TLS" : " insecure");
  return out;
}

qsl::string SocketListToAddressString(std::span<const BufferedSocket* const> sockets,
                                      bool remote) {
  if (sockets.empty()) return "<none>";
  auto first = AddressOf(sockets[0], remote);
  if (sockets.size() == 1) return first.ok() ? first->string() : qsl::string("<unknown>");
  // One unreadable address anywhere in the list rules out the shared-host form.
  bool same_host = first.ok();
  const qsl::string host = first.ok() ? first->address_string() : qsl::string();
  for (std::size_t i = 1; same_host && i < sockets.size(); ++i) {
    auto other = AddressOf(sockets[i], remote);
    same_host = other.ok() && other->address_string() == host;
  }
  qsl::string out;
  if (same_host) {
    out = host;
    out.append(":{");
  } else {
    out = "{";
  }
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    if (i > 0) out.append(",");
    // Addresses are read again here, so one that passed the host check can still come out as
    // "<unknown>" inside "host:{...}".
    auto address = AddressOf(sockets[i], remote);
    if (!address.ok()) {
      out.append("<unknown>");
    } else if (same_host) {
      out.append(Decimal(address->port()));
    } else {
      out.append(address->string());
    }
  }
  out.append("}");
  return out;
}

qsl::string SocketListToAddressString(std::span<const PooledSocket> sockets, bool remote) {
  qsl::vector<const BufferedSocket*> plain;
  plain.reserve(sockets.size());
  for (const auto& socket : sockets) plain.push_back(socket.get());
  return SocketListToAddressString(std::span<const BufferedSocket* const>(plain), remote);
}

qsl::string FormatLog(std::string_view message, const std::optional<ErrorT<ErrorCode>>& error) {
  qsl::string out(message);
  if (error.has_value()) {
    out.append(": ");
    out.append(ErrorToString(*error));
  }
  return out;
}

qsl::string FormatLog(const netcore::TcpSocket& socket, std::string_view message,
                      const std::optional<ErrorT<ErrorCode>>& error) {
  auto remote = socket.remote_address();
  if (!remote.ok()) return FormatLog(message, error);
  qsl::string out = remote->string();
  out.append(": ");
  out.append(FormatLog(message, error));
  return out;
}

}  // namespace quendalith::shunt::connection
