// The networking stack's entry point for turning a configured host and port
// into the one address it connects to or binds.
#ifndef QUENDALITH_FOUNDATIONS_RESOLVE_ADDRESS_H_
#define QUENDALITH_FOUNDATIONS_RESOLVE_ADDRESS_H_

#include <cstdint>

#include "foundations/address.h"
#include "foundations/function.h"
#include "foundations/network_error_code.h"
#include "foundations/result.h"

namespace quendalith::shunt {

// An empty host gives 0.0.0.0 with the port, without any look-up; otherwise
// the first address Address::Resolve finds (any family) within `timeout_ms`.
// Failures say "failed to resolve address <host>:<port>: " and the
// resolver's message; their code becomes INVALID_ARGUMENT for an
// INVALID_STATE socket error and RESOLUTION for every other.
[[nodiscard]] Result<netcore::Address, ErrorCode> ResolveAddress(const qsl::string& host,
                                                                 std::uint16_t port,
                                                                 std::uint64_t timeout_ms);
// As above; a look-up under way is abandoned once `cancelled` (may be empty)
// is true, failing with RESOLUTION and "resolve cancelled".
[[nodiscard]] Result<netcore::Address, ErrorCode> ResolveAddress(
    const qsl::string& host, std::uint16_t port, std::uint64_t timeout_ms,
    const qsl::function<bool()>& cancelled);

namespace detail {
// INVALID_STATE becomes INVALID_ARGUMENT, every other code RESOLUTION.
ErrorCode ToNetworkErrorCode(netcore::ErrorCode code);
}  // namespace detail

}  // namespace quendalith::shunt

#endif  // QUENDALITH_FOUNDATIONS_RESOLVE_ADDRESS_H_
