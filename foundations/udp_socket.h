// The library's owning handle of one UDP socket: bind, settings, single and
// batched send and receive (one system call moves a whole batch), and
// Shutdown, which wakes a thread blocked in a receive on the socket.
//
// Ownership: the handle owns the descriptor and closes it on destruction;
// it is move-only. Every other operation is const and returns a Result with
// the socket layer's codes; a failing system call gives the errno's code and
// the system's text. Arguments are not checked beyond what the system does.
//
// Threads: one thread may receive while others send on the same socket, and
// Shutdown is meant to be called from another thread than the receiver.
// Nobody may move or destroy the handle while another thread uses it.
#ifndef QUENDALITH_FOUNDATIONS_UDP_SOCKET_H_
#define QUENDALITH_FOUNDATIONS_UDP_SOCKET_H_

#include <cstddef>
#include <cstdint>
#include <span>

#include "foundations/address.h"
#include "foundations/qsl_memory.h"
#include "foundations/result.h"
#include "foundations/socket_error.h"

namespace quendalith::shunt::netcore {

// One slot of a batched receive. The caller owns the buffer and the address.
struct UdpRecvMessage {
  // Out: the sender; may be null when the caller does not want it. Its
  // length is set to the sender's real address length.
  Address* source = nullptr;
  // In: where the datagram goes and how much room there is. Out: shrunk to
  // the datagram's length (at most the room given).
  std::span<std::uint8_t> buffer;
  // Out: the datagram was longer than the buffer; its tail was dropped.
  bool truncated = false;
};

// One datagram of a batched send; both must stay valid during the call.
struct UdpSendMessage {
  const Address* destination = nullptr;
  std::span<const std::uint8_t> payload;
};

class UdpSocket;

namespace detail {
// Owns the descriptor: whoever frees the record (destruction or a move
// assignment over an open handle) closes it.
struct UdpSocketImpl {
  UdpSocketImpl() = default;
  ~UdpSocketImpl();
  UdpSocketImpl(const UdpSocketImpl&) = delete;
  UdpSocketImpl& operator=(const UdpSocketImpl&) = delete;
  int descriptor = -1;
};
UdpSocketImpl* GetImpl(const UdpSocket& socket);
}  // namespace detail

class UdpSocket {
 public:
  UdpSocket(UdpSocket&& other) noexcept = default;
  // Closes the socket this handle held before.
  UdpSocket& operator=(UdpSocket&& other) noexcept = default;
  ~UdpSocket() = default;

  // A blocking, close-on-exec socket of the family. UNSPECIFIED fails with
  // INVALID_STATE "cannot create socket with unspecified family".
  [[nodiscard]] static Result<UdpSocket, ErrorCode> Create(Address::Family family);

  [[nodiscard]] Result<result_detail::PlaceholderT, ErrorCode> Bind(const Address& address) const;
  [[nodiscard]] Result<result_detail::PlaceholderT, ErrorCode> SetMode(SocketMode mode) const;
  [[nodiscard]] Result<result_detail::PlaceholderT, ErrorCode> SetReusePort(bool enable) const;
  // Sizes above INT32_MAX are clamped.
  [[nodiscard]] Result<result_detail::PlaceholderT, ErrorCode> SetRecvBufferSize(
      std::uint32_t bytes) const;
  [[nodiscard]] Result<result_detail::PlaceholderT, ErrorCode> SetSendBufferSize(
      std::uint32_t bytes) const;

  // One datagram (an empty span sends a zero-length datagram).
  [[nodiscard]] Result<result_detail::PlaceholderT, ErrorCode> Send(
      const Address& destination, std::span<const std::uint8_t> payload) const;
  // One sendmmsg: returns how many datagrams went out, from the first on;
  // the caller sends the rest again or drops them.
  [[nodiscard]] Result<std::size_t, ErrorCode> Send(
      std::span<const UdpSendMessage> messages) const;
  // One recvmmsg: on a blocking socket waits for the first datagram, then
  // takes whatever else is already queued, one per slot. Returns the number
  // of slots filled from the first; the others are left as they were.
  [[nodiscard]] Result<std::size_t, ErrorCode> Receive(std::span<UdpRecvMessage> slots) const;

  [[nodiscard]] Result<Address, ErrorCode> local_address() const;

  // Wakes a receiver blocked on this socket: sends the socket one empty
  // datagram from itself (to its bound address, or to the loopback address
  // of its family when bound to the any-address). The socket stays open.
  [[nodiscard]] Result<result_detail::PlaceholderT, ErrorCode> Shutdown() const;

 private:
  explicit UdpSocket(qsl::unique_ptr<detail::UdpSocketImpl> impl) : impl_(std::move(impl)) {}
  friend detail::UdpSocketImpl* detail::GetImpl(const UdpSocket& socket);

  qsl::unique_ptr<detail::UdpSocketImpl> impl_;
};

}  // namespace quendalith::shunt::netcore

#endif  // QUENDALITH_FOUNDATIONS_UDP_SOCKET_H_
