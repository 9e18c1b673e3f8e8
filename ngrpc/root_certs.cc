#include "ngrpc/root_certs.h"

#include <iterator>

namespace quendalith {
namespace {

// Generated at build time from ngrpc/roots/roots.pem, one entry per
// certificate, in the list's order.
constexpr const char* kRootCertificates[] = {
#include "ngrpc/root_certs_data.inc"
};

}  // namespace

const char* const kAddTrustExternalSslRootCert = kRootCertificates[0];

const qsl::vector<qsl::string>& trusted_ssl_root_certificates() {
  static const qsl::vector<qsl::string> roots = [] {
    qsl::vector<qsl::string> list;
    list.reserve(std::size(kRootCertificates));
    list.emplace_back(kAddTrustExternalSslRootCert);
    for (std::size_t i = 1; i < std::size(kRootCertificates); ++i) {
      list.emplace_back(kRootCertificates[i]);
    }
    return list;
  }();
  return roots;
}

}  // namespace quendalith
