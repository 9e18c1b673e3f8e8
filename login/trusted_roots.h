// The root certificates the login services' TLS channels trust: the
// built-in list. Defined alone in trusted_roots.cc so that the module's
// test programs can link their own definition in its place
// (testing/trusted_roots.cc, which lets a test trust its own CA); the
// library itself has no switch to pay for.
#ifndef QUENDALITH_LOGIN_TRUSTED_ROOTS_H_
#define QUENDALITH_LOGIN_TRUSTED_ROOTS_H_

#include "foundations/qsl_containers.h"

namespace quendalith {

// PEM texts; a copy for the caller's TLS options.
qsl::vector<qsl::string> LoginTrustedRoots();

}  // namespace quendalith

#endif  // QUENDALITH_LOGIN_TRUSTED_ROOTS_H_
