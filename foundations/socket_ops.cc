/*
 * Wraps the descriptor system calls of the socket layer so that callers get a Result instead of a
 * return value plus errno. Each wrapper makes its call and, on a negative return, hands back
 * LastError() at once, before another call can overwrite errno. The helpers neither keep state nor
 * close a descriptor; the caller owns what OpenSocket returns.
 */
#include "foundations/socket_ops.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>

#include "foundations/coarse_steady_clock.h"

namespace quendalith::shunt::netcore::detail {

ErrorT<ErrorCode> LastError() { return GetErrnoError(errno); }

Result<int, ErrorCode> OpenSocket(Address::Family family, int type, int protocol) {
  int system_family = AF_UNSPEC;
  switch (family) {
    case Address::Family::UNSPECIFIED:
      return MakeError(ErrorCode::INVALID_STATE, "cannot create socket with unspecified family");
    case Address::Family::IPV4: system_family = AF_INET; break;
    case Address::Family::IPV6: system_family = AF_INET6; break;
    default: break;
  }
  // SOCK_CLOEXEC takes effect as the descriptor is created. Setting it with a later fcntl would
  // leave a gap in which another thread's fork and exec could inherit the socket.
  const int descriptor = ::socket(system_family, type | SOCK_CLOEXEC, protocol);
  if (descriptor < 0) return LastError();
  return descriptor;
}

Done SetDescriptorMode(int descriptor, SocketMode mode) {
  // F_SETFL replaces the whole set of status flags, so the present ones are read first and only
  // O_NONBLOCK is changed.
  const int flags = ::fcntl(descriptor, F_GETFL);
  if (flags < 0) return LastError();
  const int wanted = mode == SocketMode::NON_BLOCKING ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (::fcntl(descriptor, F_SETFL, wanted) < 0) return LastError();
  return {};
}

Done SetIntOption(int descriptor, int level, int name, int value) {
  if (::setsockopt(descriptor, level, name, &value, sizeof(value)) < 0) return LastError();
  return {};
}

Done BindDescriptor(int descriptor, const Address& address) {
  if (::bind(descriptor, address.sockaddr_data(), address.length()) < 0) return LastError();
  return {};
}

namespace {

// getsockname or getpeername into a fresh address, whose whole storage is
// offered.
Result<Address, ErrorCode> QueryAddress(int descriptor,
                                        int (*query)(int, sockaddr*, socklen_t*)) {
  Address address;
  // The length goes both ways: it tells the kernel how much room there is and comes back as the
  // size of the address, which set_length then records.
  socklen_t length = sizeof(sockaddr_storage);
  if (query(descriptor, address.mutable_sockaddr_data(), &length) < 0) return LastError();
  address.set_length(length);
  return address;
}

}  // namespace

Result<Address, ErrorCode> LocalAddress(int descriptor) {
  return QueryAddress(descriptor, &::getsockname);
}

Result<Address, ErrorCode> RemoteAddress(int descriptor) {
  return QueryAddress(descriptor, &::getpeername);
}

int ClampToInt(std::uint32_t value) {
  // A request of 3000000000 gives 2147483647; a plain cast would turn it into a negative size.
  return value > 2147483647u ? 2147483647 : static_cast<int>(value);
}

std::uint64_t CoarseNowMs() { return static_cast<std::uint64_t>(GetCurrentTimeMs()); }

}  // namespace quendalith::shunt::netcore::detail
