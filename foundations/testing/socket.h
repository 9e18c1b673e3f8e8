// Test support for the socket layer: loopback endpoints only.
#ifndef QUENDALITH_FOUNDATIONS_TESTING_SOCKET_H_
#define QUENDALITH_FOUNDATIONS_TESTING_SOCKET_H_

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <span>
#include <string_view>

#include "foundations/address.h"
#include "foundations/tcp_socket.h"
#include "foundations/udp_socket.h"

namespace quendalith::shunt::netcore::testing_support {

// Port 0 leaves the choice to the system at bind time, so tests running side by side do not
// compete for a fixed port.
inline Address Loopback(Address::Family family, std::uint16_t port = 0) {
  return detail::LoopbackAddress(family, port);
}

inline Address Any(Address::Family family, std::uint16_t port = 0) {
  return Address::Wildcard(family, port).value();
}

// A view, not a copy: the text must outlive the span, so a temporary std::string is good only
// within the same full expression. The length comes from size(), so embedded zero bytes are kept.
inline std::span<const std::uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::string_view Text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Checks with EXPECT because gtest's ASSERT macros return without a value and so compile only in
// void functions.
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
  // Must come before Listen: the system would give an unbound socket the wildcard address, not
  // loopback.
  EXPECT_TRUE(socket.value().Bind(Loopback(family)).ok());
  auto listening = socket.value().Listen(backlog);
  EXPECT_TRUE(listening.ok()) << listening.message();
  return std::move(socket).value();
}

// The socket keeps ownership, so callers must not close the result. A moved-from socket has a null
// impl and must not be passed.
inline int DescriptorOf(const TcpSocket& socket) { return detail::GetImpl(socket)->descriptor; }
inline int DescriptorOf(const UdpSocket& socket) { return detail::GetImpl(socket)->descriptor; }

template <typename Socket>
bool IsNonBlocking(const Socket& socket) {
  // Needs an open descriptor: on failure fcntl returns -1, which has every bit set and would read
  // as true.
  return (::fcntl(DescriptorOf(socket), F_GETFL) & O_NONBLOCK) != 0;
}

template <typename Socket>
bool IsCloseOnExec(const Socket& socket) {
  // Close-on-exec belongs to the descriptor, not the open file, hence F_GETFD rather than F_GETFL.
  return (::fcntl(DescriptorOf(socket), F_GETFD) & FD_CLOEXEC) != 0;
}

// Create: UNSPECIFIED refused by the library, an unknown family by the
// system; the sockets made are blocking and close-on-exec.
template <typename Socket>
void ExpectCreateChecksTheFamily() {
  auto unspecified = Socket::Create(Address::Family::UNSPECIFIED);
  ASSERT_TRUE(unspecified.has_error());
  EXPECT_EQ(unspecified.error().code, ErrorCode::INVALID_STATE);
  EXPECT_EQ(unspecified.message(), "cannot create socket with unspecified family");

  for (auto unknown : {3u, 7u}) {
    auto bad = Socket::Create(static_cast<Address::Family>(unknown));
    ASSERT_TRUE(bad.has_error());
    EXPECT_EQ(bad.error().code, ErrorCode::OTHER);  // EAFNOSUPPORT from the system
    EXPECT_FALSE(bad.message().empty());
  }
  for (Address::Family family : {Address::Family::IPV4, Address::Family::IPV6}) {
    auto socket = Socket::Create(family);
    ASSERT_TRUE(socket.ok()) << socket.message();
    EXPECT_TRUE(IsCloseOnExec(socket.value()));
    EXPECT_FALSE(IsNonBlocking(socket.value()));
  }
}

// A move leaves the source empty; a move assignment over an open handle
// closes the socket that handle held instead of leaking it.
template <typename Socket>
void ExpectMovesTransferOwnership(Socket first, Socket second) {
  // Noted before the moves, since afterwards the sources have no impl to read them from. Both
  // sockets are open here, so the numbers differ.
  const int first_descriptor = DescriptorOf(first);
  const int second_descriptor = DescriptorOf(second);
  Socket target = std::move(first);
  EXPECT_EQ(detail::GetImpl(first), nullptr);
  EXPECT_EQ(DescriptorOf(target), first_descriptor);
  EXPECT_TRUE(target.local_address().ok());

  target = std::move(second);
  EXPECT_EQ(detail::GetImpl(second), nullptr);
  EXPECT_EQ(DescriptorOf(target), second_descriptor);
  // Cleared so that an EBADF below can only come from this fcntl. With descriptors 5 and 6, target
  // now reports 6 and querying 5 must fail. Another thread opening a file meanwhile could reuse 5
  // and upset the check.
  errno = 0;
  EXPECT_EQ(::fcntl(first_descriptor, F_GETFD), -1) << "the replaced socket is still open";
  EXPECT_EQ(errno, EBADF);
  EXPECT_TRUE(target.local_address().ok());
}

}  // namespace quendalith::shunt::netcore::testing_support

#endif  // QUENDALITH_FOUNDATIONS_TESTING_SOCKET_H_
