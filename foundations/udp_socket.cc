/*
 * Carries out the UDP handle's operations as thin calls on the single descriptor held in its impl
 * record. Create opens the descriptor and passes it to the record, whose destructor closes it. The
 * batched calls build two parallel arrays, headers and iovecs, that point straight into the
 * caller's messages or slots, and hand them over in one system call. Receive then writes the
 * results back into the slots, and Shutdown is put together from local_address and the single
 * Send.
 */
#include "foundations/udp_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundations/socket_ops.h"

namespace quendalith::shunt::netcore {
namespace {

using detail::Done;

// Tells Shutdown whether the bound address is a wildcard, which names no destination of its own.
// Families other than IPv4 and IPv6 give false and are used as they stand.
bool IsAnyAddress(const Address& address) {
  const sockaddr* raw = address.sockaddr_data();
  if (raw->sa_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in*>(raw)->sin_addr.s_addr == htonl(INADDR_ANY);
  }
  if (raw->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(raw)->sin6_addr;
    return std::memcmp(&a, &in6addr_any, sizeof(a)) == 0;
  }
  return false;
}

}  // namespace

// The pointer is borrowed: the handle keeps ownership of the record.
detail::UdpSocketImpl* detail::GetImpl(const UdpSocket& socket) { return socket.impl_.get(); }

// A record never given a descriptor still holds -1 and closes nothing; 0 is a valid descriptor,
// hence the >= test.
detail::UdpSocketImpl::~UdpSocketImpl() {
  if (descriptor >= 0) ::close(descriptor);
}

Result<UdpSocket, ErrorCode> UdpSocket::Create(Address::Family family) {
  auto descriptor = detail::OpenSocket(family, SOCK_DGRAM, IPPROTO_UDP);
  if (descriptor.has_error()) return descriptor.forward_error();
  auto impl = qsl::make_unique<detail::UdpSocketImpl>();
  // Until the record takes it, the descriptor has no owner, so a failed allocation must close it
  // here or leak it. ENOMEM is passed explicitly because close may change errno.
  if (impl == nullptr) {
    ::close(descriptor.value());
    return detail::GetErrnoError(ENOMEM);
  }
  impl->descriptor = descriptor.value();
  return UdpSocket(std::move(impl));
}

Done UdpSocket::Bind(const Address& address) const {
  return detail::BindDescriptor(impl_->descriptor, address);
}

Done UdpSocket::SetMode(SocketMode mode) const {
  return detail::SetDescriptorMode(impl_->descriptor, mode);
}

Done UdpSocket::SetReusePort(bool enable) const {
  // On Linux, sockets share a port only if each of them sets this option before its Bind.
  return detail::SetIntOption(impl_->descriptor, SOL_SOCKET, SO_REUSEPORT, enable ? 1 : 0);
}

Done UdpSocket::SetRecvBufferSize(std::uint32_t bytes) const {
  // The option takes an int: 4294967295 is passed as 2147483647, where a plain cast would make it
  // -1.
  return detail::SetIntOption(impl_->descriptor, SOL_SOCKET, SO_RCVBUF, detail::ClampToInt(bytes));
}

Done UdpSocket::SetSendBufferSize(std::uint32_t bytes) const {
  return detail::SetIntOption(impl_->descriptor, SOL_SOCKET, SO_SNDBUF, detail::ClampToInt(bytes));
}

Done UdpSocket::Send(const Address& destination, std::span<const std::uint8_t> payload) const {
  // A UDP datagram is sent whole or not at all, so success carries no byte count.
  if (::sendto(impl_->descriptor, payload.data(), payload.size(), 0, destination.sockaddr_data(),
               destination.length()) < 0) {
    return detail::LastError();
  }
  return {};
}

Result<std::size_t, ErrorCode> UdpSocket::Send(std::span<const UdpSendMessage> messages) const {
  if (messages.empty()) return std::size_t{0};
  detail::ScratchArray<mmsghdr> headers(messages.size());
  detail::ScratchArray<iovec> vectors(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const UdpSendMessage& message = messages[i];
    // The system's structs have no const pointers; sending only reads through them.
    vectors[i].iov_base = const_cast<std::uint8_t*>(message.payload.data());
    vectors[i].iov_len = message.payload.size();
    msghdr& h = headers[i].msg_hdr;
    // Clearing the header leaves no control data or flags set, whatever the scratch memory held.
    h = msghdr{};
    h.msg_name = const_cast<sockaddr*>(message.destination->sockaddr_data());
    h.msg_namelen = message.destination->length();
    h.msg_iov = &vectors[i];
    h.msg_iovlen = 1;
    headers[i].msg_len = 0;
  }
  // A failure after the first datagram shows up as a short count; -1 means that none went out.
  // Linux takes at most 1024 messages per call, so a longer batch also comes back short.
  const int sent = ::sendmmsg(impl_->descriptor, headers.data(),
                              static_cast<unsigned>(messages.size()), 0);
  if (sent < 0) return detail::LastError();
  return static_cast<std::size_t>(sent);
}

Result<std::size_t, ErrorCode> UdpSocket::Receive(std::span<UdpRecvMessage> slots) const {
  if (slots.empty()) return std::size_t{0};
  detail::ScratchArray<mmsghdr> headers(slots.size());
  detail::ScratchArray<iovec> vectors(slots.size());
  for (std::size_t i = 0; i < slots.size(); ++i) {
    UdpRecvMessage& slot = slots[i];
    vectors[i].iov_base = slot.buffer.data();
    vectors[i].iov_len = slot.buffer.size();
    msghdr& h = headers[i].msg_hdr;
    h = msghdr{};
    if (slot.source != nullptr) {
      // Always offer the whole storage: a slot address reused from an IPv4
      // sender must still hold an IPv6 sender whole.
      h.msg_name = slot.source->mutable_sockaddr_data();
      h.msg_namelen = sizeof(sockaddr_storage);
    }
    h.msg_iov = &vectors[i];
    h.msg_iovlen = 1;
    headers[i].msg_len = 0;
  }
  // MSG_WAITFORONE stops the waiting once one datagram has arrived; without it a blocking socket
  // would wait until every slot was filled. The null timeout sets no limit on the wait for the
  // first.
  const int received = ::recvmmsg(impl_->descriptor, headers.data(),
                                  static_cast<unsigned>(slots.size()), MSG_WAITFORONE, nullptr);
  if (received < 0) return detail::LastError();
  for (int i = 0; i < received; ++i) {
    UdpRecvMessage& slot = slots[static_cast<std::size_t>(i)];
    const msghdr& h = headers[static_cast<std::size_t>(i)].msg_hdr;
    slot.truncated = (h.msg_flags & MSG_TRUNC) != 0;
    const std::size_t length = headers[static_cast<std::size_t>(i)].msg_len;
    // The span itself shrinks, so a caller reusing the slot must give it the full buffer again, or
    // the next datagram gets only this one's room.
    slot.buffer = slot.buffer.first(length < slot.buffer.size() ? length : slot.buffer.size());
    // The system has replaced the offered size with the sender's own: 16 bytes for IPv4, 28 for
    // IPv6.
    if (slot.source != nullptr) slot.source->set_length(h.msg_namelen);
  }
  return static_cast<std::size_t>(received);
}

Result<Address, ErrorCode> UdpSocket::local_address() const {
  return detail::LocalAddress(impl_->descriptor);
}

// The wake-up is an ordinary datagram: it queues behind those already waiting, stays queued if
// nobody is receiving yet, and is used up by the one receive that takes it.
Done UdpSocket::Shutdown() const {
  auto local = local_address();
  if (local.has_error()) return local.forward_error();
  // Aim at the socket's own address; an any-address socket is reached on
  // the loopback address of its own family (::1 for IPv6, not 127.0.0.1).
  const Address target = IsAnyAddress(local.value())
                             ? detail::LoopbackAddress(local.value().family(), local.value().port())
                             : local.value();
  return Send(target, {});
}

}  // namespace quendalith::shunt::netcore
