// The library's owning handle of one TCP socket: thin wrappers over the
// socket calls that return a Result with the socket layer's codes, plus
//  - Accept and Connect that wait with a time-out even on a blocking
//    socket (non-blocking for the duration of the call, then polling), and
//    leave the socket in the mode they found;
//  - Shutdown from another thread, which ends such a wait at once through a
//    private wake-up UDP socket (bound to loopback and connected to itself,
//    so no other sender can end the wait);
//  - writes that never raise SIGPIPE.
//
// Ownership: the handle owns the descriptor and closes it on destruction;
// it is move-only and every other operation is const, so one handle is
// shared by reference between a waiting thread and a shutting-down thread.
// Arguments are not checked beyond what the system does.
//
// Threads: one thread may wait in Accept, Connect, Read or Write while
// another calls Shutdown. Only Shutdown and the installing and removing of
// the wake-up socket take the record's mutex; other calls on one socket are
// not synchronised with each other. At most one Accept/Connect waits on a
// socket at a time; a second fails with "concurrent Accept/Connect calls".
#ifndef QUENDALITH_FOUNDATIONS_TCP_SOCKET_H_
#define QUENDALITH_FOUNDATIONS_TCP_SOCKET_H_

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <utility>

#include "foundations/address.h"
#include "foundations/qsl_memory.h"
#include "foundations/result.h"
#include "foundations/socket_error.h"
#include "foundations/udp_socket.h"

namespace quendalith::shunt::netcore {

class TcpSocket;

namespace detail {
// Owns the descriptor: whoever frees the record (destruction or a move
// assignment over an open handle) closes it.
struct TcpSocketImpl {
  TcpSocketImpl() = default;
  ~TcpSocketImpl();
  TcpSocketImpl(const TcpSocketImpl&) = delete;
  TcpSocketImpl& operator=(const TcpSocketImpl&) = delete;
  int descriptor = -1;
  // Present only while an Accept or Connect of a blocking socket waits.
  qsl::unique_ptr<UdpSocket> shutdown_socket;
  // Set while an Accept or Connect has made a blocking socket non-blocking:
  // a second one must neither take the borrowed mode for the socket's own
  // nor restore it.
  bool waiting = false;
  // Set by every Shutdown: a waiting call then reports the shutdown even
  // when the socket's own failure comes first, and a later wait ends at once.
  bool shutdown_requested = false;
  // Guards shutdown_socket, the two flags and the mode switch of a waiting call.
  std::mutex mutex;
};
TcpSocketImpl* GetImpl(const TcpSocket& socket);
// Whether an Accept or Connect currently waits with its wake-up socket
// installed (a Shutdown now is sure to end it).
bool IsWaitInterruptible(const TcpSocket& socket);
// A UDP socket on an ephemeral loopback port of the family, connected to
// itself: only its own Shutdown can make it readable.
[[nodiscard]] Result<UdpSocket, ErrorCode> MakeShutdownSocket(Address::Family family);
// Where a gathered write that sent `written` bytes (fewer than all) left
// off: the index of the span to go on with and the offset inside it.
std::pair<std::size_t, std::size_t> GatheredWriteResumePoint(
    std::span<const std::span<const std::uint8_t>> spans, std::size_t written);
}  // namespace detail

class TcpSocket {
 public:
  enum class ShutdownType : std::uint32_t { SEND = 0, RECEIVE = 1, BOTH = 2 };

  TcpSocket(TcpSocket&&) noexcept = default;
  // Closes the socket this handle held before.
  TcpSocket& operator=(TcpSocket&&) noexcept = default;
  ~TcpSocket() = default;

  // A blocking, close-on-exec socket. UNSPECIFIED fails with INVALID_STATE
  // "cannot create socket with unspecified family".
  [[nodiscard]] static Result<TcpSocket, ErrorCode> Create(Address::Family family);

  [[nodiscard]] Result<result_detail::PlaceholderT, ErrorCode> Bind(const Address& address) const;
  // Backlog 0 means 128; values above INT32_MAX are clamped.
  [[nodiscard]] Result<result_detail::PlaceholderT, ErrorCode> Listen(std::uint32_t backlog) const;

