/*
 * Turns a host and port into a single address, reporting failures in the networking stack's own
 * error codes. The overload without a cancel check forwards to the full one, which answers an
 * empty host directly and sends any other to the cancellable resolver. Errors from both paths pass
 * through the same code mapping.
 */
#include "foundations/resolve_address.h"

#include "foundations/cancellable_resolve.h"
#include "foundations/isprintf.h"

namespace quendalith::shunt {
namespace {

ErrorCode ToNetworkCode(const netcore::ErrorCode& code) { return detail::ToNetworkErrorCode(code); }

}  // namespace

ErrorCode detail::ToNetworkErrorCode(netcore::ErrorCode code) {
  return code == netcore::ErrorCode::INVALID_STATE ? ErrorCode::INVALID_ARGUMENT
                                                   : ErrorCode::RESOLUTION;
}

Result<netcore::Address, ErrorCode> ResolveAddress(const qsl::string& host, std::uint16_t port,
                                                   std::uint64_t timeout_ms) {
  // An empty function stands for a look-up that cannot be cancelled.
  return ResolveAddress(host, port, timeout_ms, qsl::function<bool()>());
}

Result<netcore::Address, ErrorCode> ResolveAddress(const qsl::string& host, std::uint16_t port,
                                                   std::uint64_t timeout_ms,
                                                   const qsl::function<bool()>& cancelled) {
  // This path returns before timeout_ms or cancelled is used, and its errors carry no host text.
  if (host.empty()) {
    auto wildcard = netcore::Address::Wildcard(netcore::Address::Family::IPV4, port);
    if (wildcard.has_error()) return wildcard.convert_error(&ToNetworkCode);
    return wildcard.value();
  }
  auto resolved = netcore::ResolveCancellable(netcore::Address::Family::UNSPECIFIED, host, port,
                                              timeout_ms, cancelled);
  if (resolved.has_error()) {
    // The resolver's own text does not say which name failed.
    return resolved.convert_error(
        &ToNetworkCode, qsl::isprintf("failed to resolve address %s:%u", host.c_str(),
                                      static_cast<unsigned>(port)));
  }
  // The resolver's order decides which address, and so which family, the caller gets; the others
  // are dropped.
  return resolved.value().front();
}

}  // namespace quendalith::shunt
