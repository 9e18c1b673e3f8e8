// The TLS transport of the channel: scheme "https", OpenSSL over two
// memory BIOs, and the library moving ciphertext between them and one
// non-blocking TCP socket. Only the given roots are trusted (never the
// system store); the server name is sent (SNI) and checked against the
// certificate; ALPN offers the channel's protocols.
//
// Waits: connect is bounded by its budget (resolution, TCP and handshake
// together, handshake reads in slices of 100 ms). A flush of ciphertext
// waits for room on the socket in stalls of at most 5000 ms, and never past
// the deadline the channel sets for the running call. recv never waits.
//
// Data that arrives together with the peer's close (TCP close or TLS
// close-notify) is delivered first; the close is reported by the next
// recv.
#ifndef QUENDALITH_NGRPC_TLS_H_
#define QUENDALITH_NGRPC_TLS_H_

#include <cstdint>

#include "foundations/qsl_containers.h"
#include "ngrpc/transport_callbacks.h"

namespace quendalith::ngrpc {

struct TlsOptions {
  // PEM texts; only the first certificate of each is read.
  qsl::vector<qsl::string> trusted_roots;
  // 0: TLS 1.2; any other value: TLS 1.3.
  std::uint32_t min_version = 0;
  std::uint32_t max_version = 1;
};

// No network or TLS work here; cannot fail.
TransportCallbacks CreateTlsTransport(const TlsOptions& options, std::uint64_t budget_ms);

}  // namespace quendalith::ngrpc

#endif  // QUENDALITH_NGRPC_TLS_H_
