// Stateless cookies: the proof that a new client receives at the address it
// claims, checked by the server side of the session layers before any state
// is spent on the client.
//
// A cookie of n bytes is the first n bytes of SHA-256 (SHA-512 when n is
// above 32) over: a 16-byte process-wide random secret, the peer address
// text (host:port, IPv6 host in brackets; no terminator), the session id as
// 8 bytes little-endian and the time bucket as 8 bytes little-endian. The
// bucket is the monotonic clock's whole seconds shifted right by 2 (one
// bucket per 4 s); a cookie verifies in the bucket it was made in and the
// four after it, so for 16 to 20 seconds.
//
// Threads: any; the secret and the digest state are made once per process
// and every digest runs under one mutex.
#ifndef QUENDALITH_SHUNT_DATAGRAM_COOKIE_VERIFICATION_H_
#define QUENDALITH_SHUNT_DATAGRAM_COOKIE_VERIFICATION_H_

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string_view>

#include "foundations/qsl_containers.h"

namespace quendalith::shunt::datagram {

// The size both session layers use.
inline constexpr std::size_t kCookieSize = 16;

// Fills `out` with the cookie of the current bucket; zeros when no digest
// can be computed.
void GenerateCookie(std::string_view peer_address, std::uint64_t session_id,
                    std::span<std::uint8_t> out);

// True when `cookie` is exactly kCookieSize bytes and equals the cookie of
// the current bucket or one of the four before. False without a secret.
bool VerifyCookie(std::string_view peer_address, std::uint64_t session_id,
                  std::span<const std::uint8_t> cookie);

namespace detail {

// The current time bucket.
std::uint64_t CookieTimestamp();

// The keyed digest of one bucket, first out.size() bytes (bytes beyond 64
// stay zero).
void CookieDigest(std::string_view peer_address, std::uint64_t session_id, std::uint64_t bucket,
                  std::span<std::uint8_t> out);

// The secret, the digest state and the mutex that guards them all, made on
// first use. Only tests replace the secret (testing/cookie_secret.h).
struct CookieState {
  CookieState();
  ~CookieState();
  CookieState(const CookieState&) = delete;
  CookieState& operator=(const CookieState&) = delete;

  std::mutex mutex;
  qsl::vector<std::uint8_t> secret;  // empty when the random generator failed
  EVP_MD_CTX* context = nullptr;
  EVP_MD* sha256 = nullptr;
  EVP_MD* sha512 = nullptr;
};
CookieState& SharedCookieState();

}  // namespace detail
}  // namespace quendalith::shunt::datagram

#endif  // QUENDALITH_SHUNT_DATAGRAM_COOKIE_VERIFICATION_H_
