// Test support: a self-signed P-256 certificate for 127.0.0.1 (a CA, so it
// can be trusted as a root), its key and its PEM text, made in memory.
#ifndef QUENDALITH_NGRPC_TESTING_TLS_IDENTITY_H_
#define QUENDALITH_NGRPC_TESTING_TLS_IDENTITY_H_

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <string>
#include <utility>

namespace quendalith::testing_support {

// Owns both OpenSSL objects: the destructor frees them, and copying is deleted because two copies
// would free the same pointers. Both free functions accept null, so a half-filled identity can be
// destroyed too.
struct TlsTestIdentity {
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
  std::string pem;

  TlsTestIdentity() = default;
  TlsTestIdentity(const TlsTestIdentity&) = delete;
  TlsTestIdentity& operator=(const TlsTestIdentity&) = delete;
  ~TlsTestIdentity() {
    X509_free(certificate);
    EVP_PKEY_free(key);
  }
};

// False when OpenSSL could not make it.
inline bool MakeTlsTestIdentity(TlsTestIdentity& id, const char* common_name) {
  // Each result goes into the identity before it is checked, so the early returns leave the
  // freeing to its destructor. Pass a fresh identity, since old pointers would be overwritten
  // without being freed.
  id.key = EVP_EC_gen("P-256");
  id.certificate = X509_new();
  if (id.key == nullptr || id.certificate == nullptr) return false;
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(id.certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(id.certificate), 1);
  X509_gmtime_adj(X509_getm_notBefore(id.certificate), -3600);
  X509_gmtime_adj(X509_getm_notAfter(id.certificate), 86400);
  X509_set_pubkey(id.certificate, id.key);
  X509_NAME* name = X509_get_subject_name(id.certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // Issuer and subject are the same name, which together with signing by its own key makes the
  // certificate self-signed.
  X509_set_issuer_name(id.certificate, name);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, id.certificate, id.certificate, nullptr, nullptr, 0);
  for (const auto& [nid, value] :
       {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
        std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (extension == nullptr) return false;
    // X509_add_ext stores a copy, so the local extension is freed on each round.
    X509_add_ext(id.certificate, extension, -1);
    X509_EXTENSION_free(extension);
  }
  // Signing comes after all fields and extensions are set, because the signature covers them.
  if (X509_sign(id.certificate, id.key, EVP_sha256()) == 0) return false;
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, id.certificate);
  char* data = nullptr;
  // The pointer leads into the BIO's own memory, so the text is copied before BIO_free.
  const long length = BIO_get_mem_data(bio, &data);
  id.pem.assign(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return true;
}

}  // namespace quendalith::testing_support

#endif  // QUENDALITH_NGRPC_TESTING_TLS_IDENTITY_H_
