// Test support for the socket layer: loopback endpoints only.
#ifndef QUENDALITH_FOUNDATIONS_SOCKET_TEST_SUPPORT_H_
#define QUENDALITH_FOUNDATIONS_SOCKET_TEST_SUPPORT_H_

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string_view>

#include "foundations/address.h"
#include "foundations/tcp_socket.h"
#include "foundations/udp_socket.h"

namespace quendalith::shunt::netcore::testing_support {

// Port 0 lets the system pick a free port at bind, so tests do not compete for a fixed one.
inline Address Loopback(Address::Family family, std::uint16_t port = 0) {
  return detail::LoopbackAddress(family, port);
}

inline Address Any(Address::Family family, std::uint16_t port = 0) {
  return Address::Wildcard(family, port).value();
}

// The span borrows the text's memory, which must outlive it. A string literal's closing NUL is not
// part of the bytes.
inline std::span<const std::uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::string_view Text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Uses EXPECT rather than ASSERT because a fatal assertion returns without a value, which a
// function returning a socket cannot do.
inline UdpSocket BoundUdp(const Address& address) {
  auto socket = UdpSocket::Create(address.family());
  EXPECT_TRUE(socket.ok()) << socket.message();
  auto bound = socket.value().Bind(address);
  EXPECT_TRUE(bound.ok()) << bound.message();
  return std::move(socket).value();
}

// A listening socket on an ephemeral loopback port.
inline TcpSocket Listener(Address::Family family, std::uint32_t backlog = 0) {
  auto socket = TcpSocket::Create(family);
  EXPECT_TRUE(socket.ok()) << socket.message();
  // Binds to port 0, so the caller has to ask the socket for the port it really got before
  // connecting to it.
  EXPECT_TRUE(socket.value().Bind(Loopback(family)).ok());
  auto listening = socket.value().Listen(backlog);
  EXPECT_TRUE(listening.ok()) << listening.message();
  return std::move(socket).value();
}

// Lends the raw descriptor for inspection; the socket goes on using it, so a test must not close
// it.
inline int DescriptorOf(const TcpSocket& socket) { return detail::GetImpl(socket)->descriptor; }
inline int DescriptorOf(const UdpSocket& socket) { return detail::GetImpl(socket)->descriptor; }

template <typename Socket>
bool IsNonBlocking(const Socket& socket) {
  // O_NONBLOCK is a file status flag, hence F_GETFL.
  return (::fcntl(DescriptorOf(socket), F_GETFL) & O_NONBLOCK) != 0;
}

template <typename Socket>
bool IsCloseOnExec(const Socket& socket) {
  // Close-on-exec belongs to the descriptor and not to the open file, so it is read with F_GETFD;
  // F_GETFL would not show it.
  return (::fcntl(DescriptorOf(socket), F_GETFD) & FD_CLOEXEC) != 0;
}

}  // namespace quendalith::shunt::netcore::testing_support

#endif  // QUENDALITH_FOUNDATIONS_SOCKET_TEST_SUPPORT_H_
