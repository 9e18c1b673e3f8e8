#include "foundations/tcp_socket.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "foundations/selector.h"
#include "foundations/socket_ops.h"

namespace quendalith::shunt::netcore {
namespace {

using detail::Done;

std::uint64_t RemainingMs(std::uint64_t deadline) {
  const std::uint64_t now = detail::CoarseNowMs();
  return deadline - std::min(now, deadline);
}

int MsToWholeSeconds(std::uint32_t ms) {
  return static_cast<int>((static_cast<std::uint64_t>(ms) + 999) / 1000);
}

}  // namespace

// Makes a socket non-blocking for one waiting call and puts back the mode
// it found. The switch and the claim of the socket's one waiting slot
// happen together under the record's mutex, so a concurrent second call on
// a blocking socket fails cleanly instead of mistaking the borrowed mode
// for the socket's own. Restore() reports a failure to put the mode back;
// the destructor restores too, for the failure paths, where such an error
// is dropped in favour of the call's own.
class ScopedNonBlocking {
 public:
  explicit ScopedNonBlocking(const TcpSocket& socket) : impl_(*socket.impl_) {}
  ~ScopedNonBlocking() { (void)Restore(); }
  ScopedNonBlocking(const ScopedNonBlocking&) = delete;
  ScopedNonBlocking& operator=(const ScopedNonBlocking&) = delete;

  [[nodiscard]] Done Enter() {
    std::lock_guard<std::mutex> lock(impl_.mutex);
    if (impl_.waiting) {
      return MakeError(ErrorCode::INVALID_STATE, "concurrent Accept/Connect calls");
    }
    const int flags = ::fcntl(impl_.descriptor, F_GETFL);
    if (flags < 0) return detail::LastError();
    was_non_blocking_ = (flags & O_NONBLOCK) != 0;
    if (was_non_blocking_) return {};
    if (::fcntl(impl_.descriptor, F_SETFL, flags | O_NONBLOCK) < 0) return detail::LastError();
    impl_.waiting = true;
    active_ = true;
    return {};
  }

  [[nodiscard]] Done Restore() {
    if (!active_) return {};
    active_ = false;
    std::lock_guard<std::mutex> lock(impl_.mutex);
    impl_.waiting = false;
    return detail::SetDescriptorMode(impl_.descriptor, SocketMode::BLOCKING);
  }

  bool was_non_blocking() const { return was_non_blocking_; }

 private:
  detail::TcpSocketImpl& impl_;
  bool active_ = false;
  bool was_non_blocking_ = false;
};

// Installs the wake-up socket of a waiting call and removes it on every
// return, before the mode is restored.
class ShutdownSocketScope {
 public:
  explicit ShutdownSocketScope(const TcpSocket& socket) : socket_(socket) {}
  ~ShutdownSocketScope() { Remove(); }
  ShutdownSocketScope(const ShutdownSocketScope&) = delete;
  ShutdownSocketScope& operator=(const ShutdownSocketScope&) = delete;

  [[nodiscard]] Done Add() {
    auto added = socket_.AddShutdownSocket();
    installed_ = added.ok();
    return added;
  }
  void Remove() {
    if (installed_) socket_.RemoveShutdownSocket();
    installed_ = false;
  }
  // Whether a Shutdown has met this wait.
  bool Requested() const {
    if (!installed_) return false;
    detail::TcpSocketImpl* impl = detail::GetImpl(socket_);
    std::lock_guard<std::mutex> lock(impl->mutex);
    return impl->shutdown_requested;
  }
  // Read without the mutex: this call installed it and only it removes it.
  const UdpSocket* get() const {
    return installed_ ? detail::GetImpl(socket_)->shutdown_socket.get() : nullptr;
  }

