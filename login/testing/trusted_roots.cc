// The login test programs' LoginTrustedRoots, linked in place of the
// library's (login/trusted_roots.cc): the built-in list unless a test set
// its own.
#include "login/testing/trusted_roots.h"

#include <mutex>

#include "login/trusted_roots.h"
#include "ngrpc/root_certs.h"

namespace quendalith {
namespace {

struct TestRoots {
  std::mutex mutex;
  qsl::vector<qsl::string> roots;
};

TestRoots& Overrides() {
  static TestRoots roots;
  return roots;
}

}  // namespace

qsl::vector<qsl::string> LoginTrustedRoots() {
  TestRoots& overrides = Overrides();
  std::lock_guard lock(overrides.mutex);
  return overrides.roots.empty() ? trusted_ssl_root_certificates() : overrides.roots;
}

void SetTrustedRootsForTesting(qsl::vector<qsl::string> roots) {
  TestRoots& overrides = Overrides();
  std::lock_guard lock(overrides.mutex);
  overrides.roots = std::move(roots);
}

}  // namespace quendalith
