/*
 * Puts OpenSSL's create, read and configure calls behind Results and owning handles. Certificates
 * and keys take one path: CreateStringBio copies the PEM text into a memory BIO, and ReadPem runs
 * the matching OpenSSL reader over it and wraps the object with its free function. The setters
 * then place these objects in a context, the certificate before its key.
 */
#include "foundations/ssl_context.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include "foundations/openssl_setup.h"

namespace quendalith {
namespace {

// No password: an encrypted PEM block fails to read instead of OpenSSL's
// default callback prompting on the process's terminal.
int NoPassword(char* /*buffer*/, int /*size*/, int /*rwflag*/, void* /*user*/) { return 0; }

}  // namespace

Result<SslContextPtr> CreateSslContext(const SSL_METHOD* method) {
  ERR_clear_error();
  SSL_CTX* context = SSL_CTX_new(method);
  if (context == nullptr) return SslGetLastError();
  return SslContextPtr(context, &SSL_CTX_free);
}

Result<SslPtr> CreateSsl(SSL_CTX* context) {
  ERR_clear_error();
  SSL* ssl = SSL_new(context);
  if (ssl == nullptr) return SslGetLastError();
  return SslPtr(ssl, &SSL_free);
}

Result<BioPtr> CreateBio(const BIO_METHOD* method) {
  ERR_clear_error();
  BIO* bio = BIO_new(method);
  if (bio == nullptr) return SslGetLastError();
  // BIO_vfree is the variant of BIO_free that returns void, as the handle's deleter type requires.
  return BioPtr(bio, &BIO_vfree);
}

Result<BioPtr> CreateStringBio(const char* text) {
  auto bio = CreateBio(BIO_s_mem());
  if (bio.has_error()) return bio.forward_error();
  (void)BIO_puts(bio.value().get(), text);
  return bio;
}

namespace {

// The first PEM object of the text, read with `read`; `failure` when there
// is none. The memory BIO goes with the scope.
template <typename T>
Result<std::unique_ptr<T, void (*)(T*)>> ReadPem(const char* pem,
                                                 T* (*read)(BIO*, T**, pem_password_cb*, void*),
                                                 void (*free)(T*), const char* failure) {
  auto bio = CreateStringBio(pem);
  if (bio.has_error()) return bio.forward_error("failed to create BIO");
  // The null second argument makes the reader allocate a new object, which the handle below then
  // owns. On failure the caller gets the fixed message, while OpenSSL's own reason stays in the
  // thread's error queue.
  T* object = read(bio.value().get(), nullptr, &NoPassword, nullptr);
  if (object == nullptr) return MakeError(failure);
  return std::unique_ptr<T, void (*)(T*)>(object, free);
}

}  // namespace

Result<X509Ptr> ReadCertificate(const char* pem) {
  return ReadPem<X509>(pem, &PEM_read_bio_X509, &X509_free, "failed to read X509 certificate");
}

Result<EvpPkeyPtr> ReadPrivateKey(const char* pem) {
  return ReadPem<EVP_PKEY>(pem, &PEM_read_bio_PrivateKey, &EVP_PKEY_free,
                           "failed to read private key");
}

Result<> AddSslTrustedCertificate(SSL_CTX* context, X509* certificate) {
  // The store still belongs to the context, so it is not freed here.
  if (X509_STORE_add_cert(SSL_CTX_get_cert_store(context), certificate) == 0) {
    return MakeError("failed to add certificate to trust store");
  }
  return {};
}

Result<> SetSslCertificate(SSL_CTX* context, X509* certificate) {
  // OpenSSL silently drops a key already in the context that does not fit the new certificate, so
  // set the certificate first and the key after it: a mismatch then shows up as an error from
  // SetSslPrivateKey.
  if (SSL_CTX_use_certificate(context, certificate) == 0) {
    return MakeError("failed to set SSL certificate");
  }
  return {};
}

Result<> SetSslPrivateKey(SSL_CTX* context, EVP_PKEY* key) {
  if (SSL_CTX_use_PrivateKey(context, key) == 0) return MakeError("failed to set private key");
  return {};
}

}  // namespace quendalith
