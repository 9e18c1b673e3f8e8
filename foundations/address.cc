/*
 * Converts between system socket addresses and the Address value, and turns hosts into address
 * lists. Wildcard and both resolve calls end in GetAddrInfo, which filters the resolver's list
 * into AddressImpl records that are then wrapped as Address. For names, that call runs on another
 * thread while the caller waits on a future, watching a deadline and an optional cancel callback.
 * Equality and hash_code must change together: a field that is hashed but not compared would let
 * equal addresses land in different hash buckets.
 */
#include "foundations/address.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <utility>

#include "foundations/async_thread.h"
#include "foundations/cancellable_resolve.h"
#include "foundations/isprintf.h"

namespace quendalith::shunt::netcore {
namespace {

using AddressList = qsl::vector<AddressImpl>;
using LookupResult = Result<AddressList, ErrorCode>;

constexpr std::uint64_t kHashSeed = 0x9e3779b9;

// Folds one value into the running hash. The shifts of `h` make the result depend on the order of
// calls, and unsigned overflow simply wraps.
std::uint64_t Combine(std::uint64_t h, std::uint64_t v) {
  return h ^ (v + kHashSeed + (h << 6) + (h >> 2));
}

// Builds the number from the last byte down, so the result is the same on any host byte order. The
// bytes 127, 0, 0, 1 give 0x0100007F. `count` must not exceed 8, or the bytes read first are
// shifted out.
std::uint64_t ReadLittleEndian(const unsigned char* bytes, std::size_t count) {
  std::uint64_t value = 0;
  for (std::size_t i = count; i-- > 0;) value = (value << 8) | bytes[i];
  return value;
}

// Only a reinterpretation: the caller must have checked that the family is AF_INET, and likewise
// AF_INET6 for AsV6.
const sockaddr_in& AsV4(const sockaddr_storage& s) {
  return *reinterpret_cast<const sockaddr_in*>(&s);
}
const sockaddr_in6& AsV6(const sockaddr_storage& s) {
  return *reinterpret_cast<const sockaddr_in6*>(&s);
}

bool AddrEquals(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    // Both ports are in network order, so they can be compared without conversion.
    return AsV4(a).sin_port == AsV4(b).sin_port &&
           std::memcmp(&AsV4(a).sin_addr, &AsV4(b).sin_addr, 4) == 0;
  }
  if (a.ss_family == AF_INET6) {
    return AsV6(a).sin6_port == AsV6(b).sin6_port &&
           std::memcmp(&AsV6(a).sin6_addr, &AsV6(b).sin6_addr, 16) == 0;
  }
  // Neither IPv4 nor IPv6 (an empty address among them): nothing more to
  // compare. Equal families are equal, or hash maps keyed by address break.
  return true;
}

int ToSystemFamily(Address::Family family) {
  switch (family) {
    case Address::Family::IPV4: return AF_INET;
    case Address::Family::IPV6: return AF_INET6;
    default: return AF_UNSPEC;
  }
}

addrinfo MakeHints(Address::Family family, int flags) {
  addrinfo hints{};
  hints.ai_family = ToSystemFamily(family);
  // Fixing the socket type and protocol keeps getaddrinfo from listing the same address once per
  // socket type.
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  hints.ai_flags = flags;
  return hints;
}

// Blocks for as long as the system resolver does. A success holds at least one address, in the
// resolver's order.
LookupResult GetAddrInfo(const char* host, const char* service, const addrinfo& hints) {
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(host, service, &hints, &list);
  if (rc != 0) return MakeError(detail::GaiErrorToErrorCode(rc), gai_strerror(rc));
  if (list == nullptr) return MakeError(ErrorCode::OTHER, "getaddrinfo returned null");
  // Freed on every way out, also when keeping an address runs out of memory.
  const std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(list, freeaddrinfo);

  AddressList kept;
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
    if (hints.ai_family != AF_UNSPEC && entry->ai_family != hints.ai_family) continue;
    if (entry->ai_addr == nullptr) continue;
    AddressImpl impl;
    // Limits the copy to the storage size, whatever length the resolver reports.
    const socklen_t length =
        std::min<socklen_t>(entry->ai_addrlen, static_cast<socklen_t>(sizeof(impl.storage)));
    std::memcpy(&impl.storage, entry->ai_addr, length);
    // Replaces the default 128 with the real length, which socket calls expect to fit the family.
    impl.length = length;
    // A linear scan that keeps the first occurrence. AddrEquals ignores the IPv6 scope id, so
    // entries differing only in that collapse into one.
    const bool duplicate = std::any_of(kept.begin(), kept.end(), [&impl](const AddressImpl& k) {
      return AddrEquals(k.storage, impl.storage);
    });
    if (!duplicate) kept.push_back(impl);
  }
  // Wildcard relies on this check when it takes front() of the list.
  if (kept.empty()) return MakeError(ErrorCode::OTHER, "getaddrinfo returned no usable addresses");
  return kept;
}

