// Socket addresses: one IPv4 or IPv6 socket address held by value,
// copyable, comparable and hashable (the datagram stack keys peer tables by
// address), plus name resolution.
//
// Numeric hosts and wildcard addresses are parsed on the calling thread;
// names are looked up with the system resolver on a one-shot background
// thread that the caller waits for under a time-out (capped at seven days).
// Failures carry the socket layer's codes (socket_error.h) and the
// resolver's own text.
#ifndef QUENDALITH_FOUNDATIONS_ADDRESS_H_
#define QUENDALITH_FOUNDATIONS_ADDRESS_H_

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>

#include "foundations/basic_timeout.h"
#include "foundations/qsl_containers.h"
#include "foundations/result.h"
#include "foundations/socket_error.h"

namespace quendalith::shunt::netcore {

// The address in the system's layout. Value-initialised: all storage bytes
// zero (family unspecified) and length 128.
struct AddressImpl {
  sockaddr_storage storage{};
  socklen_t length = sizeof(sockaddr_storage);
};

class Address {
 public:
  // Numbering fixed: every socket factory takes it. Values above 2 ask the
  // system for AF_UNSPEC.
  enum class Family : std::uint32_t {
    UNSPECIFIED = 0,
    IPV4 = 1,
    IPV6 = 2,
  };

  // Longest deadline any wait of the library accepts: seven days.
  static constexpr std::uint64_t kMaxTimeoutMs = quendalith::kMaxTimeoutMs;

  // Empty: family unspecified, length 128.
  Address() = default;
  explicit Address(const AddressImpl& impl) : impl_(impl) {}

  // 1 for AF_INET, 2 for AF_INET6, otherwise 0.
  Family family() const;
  // Host byte order; 0 for families other than IPv4 and IPv6.
  std::uint16_t port() const;
  // Numeric host text ("10.0.0.1", "::1"); "[invalid address]" otherwise.
  qsl::string address_string() const;
  // "10.0.0.1:7777", "[::1]:7777"; "[invalid address]" otherwise.
  qsl::string string() const;
  std::uint64_t hash_code() const;

  // IPv4 and IPv6: family, port and address bytes (IPv6 flow information
  // and scope id are ignored). Addresses of any other family are equal when
  // their families are, so empty equals empty and hashing stays consistent.
  friend bool operator==(const Address& a, const Address& b);
  friend bool operator!=(const Address& a, const Address& b) { return !(a == b); }

  // The storage and length the socket calls take and fill.
  const sockaddr* sockaddr_data() const {
    return reinterpret_cast<const sockaddr*>(&impl_.storage);
  }
  sockaddr* mutable_sockaddr_data() { return reinterpret_cast<sockaddr*>(&impl_.storage); }
  socklen_t length() const { return impl_.length; }
  void set_length(socklen_t length) { impl_.length = length; }
  const AddressImpl& impl() const { return impl_; }

  // The passive any-address of the family (0.0.0.0 or ::) with the port;
  // UNSPECIFIED gives whichever the system lists first.
  [[nodiscard]] static Result<Address, ErrorCode> Wildcard(Family family, std::uint16_t port);

  // Every usable address of the host, at least one, in the resolver's order
  // without duplicates. Numeric hosts return at once whatever the time-out;
  // a name look-up that is not done within `timeout_ms` (capped at
  // kMaxTimeoutMs) fails with TIMED_OUT "resolve timed out" and is left to
  // finish on its own thread.
  [[nodiscard]] static Result<qsl::vector<Address>, ErrorCode> Resolve(Family family,
                                                                       const qsl::string& host,
                                                                       std::uint16_t port,
                                                                       std::uint64_t timeout_ms);

 private:
  AddressImpl impl_{};
};

namespace detail {

// 127.0.0.1 or ::1 with the port; IPv4 for any family other than IPV6.
Address LoopbackAddress(Address::Family family, std::uint16_t port);

// The socket layer's code for a getaddrinfo failure value.
ErrorCode GaiErrorToErrorCode(int gai_error);

}  // namespace detail
}  // namespace quendalith::shunt::netcore

template <>
struct std::hash<quendalith::shunt::netcore::Address> {
  std::size_t operator()(const quendalith::shunt::netcore::Address& address) const {
    return static_cast<std::size_t>(address.hash_code());
  }
};

#endif  // QUENDALITH_FOUNDATIONS_ADDRESS_H_
