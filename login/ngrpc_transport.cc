/*
 * Picks plain TCP or TLS for a channel; the budget reaches either transport, while the root
 * certificates are loaded on the TLS path only.
 */
#include "login/ngrpc_transport.h"

#include "login/trusted_roots.h"
#include "ngrpc/tcp.h"
#include "ngrpc/tls.h"

namespace quendalith {

ngrpc::TransportCallbacks CreateNgrpcTransport(std::uint64_t budget_ms, bool insecure) {
  if (insecure) return ngrpc::CreateTcpTransport(budget_ms);
  ngrpc::TlsOptions options;
  options.trusted_roots = LoginTrustedRoots();
  options.min_version = 0;
  options.max_version = 1;
  return ngrpc::CreateTlsTransport(options, budget_ms);
}

}  // namespace quendalith