bool IsNumericHost(Address::Family family, const qsl::string& host) {
  unsigned char scratch[sizeof(in6_addr)];
  const bool v4 = inet_pton(AF_INET, host.c_str(), scratch) == 1;
  const bool v6 = inet_pton(AF_INET6, host.c_str(), scratch) == 1;
  switch (family) {
    case Address::Family::UNSPECIFIED: return v4 || v6;
    case Address::Family::IPV4: return v4;
    case Address::Family::IPV6: return v6;
    default: return false;
  }
}

// Starts the look-up on a one-shot thread. The thread owns copies of
// everything it reads, and the shared state outlives whichever side ends
// last, so a caller that stopped waiting leaves nothing dangling.
LookupResult LookUpInBackground(const qsl::string& host, qsl::string service,
                                const addrinfo& hints, std::uint64_t timeout_ms,
                                const qsl::function<bool()>& cancelled) {
  qsl::future<LookupResult> future;
  try {
    future = qsl::async_thread(
        [](const qsl::string& h, const qsl::string& s, const addrinfo& hi) {
          return GetAddrInfo(h.c_str(), s.c_str(), hi);
        },
        host, std::move(service), hints);
  } catch (const std::exception& e) {
    return MakeError(ErrorCode::OTHER, qsl::isprintf("cannot start name look-up: %s", e.what()));
  }
  // Capping before the conversion keeps a huge time-out from overflowing the clock's arithmetic.
  // The steady clock is unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(std::min(timeout_ms, Address::kMaxTimeoutMs));
  // The system resolver cannot be woken: a cancelled caller stops waiting
  // and leaves the look-up to its thread.
  const auto step = std::chrono::milliseconds(kResolveCancelCheckMs);
  while (true) {
    const auto now = std::chrono::steady_clock::now();
    // The deadline is tested before the callback, so with a time-out of 0 `cancelled` is not asked
    // at all.
    if (now >= deadline) break;
    if (cancelled && cancelled()) return MakeError(ErrorCode::SHUT_DOWN, "resolve cancelled");
    const std::chrono::steady_clock::duration left = deadline - now;
    // With a callback the wait is cut into slices so that it is asked again after each one;
    // without one, a single wait covers all the time left.
    const auto wait = cancelled ? std::min<std::chrono::steady_clock::duration>(step, left) : left;
    if (future.wait_for(wait) == std::future_status::ready) return future.get();
  }
  // One last look without waiting, so a result that became ready just as the deadline passed is
  // still returned.
  if (future.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return future.get();
  return MakeError(ErrorCode::TIMED_OUT, "resolve timed out");
}

}  // namespace

namespace detail {

// Separates a name that has no address (ADDRESS_UNAVAILABLE) from a resolver that failed to answer
// (UNREACHABLE). Values not listed, such as EAI_SYSTEM, become OTHER.
ErrorCode GaiErrorToErrorCode(int gai_error) {
  switch (gai_error) {
    case EAI_BADFLAGS: return ErrorCode::INVALID_STATE;
    case EAI_NONAME: return ErrorCode::ADDRESS_UNAVAILABLE;
    case EAI_AGAIN: return ErrorCode::UNREACHABLE;
    case EAI_FAIL: return ErrorCode::UNREACHABLE;
    case EAI_NODATA: return ErrorCode::ADDRESS_UNAVAILABLE;
    case EAI_ADDRFAMILY: return ErrorCode::ADDRESS_UNAVAILABLE;
    default: return ErrorCode::OTHER;
  }
}

Address LoopbackAddress(Address::Family family, std::uint16_t port) {
  AddressImpl impl;
  if (family == Address::Family::IPV6) {
    auto& v6 = *reinterpret_cast<sockaddr_in6*>(&impl.storage);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    // in6addr_loopback is already in network order, unlike INADDR_LOOPBACK below, which needs
    // htonl. Flow information and scope id stay zero from the initialisation of `impl`.
    v6.sin6_addr = in6addr_loopback;
    impl.length = sizeof(sockaddr_in6);
  } else {
    auto& v4 = *reinterpret_cast<sockaddr_in*>(&impl.storage);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    impl.length = sizeof(sockaddr_in);
  }
  return Address(impl);
}

}  // namespace detail

Address::Family Address::family() const {
  switch (impl_.storage.ss_family) {
    case AF_INET: return Family::IPV4;
    case AF_INET6: return Family::IPV6;
    default: return Family::UNSPECIFIED;
  }
}

