// The transport of the locator's and the development services' channels:
// plain TCP on request, otherwise TLS 1.2 to 1.3 trusting the built-in root
// certificates only (LoginTrustedRoots).
#ifndef QUENDALITH_LOGIN_NGRPC_TRANSPORT_H_
#define QUENDALITH_LOGIN_NGRPC_TRANSPORT_H_

#include <cstdint>

#include "ngrpc/transport_callbacks.h"

namespace quendalith {

// No network work here; cannot fail.
ngrpc::TransportCallbacks CreateNgrpcTransport(std::uint64_t budget_ms, bool insecure);

}  // namespace quendalith

#endif  // QUENDALITH_LOGIN_NGRPC_TRANSPORT_H_
