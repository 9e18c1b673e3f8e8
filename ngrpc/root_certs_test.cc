/*
 * Parses the built-in root list with OpenSSL and compares each certificate's subject with a fixed
 * table, so a lost, added or reordered entry fails. The list is fetched once, checked for identity
 * and length, then walked in step with the table. Changing the roots therefore means changing the
 * table in the same order.
 */
#include "ngrpc/root_certs.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>

#include "quendalith/c_ngrpc.h"

namespace quendalith {
namespace {

// Renders the subject in OpenSSL's one-line "/C=.../CN=..." form, the form of the expected
// strings. Text that does not fit the 512 bytes is cut short.
std::string Subject(X509* certificate) {
  char text[512];
  X509_NAME_oneline(X509_get_subject_name(certificate), text, sizeof text);
  return text;
}

TEST(RootCerts, EveryEntryIsOneCertificateOfItsRowInOrder) {
  // The rows of the list that exist on this platform (8, 13 and 16 do not).
  const char* const kSubjects[] = {
      "/C=SE/O=AddTrust AB/OU=AddTrust External TTP Network/CN=AddTrust External CA Root",
      "/O=Digital Signature Trust Co./CN=DST Root CA X3",
      "/C=IE/O=Baltimore/OU=CyberTrust/CN=Baltimore CyberTrust Root",
      "/O=Cybertrust, Inc/CN=Cybertrust Global Root",
      "/C=US/O=DigiCert Inc/OU=www.digicert.com/CN=DigiCert Assured ID Root CA",
      "/C=US/O=DigiCert Inc/OU=www.digicert.com/CN=DigiCert Assured ID Root G2",
      "/C=US/O=DigiCert Inc/OU=www.digicert.com/CN=DigiCert Assured ID Root G3",
      "/C=US/O=DigiCert Inc/OU=www.digicert.com/CN=DigiCert Global Root CA",
      "/C=US/O=DigiCert Inc/OU=www.digicert.com/CN=DigiCert Global Root G2",
      "/C=US/O=DigiCert Inc/OU=www.digicert.com/CN=DigiCert Global Root G3",
      "/C=US/O=DigiCert Inc/OU=www.digicert.com/CN=DigiCert High Assurance EV Root CA",
      "/C=US/O=DigiCert Inc/OU=www.digicert.com/CN=DigiCert Trusted Root G4",
      "/C=US/O=GTE Corporation/OU=GTE CyberTrust Solutions, Inc./CN=GTE CyberTrust Global Root",
  };
  const auto& roots = trusted_ssl_root_certificates();
  EXPECT_EQ(&roots, &trusted_ssl_root_certificates());
  // Stops the test on a length mismatch, because the loop below indexes kSubjects by the position
  // in roots.
  ASSERT_EQ(roots.size(), std::size(kSubjects));
  EXPECT_STREQ(roots[0].c_str(), worker::c::Ngrpc_GetQuendalithRootCertificate());
  for (std::size_t i = 0; i < roots.size(); ++i) {
    SCOPED_TRACE(i + 1);
    const std::string pem(roots[i].c_str());
    EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
    EXPECT_EQ(pem.substr(pem.size() - 26), "\n-----END CERTIFICATE-----");
    // The BIO reads from pem's own memory without copying it, so pem must outlive it.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    ASSERT_NE(certificate, nullptr);
    EXPECT_EQ(Subject(certificate), kSubjects[i]);
    // Reading on from the same BIO finds nothing after a lone certificate, hence the expected
    // null, which X509_free accepts.
    X509* second = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    EXPECT_EQ(second, nullptr) << "more than one certificate";
    X509_free(second);
    X509_free(certificate);
    BIO_free(bio);
  }
}

}  // namespace
}  // namespace quendalith
