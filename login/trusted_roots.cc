/*
 * Forwards to the built-in certificate list, keeping no state here.
 */
#include "login/trusted_roots.h"

#include "ngrpc/root_certs.h"

namespace quendalith {

qsl::vector<qsl::string> LoginTrustedRoots() { return trusted_ssl_root_certificates(); }

}  // namespace quendalith
