// Test support: the login services' TLS channels trust a test's own CA.
// Only in programs built with testing/trusted_roots.cc, which replaces the
// library's LoginTrustedRoots at link time (the login test programs, and
// fuzzers that name it).
#ifndef QUENDALITH_LOGIN_TESTING_TRUSTED_ROOTS_H_
#define QUENDALITH_LOGIN_TESTING_TRUSTED_ROOTS_H_

#include "foundations/qsl_containers.h"

namespace quendalith {

// TLS transports made after this call trust `roots` (PEM texts) instead of
// the built-in list; an empty list restores the built-in one. Thread-safe.
void SetTrustedRootsForTesting(qsl::vector<qsl::string> roots);

}  // namespace quendalith

#endif  // QUENDALITH_LOGIN_TESTING_TRUSTED_ROOTS_H_
