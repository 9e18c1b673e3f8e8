#include "connection/parameter_checks.h"

#include <sys/stat.h>

#include <string_view>

#include "connection/connection_parameters.h"
#include "foundations/isprintf.h"

namespace quendalith {
namespace {

using namespace worker::c;  // NOLINT: the C records checked here

// The security type the chosen connection type uses, if it has one.
std::optional<std::uint8_t> SecurityTypeOf(const Worker_NetworkParameters& network) {
  switch (network.connection_type) {
    case WORKER_NETWORK_CONNECTION_TYPE_KCP: return network.kcp.security_type;
    case WORKER_NETWORK_CONNECTION_TYPE_MODULAR_KCP: return network.modular_kcp.security_type;
    case WORKER_NETWORK_CONNECTION_TYPE_MODULAR_TCP: return network.modular_tcp.security_type;
    default: return std::nullopt;
  }
}

// The folder part of a file prefix ("logs/run-" -> "logs"); empty when the
// prefix names files in the working folder.
std::string_view FolderOf(std::string_view prefix) {
  const std::size_t slash = prefix.rfind('/');
  if (slash == std::string_view::npos) return {};
  if (slash == 0) return "/";
  return prefix.substr(0, slash);
}

}  // namespace

std::optional<qsl::string> CheckConnectionParameters(const Worker_ConnectionParameters& p) {
  if (p.component_vtable_count != 0 && p.component_vtables == nullptr) {
    return qsl::isprintf("component_vtable_count is %u but component_vtables is null",
                         p.component_vtable_count);
  }
  if (const auto security = SecurityTypeOf(p.network); security && *security > 1) {
    // 1 secures KCP with DTLS and TCP with TLS.
    const bool over_tcp = p.network.connection_type == WORKER_NETWORK_CONNECTION_TYPE_MODULAR_TCP;
    return qsl::isprintf("security_type %u of the %s parameters is neither 0 (insecure) nor 1 (%s)",
                         unsigned{*security}, ConnectionTypeName(p.network.connection_type),
                         over_tcp ? "TLS" : "DTLS");
  }
  if (p.protocol_logging.log_prefix != nullptr) {
    const std::string_view prefix(p.protocol_logging.log_prefix);
    const std::string_view folder = FolderOf(prefix);
    if (!folder.empty()) {
      const qsl::string path(folder);
      struct stat info {};
      if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        return qsl::isprintf("the protocol log prefix \"%s\" names a folder that does not exist",
                             qsl::string(prefix).c_str());
      }
    }
  }
  return std::nullopt;
}

}  // namespace quendalith