 private:
  const TcpSocket& socket_;
  bool installed_ = false;
};

namespace {

// How a wait of Accept or Connect names each way its poll can end.
struct WaitOutcomes {
  std::uint8_t wanted;
  const char* timed_out;
  const char* shut_down;
  const char* hang_up;
  ErrorCode unknown_code;
  const char* unknown;
};

constexpr WaitOutcomes kAcceptWait{Selector::kReadable,       "accept timed out",
                                   "shutdown called during accept", "hang up during accept",
                                   ErrorCode::OTHER,          "unknown accept error"};
constexpr WaitOutcomes kConnectWait{Selector::kWritable,        "connection timed out",
                                    "shutdown called during connect", "hang up during connection",
                                    ErrorCode::UNKNOWN,         "unknown connection error"};

// One poll of the socket together with its wake-up socket. Succeeds when
// the socket shows the wanted readiness; otherwise the first of: poll
// failure, time-out, shutdown, hang-up, pending socket error, unknown.
Done WaitOnce(const TcpSocket& socket, const ShutdownSocketScope& wake,
              const WaitOutcomes& outcomes, std::uint64_t timeout_ms) {
  if (wake.Requested()) return MakeError(ErrorCode::SHUT_DOWN, outcomes.shut_down);
  Selector selectors[2];
  selectors[0].tcp_socket = &socket;
  selectors[0].wanted = outcomes.wanted;
  selectors[1].udp_socket = wake.get();
  selectors[1].wanted = Selector::kReadable;
  auto polled = Select(selectors, 2, timeout_ms);
  if (polled.has_error()) return polled.forward_error();
  if (polled.value() == 0) return MakeError(ErrorCode::TIMED_OUT, outcomes.timed_out);
  if (selectors[1].ready != 0 || wake.Requested()) {
    return MakeError(ErrorCode::SHUT_DOWN, outcomes.shut_down);
  }
  // The pending error first: a refused connect shows as a hang-up too,
  // and "Connection refused" says more than the hang-up does.
  if (auto pending = socket.check_socket_error(); pending.has_error()) return pending;
  if ((selectors[0].ready & Selector::kHangUp) != 0) {
    return MakeError(ErrorCode::CONNECTION_CLOSED, outcomes.hang_up);
  }
  if ((selectors[0].ready & outcomes.wanted) == 0) {
    return MakeError(outcomes.unknown_code, outcomes.unknown);
  }
  return {};
}

}  // namespace

namespace detail {

TcpSocketImpl* GetImpl(const TcpSocket& socket) { return socket.impl_.get(); }

std::pair<std::size_t, std::size_t> GatheredWriteResumePoint(
    std::span<const std::span<const std::uint8_t>> spans, std::size_t written) {
  std::size_t i = 0;
  while (i < spans.size() && written > spans[i].size()) {
    written -= spans[i].size();
    ++i;
  }
  return {i, written};
}

bool IsWaitInterruptible(const TcpSocket& socket) {
  TcpSocketImpl* impl = GetImpl(socket);
  std::lock_guard<std::mutex> lock(impl->mutex);
  return impl->shutdown_socket != nullptr;
}

Result<UdpSocket, ErrorCode> MakeShutdownSocket(Address::Family family) {
  auto socket = UdpSocket::Create(family);
  if (socket.has_error()) return socket.forward_error();
  // Loopback, never the any-address: a remote sender must not be able to
  // end a wait. Connected to itself, so a local one cannot either.
  auto bound = socket.value().Bind(LoopbackAddress(family, 0));
  if (bound.has_error()) return bound.forward_error();
  auto local = socket.value().local_address();
  if (local.has_error()) return local.forward_error();
  const int descriptor = GetImpl(socket.value())->descriptor;
  if (::connect(descriptor, local.value().sockaddr_data(), local.value().length()) < 0) {
    return LastError();
  }
  return std::move(socket).value();
}

}  // namespace detail

detail::TcpSocketImpl::~TcpSocketImpl() {
  if (descriptor >= 0) ::close(descriptor);
}

Result<TcpSocket, ErrorCode> TcpSocket::Wrap(int descriptor) {
  auto impl = qsl::make_unique<detail::TcpSocketImpl>();
  if (impl == nullptr) {
    ::close(descriptor);
    return detail::GetErrnoError(ENOMEM);
  }
  impl->descriptor = descriptor;
  return TcpSocket(std::move(impl));
}

Result<TcpSocket, ErrorCode> TcpSocket::Create(Address::Family family) {
  auto descriptor = detail::OpenSocket(family, SOCK_STREAM, IPPROTO_TCP);
  if (descriptor.has_error()) return descriptor.forward_error();
  return Wrap(descriptor.value());
}

Done TcpSocket::Bind(const Address& address) const {
  return detail::BindDescriptor(impl_->descriptor, address);
}

Done TcpSocket::Listen(std::uint32_t backlog) const {
  const int value = backlog == 0 ? 128 : detail::ClampToInt(backlog);
  if (::listen(impl_->descriptor, value) < 0) return detail::LastError();
  return {};
}

Done TcpSocket::AddShutdownSocket() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (impl_->shutdown_socket != nullptr) {
    return MakeError(ErrorCode::INVALID_STATE, "concurrent Accept/Connect calls");
  }
  auto local = local_address();
  if (local.has_error()) return local.forward_error();
  auto socket = detail::MakeShutdownSocket(local.value().family());
  if (socket.has_error() && local.value().family() == Address::Family::IPV6) {
    // A host can serve IPv6 without ::1 on its loopback; the wake-up works
    // from any family.
    socket = detail::MakeShutdownSocket(Address::Family::IPV4);
  }
  if (socket.has_error()) return socket.forward_error();
  auto owned = qsl::make_unique<UdpSocket>(std::move(socket).value());
  if (owned == nullptr) return detail::GetErrnoError(ENOMEM);
  impl_->shutdown_socket = std::move(owned);
  return {};
}

