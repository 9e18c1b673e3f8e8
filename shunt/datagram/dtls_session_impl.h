// The DTLS session layer (security layer 1): DTLS 1.2 with the
// ChaCha20-Poly1305 suites through OpenSSL, one DTLS record datagram per
// session datagram. OpenSSL never touches a socket: it reads and writes
// whole datagrams through two "datagram_memory" BIOs.
//
// The factory owns the contexts: one server context built at construction
// (a failure is kept and reported by every NewServer), and client contexts
// per trusted certificate, shared by the sessions alive at the same time and
// pruned after every successful NewClient. A client trusts exactly that
// certificate; no host name is compared.
//
// A server starts listening: DTLSv1_listen answers ClientHellos with
// stateless cookies (cookie_verification.h) until one comes back valid, then
// the session is admitted (VerifyClient) and the handshake goes on.
//
// Records are sized to the link MTU: the session's datagram MTU is given to
// OpenSSL before every handshake step and write (at least 533 bytes is
// required to establish). Payload MTU: datagram MTU less 29 (13-byte record
// header, 16-byte tag).
//
// Failures: CheckEstablished fails with TRANSPORT "DTLS handshake failed"
// after a fatal handshake error; once established, a fatal error while
// reading or writing (or the peer's close_notify) ends the session through
// SessionImpl::Fail. Records that fail to authenticate are dropped.
//
// Threads: the factory's mutex guards the cache and every NewClient and
// NewServer; an instance is used under its session's mutex only.
#ifndef QUENDALITH_SHUNT_DATAGRAM_DTLS_SESSION_IMPL_H_
#define QUENDALITH_SHUNT_DATAGRAM_DTLS_SESSION_IMPL_H_

#include <openssl/ssl.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <functional>

#include "foundations/qsl_containers.h"
#include "shunt/datagram/session_impl.h"

namespace quendalith::shunt::datagram {

class DtlsSessionFactory final : public SessionFactory {
 public:
  struct Parameters {
    std::optional<qsl::string> certificate;
    std::optional<qsl::string> private_key;
  };
  using ContextPtr = std::shared_ptr<SSL_CTX>;

  explicit DtlsSessionFactory(const Parameters& parameters);

  // A trusted certificate that does not parse fails with PAYLOAD "failed
  // to read X509 certificate" and a hint to choose the insecure layer.
  Result<SessionImplPtr, ErrorCode> NewClient(
      Session* session, const std::optional<qsl::string>& trusted_certificate) const override;
  Result<SessionImplPtr, ErrorCode> NewServer(Session* session) const override;

  // Tests: client contexts cached, and the one for a certificate.
  std::size_t cached_client_contexts() const;
  ContextPtr cached_client_context(const qsl::string& certificate) const;

 private:
  struct TextHash {
    std::size_t operator()(const qsl::string& text) const {
      return std::hash<std::string_view>{}(text);
    }
  };

  mutable std::mutex mutex_;
  Result<ContextPtr, ErrorCode> server_context_;
  // Keyed by the certificate's PEM text, byte for byte.
  mutable qsl::unordered_map<qsl::string, ContextPtr, TextHash> client_contexts_;
};

namespace detail {
// The smallest session datagram MTU a DTLS session establishes with.
inline constexpr std::uint64_t kDtlsMinimumMtu = 533;
// Record header and Poly1305 tag.
inline constexpr std::uint64_t kDtlsOverhead = 29;
// Longer received datagrams are no DTLS record datagram; dropped.
inline constexpr std::size_t kDtlsMaxDatagram = 16384;
// The largest plaintext a DTLS record carries.
inline constexpr std::size_t kDtlsMaxRecordPlaintext = 16384;
}  // namespace detail

}  // namespace quendalith::shunt::datagram

#endif  // QUENDALITH_SHUNT_DATAGRAM_DTLS_SESSION_IMPL_H_
