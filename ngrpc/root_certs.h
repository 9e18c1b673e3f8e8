// The library's built-in trusted roots: public certificate-authority root
// certificates as PEM text, for TLS connections to the platform's
// services. The TLS transport trusts only what it is given; this list is
// what the library gives it.
#ifndef QUENDALITH_NGRPC_ROOT_CERTS_H_
#define QUENDALITH_NGRPC_ROOT_CERTS_H_

#include "foundations/qsl_containers.h"

namespace quendalith {

// The first certificate of the list (static storage).
extern const char* const kAddTrustExternalSslRootCert;

// Built once, on first use, thread-safely; the same object on every call.
const qsl::vector<qsl::string>& trusted_ssl_root_certificates();

}  // namespace quendalith

#endif  // QUENDALITH_NGRPC_ROOT_CERTS_H_