  // A new blocking socket. Fails with TIMED_OUT "accept timed out",
  // SHUT_DOWN "shutdown called during accept", CONNECTION_CLOSED "hang up
  // during accept", OTHER "unknown accept error", or a system error; a
  // non-blocking listener with nothing pending gives WOULD_BLOCK at once.
  [[nodiscard]] Result<TcpSocket, ErrorCode> Accept(std::uint64_t timeout_ms) const;
  // Fails with TIMED_OUT "connection timed out", SHUT_DOWN "shutdown called
  // during connect", CONNECTION_CLOSED "hang up during connection" or for a
  // refusal, UNKNOWN "unknown connection error", or a system error. A
  // non-blocking socket succeeds at once with the connection in progress.
  [[nodiscard]] Result<result_detail::PlaceholderT, ErrorCode> Connect(
      const Address& address, std::uint64_t timeout_ms) const;

  // At least 1 byte unless the span is empty (0 without a system call); a
  // closed connection fails with CONNECTION_CLOSED "connection closed".
  [[nodiscard]] Result<std::size_t, ErrorCode> Read(std::span<std::uint8_t> buffer) const;
  // Possibly fewer bytes than asked.
  [[nodiscard]] Result<std::size_t, ErrorCode> Write(std::span<const std::uint8_t> bytes) const;
  // One gathered send of all spans (at most 1024 spans, the system's limit).
  [[nodiscard]] Result<std::size_t, ErrorCode> Write(
      std::span<const std::span<const std::uint8_t>> spans) const;

  [[nodiscard]] Result<result_detail::PlaceholderT, ErrorCode> SetMode(SocketMode mode) const;
  [[nodiscard]] Result<result_detail::PlaceholderT, ErrorCode> SetTcpNodelay(bool enable) const;
  [[nodiscard]] Result<result_detail::PlaceholderT, ErrorCode> SetReusePort(bool enable) const;
  [[nodiscard]] Result<result_detail::PlaceholderT, ErrorCode> SetKeepalive(bool enable) const;
  // Idle and interval are rounded up to whole seconds; all three are set
  // even when `enable` is false. Stops at the first failure.
  [[nodiscard]] Result<result_detail::PlaceholderT, ErrorCode> SetKeepalive(
      bool enable, std::uint32_t idle_ms, std::uint32_t interval_ms, std::uint32_t count) const;
  [[nodiscard]] Result<result_detail::PlaceholderT, ErrorCode> SetSendBufferSize(
      std::uint32_t bytes) const;
  [[nodiscard]] Result<result_detail::PlaceholderT, ErrorCode> SetRecvBufferSize(
      std::uint32_t bytes) const;

  // Wakes a waiting Accept or Connect, then shuts the given directions.
  [[nodiscard]] Result<result_detail::PlaceholderT, ErrorCode> Shutdown(ShutdownType type) const;

  [[nodiscard]] Result<Address, ErrorCode> local_address() const;
  [[nodiscard]] Result<Address, ErrorCode> remote_address() const;
  // The socket's pending error, if any.
  [[nodiscard]] Result<result_detail::PlaceholderT, ErrorCode> check_socket_error() const;
  // Bytes in the kernel's send queue that the peer has not acknowledged
  // yet; 0 when the system cannot tell.
  std::uint64_t unacknowledged_bytes() const;

 private:
  explicit TcpSocket(qsl::unique_ptr<detail::TcpSocketImpl> impl) : impl_(std::move(impl)) {}
  [[nodiscard]] static Result<TcpSocket, ErrorCode> Wrap(int descriptor);
  [[nodiscard]] Result<result_detail::PlaceholderT, ErrorCode> AddShutdownSocket() const;
  void RemoveShutdownSocket() const;
  friend detail::TcpSocketImpl* detail::GetImpl(const TcpSocket& socket);
  friend class ShutdownSocketScope;
  friend class ScopedNonBlocking;

  qsl::unique_ptr<detail::TcpSocketImpl> impl_;
};

// Writes every byte on a blocking socket, completing partial writes.
[[nodiscard]] Result<result_detail::PlaceholderT, ErrorCode> BlockingWriteAll(
    const TcpSocket& socket, std::span<const std::uint8_t> bytes);
// Every byte of every span, in order.
[[nodiscard]] Result<result_detail::PlaceholderT, ErrorCode> BlockingWriteAll(
    const TcpSocket& socket, std::span<const std::span<const std::uint8_t>> spans);

}  // namespace quendalith::shunt::netcore

#endif  // QUENDALITH_FOUNDATIONS_TCP_SOCKET_H_