void TcpSocket::RemoveShutdownSocket() const {
  qsl::unique_ptr<UdpSocket> removed;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    removed = std::move(impl_->shutdown_socket);
  }
}

Result<TcpSocket, ErrorCode> TcpSocket::Accept(std::uint64_t timeout_ms) const {
  ScopedNonBlocking mode(*this);
  if (auto entered = mode.Enter(); entered.has_error()) return entered.forward_error();
  ShutdownSocketScope wake(*this);
  if (!mode.was_non_blocking()) {
    if (auto added = wake.Add(); added.has_error()) return added.forward_error();
  }
  const std::uint64_t deadline =
      detail::CoarseNowMs() + std::min(timeout_ms, Address::kMaxTimeoutMs);

  for (;;) {
    const int accepted = ::accept4(impl_->descriptor, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted >= 0) {
      wake.Remove();
      Done restored = mode.Restore();
      auto socket = Wrap(accepted);
      if (socket.has_error()) return socket.forward_error();
      if (auto blocking = socket.value().SetMode(SocketMode::BLOCKING); blocking.has_error()) {
        return blocking.forward_error();
      }
      if (restored.has_error()) return restored.forward_error();
      return socket;
    }
    const int error = errno;
    if (error != EAGAIN || mode.was_non_blocking()) {
      // A listener shut down under a waiting accept fails with its own
      // errno; the caller asked for the shutdown and is told so.
      if (wake.Requested()) {
        return MakeError(ErrorCode::SHUT_DOWN, "shutdown called during accept");
      }
      return detail::GetErrnoError(error);
    }

    if (auto ready = WaitOnce(*this, wake, kAcceptWait, RemainingMs(deadline)); ready.has_error()) {
      return ready.forward_error();
    }
  }
}

Done TcpSocket::Connect(const Address& address, std::uint64_t timeout_ms) const {
  ScopedNonBlocking mode(*this);
  if (auto entered = mode.Enter(); entered.has_error()) return entered.forward_error();

  if (::connect(impl_->descriptor, address.sockaddr_data(), address.length()) == 0) {
    return mode.Restore();
  }
  const int error = errno;
  if (error != EINPROGRESS) return detail::GetErrnoError(error);
  if (mode.was_non_blocking()) return mode.Restore();

  ShutdownSocketScope wake(*this);
  if (auto added = wake.Add(); added.has_error()) return added.forward_error();
  if (auto ready = WaitOnce(*this, wake, kConnectWait, timeout_ms); ready.has_error()) {
    return ready.forward_error();
  }
  wake.Remove();
  return mode.Restore();
}

