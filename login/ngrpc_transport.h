// The transport of the locator's and the development services' channels:
// plain TCP on request, otherwise TLS 1.2 to 1.3 trusting the built-in root
// certificates only.
#ifndef QUENDALITH_LOGIN_NGRPC_TRANSPORT_H_
#define QUENDALITH_LOGIN_NGRPC_TRANSPORT_H_

#include <cstdint>

#include "foundations/qsl_containers.h"
#include "ngrpc/transport_callbacks.h"

namespace quendalith {

// No network work here; cannot fail.
ngrpc::TransportCallbacks CreateNgrpcTransport(std::uint64_t budget_ms, bool insecure);

// Tests only (never exported): TLS transports made after this call trust
// `roots` (PEM texts) instead of the built-in list; an empty list restores
// the built-in one. Thread-safe.
void SetTrustedRootsForTesting(qsl::vector<qsl::string> roots);

}  // namespace quendalith

#endif  // QUENDALITH_LOGIN_NGRPC_TRANSPORT_H_
