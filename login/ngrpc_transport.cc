#include "login/ngrpc_transport.h"

#include <mutex>

#include "ngrpc/root_certs.h"
#include "ngrpc/tcp.h"
#include "ngrpc/tls.h"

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

ngrpc::TransportCallbacks CreateNgrpcTransport(std::uint64_t budget_ms, bool insecure) {
  if (insecure) return ngrpc::CreateTcpTransport(budget_ms);
  ngrpc::TlsOptions options;
  {
    TestRoots& overrides = Overrides();
    std::lock_guard lock(overrides.mutex);
    options.trusted_roots =
        overrides.roots.empty() ? trusted_ssl_root_certificates() : overrides.roots;
  }
  options.min_version = 0;
  options.max_version = 1;
  return ngrpc::CreateTlsTransport(options, budget_ms);
}

void SetTrustedRootsForTesting(qsl::vector<qsl::string> roots) {
  TestRoots& overrides = Overrides();
  std::lock_guard lock(overrides.mutex);
  overrides.roots = std::move(roots);
}

}  // namespace quendalith