Result<std::size_t, ErrorCode> TcpSocket::Read(std::span<std::uint8_t> buffer) const {
  if (buffer.empty()) return std::size_t{0};
  ssize_t n;
  // A signal handled while a blocking call waits ends nothing: wait on.
  do {
    n = ::recv(impl_->descriptor, buffer.data(), buffer.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return detail::LastError();
  if (n == 0) return MakeError(ErrorCode::CONNECTION_CLOSED, "connection closed");
  return static_cast<std::size_t>(n);
}

Result<std::size_t, ErrorCode> TcpSocket::Write(std::span<const std::uint8_t> bytes) const {
  ssize_t n;
  do {
    n = ::send(impl_->descriptor, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return detail::LastError();
  return static_cast<std::size_t>(n);
}

Result<std::size_t, ErrorCode> TcpSocket::Write(
    std::span<const std::span<const std::uint8_t>> spans) const {
  detail::ScratchArray<iovec> vectors(spans.size());
  for (std::size_t i = 0; i < spans.size(); ++i) {
    vectors[i].iov_base = const_cast<std::uint8_t*>(spans[i].data());
    vectors[i].iov_len = spans[i].size();
  }
  msghdr message{};
  message.msg_iov = vectors.data();
  message.msg_iovlen = spans.size();
  ssize_t n;
  do {
    n = ::sendmsg(impl_->descriptor, &message, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return detail::LastError();
  return static_cast<std::size_t>(n);
}

Done TcpSocket::SetMode(SocketMode mode) const {
  return detail::SetDescriptorMode(impl_->descriptor, mode);
}

Done TcpSocket::SetTcpNodelay(bool enable) const {
  return detail::SetIntOption(impl_->descriptor, IPPROTO_TCP, TCP_NODELAY, enable ? 1 : 0);
}

Done TcpSocket::SetReusePort(bool enable) const {
  return detail::SetIntOption(impl_->descriptor, SOL_SOCKET, SO_REUSEPORT, enable ? 1 : 0);
}

Done TcpSocket::SetKeepalive(bool enable) const {
  return detail::SetIntOption(impl_->descriptor, SOL_SOCKET, SO_KEEPALIVE, enable ? 1 : 0);
}

Done TcpSocket::SetKeepalive(bool enable, std::uint32_t idle_ms, std::uint32_t interval_ms,
                             std::uint32_t count) const {
  if (auto on = SetKeepalive(enable); on.has_error()) return on;
  const int fd = impl_->descriptor;
  if (auto idle = detail::SetIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, MsToWholeSeconds(idle_ms));
      idle.has_error()) {
    return idle;
  }
  if (auto interval =
          detail::SetIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, MsToWholeSeconds(interval_ms));
      interval.has_error()) {
    return interval;
  }
  return detail::SetIntOption(fd, IPPROTO_TCP, TCP_KEEPCNT, detail::ClampToInt(count));
}

Done TcpSocket::SetSendBufferSize(std::uint32_t bytes) const {
  return detail::SetIntOption(impl_->descriptor, SOL_SOCKET, SO_SNDBUF, detail::ClampToInt(bytes));
}

Done TcpSocket::SetRecvBufferSize(std::uint32_t bytes) const {
  return detail::SetIntOption(impl_->descriptor, SOL_SOCKET, SO_RCVBUF, detail::ClampToInt(bytes));
}

Done TcpSocket::Shutdown(ShutdownType type) const {
  {
    // Held while sending, so the waiting call cannot destroy the wake-up
    // socket under us.
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Kept for a wait that has not begun yet (a connect whose thread
    // starts after the shutdown), which would otherwise miss it.
    impl_->shutdown_requested = true;
    if (impl_->shutdown_socket != nullptr) (void)impl_->shutdown_socket->Shutdown();
  }
  if (type == ShutdownType::SEND || type == ShutdownType::BOTH) {
    if (::shutdown(impl_->descriptor, SHUT_WR) < 0) return detail::LastError();
  }
  if (type == ShutdownType::RECEIVE || type == ShutdownType::BOTH) {
    if (::shutdown(impl_->descriptor, SHUT_RD) < 0) return detail::LastError();
  }
  return {};
}

Result<Address, ErrorCode> TcpSocket::local_address() const {
  return detail::LocalAddress(impl_->descriptor);
}

Result<Address, ErrorCode> TcpSocket::remote_address() const {
  return detail::RemoteAddress(impl_->descriptor);
}

Done TcpSocket::check_socket_error() const {
  int pending = 0;
  socklen_t length = sizeof(pending);
  if (::getsockopt(impl_->descriptor, SOL_SOCKET, SO_ERROR, &pending, &length) < 0) {
    return detail::LastError();
  }
  if (pending != 0) return detail::GetErrnoError(pending);
  return {};
}

std::uint64_t TcpSocket::unacknowledged_bytes() const {
  int queued = 0;
  if (::ioctl(impl_->descriptor, SIOCOUTQ, &queued) < 0 || queued < 0) return 0;
  return static_cast<std::uint64_t>(queued);
}

Done BlockingWriteAll(const TcpSocket& socket, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto written = socket.Write(bytes);
    if (written.has_error()) return written.forward_error();
    bytes = bytes.subspan(std::min(written.value(), bytes.size()));
  }
  return {};
}

Done BlockingWriteAll(const TcpSocket& socket,
                      std::span<const std::span<const std::uint8_t>> spans) {
  std::size_t total = 0;
  for (const auto& span : spans) total += span.size();
  auto written = socket.Write(spans);
  if (written.has_error()) return written.forward_error();
  if (written.value() >= total) return {};
  auto [i, w] = detail::GatheredWriteResumePoint(spans, written.value());
  for (; i < spans.size(); ++i) {
    auto rest = BlockingWriteAll(socket, spans[i].subspan(w));
    if (rest.has_error()) return rest;
    w = 0;
  }
  return {};
}

}  // namespace quendalith::shunt::netcore
