// A name look-up its caller can walk away from. The system resolver cannot
// be woken, so the look-up runs on a thread of its own (as Address::Resolve
// runs every name look-up) and a cancelled caller simply stops waiting for
// it; the look-up ends at the resolver's own time-out and its result is
// dropped.
#ifndef QUENDALITH_FOUNDATIONS_CANCELLABLE_RESOLVE_H_
#define QUENDALITH_FOUNDATIONS_CANCELLABLE_RESOLVE_H_

#include <cstdint>

#include "foundations/address.h"
#include "foundations/function.h"

namespace quendalith::shunt::netcore {

// How often a waiting look-up asks whether it was cancelled.
inline constexpr std::uint64_t kResolveCancelCheckMs = 10;

// As Address::Resolve; while a name look-up runs, `cancelled` (may be empty;
// any thread may make it true) is asked every kResolveCancelCheckMs, and
// once it is true the call fails with SHUT_DOWN "resolve cancelled".
[[nodiscard]] Result<qsl::vector<Address>, ErrorCode> ResolveCancellable(
    Address::Family family, const qsl::string& host, std::uint16_t port, std::uint64_t timeout_ms,
    const qsl::function<bool()>& cancelled);

}  // namespace quendalith::shunt::netcore

#endif  // QUENDALITH_FOUNDATIONS_CANCELLABLE_RESOLVE_H_
