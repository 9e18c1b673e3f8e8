/*
 * Issues and checks address-bound cookies without storing anything per client. A cookie is a
 * digest over the process-wide secret, the peer address, the session id and a time bucket, so
 * checking one means recomputing it for the current bucket and a few earlier ones. Both paths meet
 * in DigestLocked, which reuses one digest context, so its callers must hold the state's mutex.
 */
#include "shunt/datagram/cookie_verification.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "foundations/openssl_setup.h"
#include "foundations/qsl_containers.h"
#include "shunt/datagram/session_clock.h"

namespace quendalith::shunt::datagram {
namespace {

constexpr std::size_t kSecretSize = 16;
constexpr std::uint64_t kBucketsAccepted = 5;

}  // namespace

namespace detail {

CookieState::CookieState() {
  EnsureSslIsInitialized();
  secret.resize(kSecretSize);
  // An empty secret marks a failed random generator; VerifyCookie tests for it.
  if (RAND_bytes(secret.data(), static_cast<int>(secret.size())) != 1) secret.clear();
  context = EVP_MD_CTX_new();
  sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  sha512 = EVP_MD_fetch(nullptr, "SHA512", nullptr);
  // A null context is the one sign of unusable digests that DigestLocked has to test.
  if (sha256 == nullptr || sha512 == nullptr) {
    EVP_MD_CTX_free(context);
    context = nullptr;
  }
}

CookieState::~CookieState() {
  EVP_MD_CTX_free(context);
  EVP_MD_free(sha256);
  EVP_MD_free(sha512);
}

CookieState& SharedCookieState() {
  // Construction of a function-local static is thread-safe, so simultaneous first callers share
  // one secret.
  static CookieState state;
  return state;
}

}  // namespace detail

namespace {

using detail::CookieState;

CookieState& State() { return detail::SharedCookieState(); }

void LittleEndian(std::uint64_t value, std::uint8_t out[8]) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// With the state's mutex held. False when the digest failed.
bool DigestLocked(CookieState& state, std::string_view peer_address, std::uint64_t session_id,
                  std::uint64_t bucket, std::span<std::uint8_t> out) {
  // Zeroed first, so a failed digest leaves zeros and a span longer than the digest keeps a zero
  // tail.
  std::fill(out.begin(), out.end(), 0);
  if (state.context == nullptr) return false;
  const EVP_MD* md = out.size() <= 32 ? state.sha256 : state.sha512;
  std::uint8_t id_bytes[8];
  std::uint8_t bucket_bytes[8];
  LittleEndian(session_id, id_bytes);
  LittleEndian(bucket, bucket_bytes);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  // The init call restarts the shared context, so nothing of an earlier, possibly half-finished
  // digest enters this one.
  if (EVP_DigestInit_ex(state.context, md, nullptr) != 1 ||
      EVP_DigestUpdate(state.context, state.secret.data(), state.secret.size()) != 1 ||
      EVP_DigestUpdate(state.context, peer_address.data(), peer_address.size()) != 1 ||
      EVP_DigestUpdate(state.context, id_bytes, sizeof(id_bytes)) != 1 ||
      EVP_DigestUpdate(state.context, bucket_bytes, sizeof(bucket_bytes)) != 1 ||
      EVP_DigestFinal_ex(state.context, digest, &digest_length) != 1) {
    return false;
  }
  std::memcpy(out.data(), digest, std::min<std::size_t>(out.size(), digest_length));
  return true;
}

}  // namespace

namespace detail {

// 1,000,000 ms is 1000 s, and 1000 >> 2 gives bucket 250.
std::uint64_t CookieTimestamp() { return (NowMs() / 1000) >> 2; }

void CookieDigest(std::string_view peer_address, std::uint64_t session_id, std::uint64_t bucket,
                  std::span<std::uint8_t> out) {
  CookieState& state = State();
  std::lock_guard lock(state.mutex);
  DigestLocked(state, peer_address, session_id, bucket, out);
}

}  // namespace detail

void GenerateCookie(std::string_view peer_address, std::uint64_t session_id,
                    std::span<std::uint8_t> out) {
  detail::CookieDigest(peer_address, session_id, detail::CookieTimestamp(), out);
}

bool VerifyCookie(std::string_view peer_address, std::uint64_t session_id,
                  std::span<const std::uint8_t> cookie) {
  // Only full-size cookies: a shorter span would compare fewer bytes (an
  // empty one none at all).
  if (cookie.size() != kCookieSize) return false;
  CookieState& state = State();
  const std::uint64_t now = detail::CookieTimestamp();
  std::lock_guard lock(state.mutex);
  // DigestLocked also hashes an empty secret without failing, so that case has to be refused here.
  if (state.context == nullptr || state.secret.empty()) return false;
  std::uint8_t expected[kCookieSize];
  // The second condition keeps now - back from wrapping below zero: at bucket 2 only 2, 1 and 0
  // are tried.
  for (std::uint64_t back = 0; back < kBucketsAccepted && back <= now; ++back) {
    if (!DigestLocked(state, peer_address, session_id, now - back, expected)) return false;
    // Compares in constant time, so the duration does not tell how many leading bytes matched.
    if (CRYPTO_memcmp(expected, cookie.data(), kCookieSize) == 0) return true;
  }
  return false;
}

}  // namespace quendalith::shunt::datagram