std::uint16_t Address::port() const {
  switch (impl_.storage.ss_family) {
    case AF_INET: return ntohs(AsV4(impl_.storage).sin_port);
    case AF_INET6: return ntohs(AsV6(impl_.storage).sin6_port);
    default: return 0;
  }
}

qsl::string Address::address_string() const {
  char text[INET6_ADDRSTRLEN] = {};
  // Stays null for other families and when inet_ntop fails, so both cases give the same
  // placeholder text.
  const char* written = nullptr;
  if (impl_.storage.ss_family == AF_INET) {
    written = inet_ntop(AF_INET, &AsV4(impl_.storage).sin_addr, text, INET_ADDRSTRLEN);
  } else if (impl_.storage.ss_family == AF_INET6) {
    written = inet_ntop(AF_INET6, &AsV6(impl_.storage).sin6_addr, text, INET6_ADDRSTRLEN);
  }
  if (written == nullptr) return "[invalid address]";
  return text;
}

qsl::string Address::string() const {
  if (impl_.storage.ss_family == AF_INET) {
    return qsl::isprintf("%s:%u", address_string().c_str(), static_cast<unsigned>(port()));
  }
  if (impl_.storage.ss_family == AF_INET6) {
    // The brackets keep the colons of the address apart from the one before the port.
    return qsl::isprintf("[%s]:%u", address_string().c_str(), static_cast<unsigned>(port()));
  }
  return "[invalid address]";
}

// Mixes in family, port and address bytes, the same fields AddrEquals compares. Other families
// contribute just the family and port 0, so addresses that compare equal there hash equally too.
std::uint64_t Address::hash_code() const {
  std::uint64_t h = static_cast<std::uint64_t>(impl_.storage.ss_family) + kHashSeed;
  h = Combine(h, port());
  if (impl_.storage.ss_family == AF_INET) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&AsV4(impl_.storage).sin_addr);
    h = Combine(h, ReadLittleEndian(bytes, 4));
  } else if (impl_.storage.ss_family == AF_INET6) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&AsV6(impl_.storage).sin6_addr);
    // The 16 bytes are hashed as two halves, since ReadLittleEndian returns at most 8 bytes at
    // once.
    h = Combine(h, ReadLittleEndian(bytes, 8));
    h = Combine(h, ReadLittleEndian(bytes + 8, 8));
  }
  return h;
}

bool operator==(const Address& a, const Address& b) {
  return AddrEquals(a.impl_.storage, b.impl_.storage);
}

Result<Address, ErrorCode> Address::Wildcard(Family family, std::uint16_t port) {
  const qsl::string service = qsl::isprintf("%d", static_cast<int>(port));
  const addrinfo hints = MakeHints(family, AI_PASSIVE | AI_NUMERICSERV);
  // A null host together with AI_PASSIVE asks for the any-address; no name is looked up, so this
  // can run on the calling thread.
  auto found = GetAddrInfo(nullptr, service.c_str(), hints);
  if (found.has_error()) return found.forward_error();
  return Address(found.value().front());
}

Result<qsl::vector<Address>, ErrorCode> Address::Resolve(Family family, const qsl::string& host,
                                                         std::uint16_t port,
                                                         std::uint64_t timeout_ms) {
  // The empty function tests false, which turns off the cancel checks.
  return ResolveCancellable(family, host, port, timeout_ms, qsl::function<bool()>());
}

Result<qsl::vector<Address>, ErrorCode> ResolveCancellable(Address::Family family,
                                                           const qsl::string& host,
                                                           std::uint16_t port,
                                                           std::uint64_t timeout_ms,
                                                           const qsl::function<bool()>& cancelled) {
  qsl::string service = qsl::isprintf("%d", static_cast<int>(port));
  LookupResult found = [&]() -> LookupResult {
    if (IsNumericHost(family, host)) {
      // AI_NUMERICHOST forbids a name look-up, so this call does not wait on the network and needs
      // neither time-out nor cancel check.
      return GetAddrInfo(host.c_str(), service.c_str(),
                         MakeHints(family, AI_NUMERICSERV | AI_NUMERICHOST));
    }
    return LookUpInBackground(host, std::move(service), MakeHints(family, AI_NUMERICSERV),
                              timeout_ms, cancelled);
  }();
  if (found.has_error()) return found.forward_error();

  qsl::vector<Address> addresses;
  addresses.reserve(found.value().size());
  for (const AddressImpl& impl : found.value()) addresses.emplace_back(impl);
  return addresses;
}

}  // namespace quendalith::shunt::netcore
