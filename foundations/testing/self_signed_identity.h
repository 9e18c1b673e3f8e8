// Test support: a self-signed P-256 certificate and its private key, made in
// process with OpenSSL (no command line), as PEM texts.
#ifndef QUENDALITH_FOUNDATIONS_TESTING_SELF_SIGNED_IDENTITY_H_
#define QUENDALITH_FOUNDATIONS_TESTING_SELF_SIGNED_IDENTITY_H_

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstddef>
#include <string>
#include <utility>

namespace quendalith::testing_support {

inline std::string MemoryBioText(BIO* bio) {
  char* text = nullptr;
  const long n = BIO_get_mem_data(bio, &text);
  return std::string(text, static_cast<std::size_t>(n));
}

// {certificate, private key}, valid for a day, its subject CN=`common_name`.
inline std::pair<std::string, std::string> MakeSelfSignedIdentity(const char* common_name) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  BIO* cert_bio = BIO_new(BIO_s_mem());
  BIO* key_bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cert_bio, cert);
  PEM_write_bio_PrivateKey(key_bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  auto out = std::make_pair(MemoryBioText(cert_bio), MemoryBioText(key_bio));
  BIO_free(cert_bio);
  BIO_free(key_bio);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace quendalith::testing_support

#endif  // QUENDALITH_FOUNDATIONS_TESTING_SELF_SIGNED_IDENTITY_H_
