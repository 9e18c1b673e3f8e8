// Thin helpers in front of OpenSSL: create contexts, connections and I/O
// objects, read certificates and private keys from PEM text, and fill a
// context's identity and trust store, each turning OpenSSL's failure
// signals into a Result with a readable message.
//
// Ownership: every object comes back in an owning handle whose deleter is
// the matching OpenSSL free function. The Set/Add functions do not take
// over the caller's certificate or key (OpenSSL keeps references of its
// own). Errors carry messages only. Call EnsureSslIsInitialized first.
// Arguments are not checked; PEM text must be a C string.
#ifndef QUENDALITH_FOUNDATIONS_SSL_CONTEXT_H_
#define QUENDALITH_FOUNDATIONS_SSL_CONTEXT_H_

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

#include "foundations/result.h"

namespace quendalith {

using SslContextPtr = std::unique_ptr<ssl_ctx_st, void (*)(ssl_ctx_st*)>;
using SslPtr = std::unique_ptr<ssl_st, void (*)(ssl_st*)>;
using BioPtr = std::unique_ptr<bio_st, void (*)(bio_st*)>;
using X509Ptr = std::unique_ptr<x509_st, void (*)(x509_st*)>;
using EvpPkeyPtr = std::unique_ptr<evp_pkey_st, void (*)(evp_pkey_st*)>;

// These three clear the thread's OpenSSL error queue first, so a failure
// reports its own OpenSSL text.
[[nodiscard]] Result<SslContextPtr> CreateSslContext(const SSL_METHOD* method);
[[nodiscard]] Result<SslPtr> CreateSsl(SSL_CTX* context);
[[nodiscard]] Result<BioPtr> CreateBio(const BIO_METHOD* method);

// A memory BIO holding a copy of the text.
[[nodiscard]] Result<BioPtr> CreateStringBio(const char* text);

// The first PEM certificate (or private key) of the text. Fails with
// "failed to read X509 certificate" / "failed to read private key";
// encrypted keys are refused, never prompted for.
[[nodiscard]] Result<X509Ptr> ReadCertificate(const char* pem);
[[nodiscard]] Result<EvpPkeyPtr> ReadPrivateKey(const char* pem);

// "failed to add certificate to trust store", "failed to set SSL
// certificate", "failed to set private key" (also when the key does not
// match the certificate set before).
[[nodiscard]] Result<> AddSslTrustedCertificate(SSL_CTX* context, X509* certificate);
[[nodiscard]] Result<> SetSslCertificate(SSL_CTX* context, X509* certificate);
[[nodiscard]] Result<> SetSslPrivateKey(SSL_CTX* context, EVP_PKEY* key);

}  // namespace quendalith

#endif  // QUENDALITH_FOUNDATIONS_SSL_CONTEXT_H_
