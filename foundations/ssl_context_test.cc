/*
 * Tests the OpenSSL helpers against real PEM fixtures and, where it can, against the openssl
 * command line. The suite initialises OpenSSL and builds the fixtures once, and the tests share
 * them read-only. OpenSSL's error queue belongs to the thread and outlives a test, so tests that
 * provoke failures clear it before they end or before they compare error texts.
 */
#include "foundations/ssl_context.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <cstdio>
#include <functional>
#include <string>

#include "foundations/testing/counting_allocator.h"
#include "foundations/openssl_setup.h"
#include "foundations/testing/openssl.h"

namespace quendalith {
namespace {

using testing_support::PemFixtures;

class SslContextTest : public ::testing::Test {
 protected:
  // Initialisation comes first because the helpers require it. The fixtures are built once for the
  // suite rather than once per test.
  static void SetUpTestSuite() {
    EnsureSslIsInitialized();
    fixtures_ = new PemFixtures();
  }
  static void TearDownTestSuite() {
    delete fixtures_;
    fixtures_ = nullptr;
  }
  // Valid only between SetUpTestSuite and TearDownTestSuite; outside them the pointer is null.
  static const PemFixtures& pem() { return *fixtures_; }

  // The SHA-256 of the certificate's DER form as upper-case hex pairs joined by colons, to match
  // the fixture's fingerprint text: bytes 0x0A and 0xFF give "0A:FF".
  static std::string DerSha256(X509* certificate) {
    // A null output pointer makes i2d_X509 allocate the buffer itself, which is why OPENSSL_free
    // has to release it below.
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate, &der);
    EXPECT_GT(length, 0);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(der, static_cast<std::size_t>(length), digest);
    OPENSSL_free(der);
    std::string text;
    // Room for a colon, two hex digits and the closing NUL.
    char hex[4];
    for (unsigned char byte : digest) {
      std::snprintf(hex, sizeof(hex), text.empty() ? "%02X" : ":%02X", byte);
      text += hex;
    }
    return text;
  }

 private:
  static PemFixtures* fixtures_;
};

PemFixtures* SslContextTest::fixtures_ = nullptr;

TEST_F(SslContextTest, CertificateReadIsTheOneTheCommandLineFingerprints) {
  for (const char* name : {"a", "b"}) {
    SCOPED_TRACE(name);
    auto certificate = ReadCertificate(pem().Pem(name, "crt").c_str());
    ASSERT_TRUE(certificate.ok()) << certificate.message();
    const std::string expected = pem().Fingerprint(name);
    // Stops here if no fingerprint was obtained, so that a failed comparison below points at the
    // certificate and not at the fixture.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(DerSha256(certificate.value().get()), expected);
  }
}

TEST_F(SslContextTest, TextWithTwoCertificatesGivesTheFirst) {
  // With b in front, a reader that took the last block would return a's certificate and fail the
  // comparison.
  const std::string both = pem().Pem("b", "crt") + pem().Pem("a", "crt");
  auto certificate = ReadCertificate(both.c_str());
  ASSERT_TRUE(certificate.ok()) << certificate.message();
  EXPECT_EQ(DerSha256(certificate.value().get()), pem().Fingerprint("b"));
}

TEST_F(SslContextTest, UnreadableTextsGiveThePlainMessages) {
  struct Case {
    std::string text;
    bool certificate;
    const char* message;
  };
  // Covers empty text, a block with a broken body, and valid PEM of the wrong kind: a key offered
  // as a certificate and the reverse. Each must give the helper's fixed message rather than
  // OpenSSL's text.
  const Case cases[] = {
      {"", true, "failed to read X509 certificate"},
      {"-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n", true,
       "failed to read X509 certificate"},
      {pem().Pem("a", "key"), true, "failed to read X509 certificate"},
      {"", false, "failed to read private key"},
      {pem().Pem("a", "crt"), false, "failed to read private key"},
      // Encrypted: refused, never prompted for on a terminal.
      {pem().Pem("a", "enc"), false, "failed to read private key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    if (c.certificate) {
      auto result = ReadCertificate(c.text.c_str());
      ASSERT_TRUE(result.has_error());
      EXPECT_EQ(std::string_view(result.message()), c.message);
    } else {
      auto result = ReadPrivateKey(c.text.c_str());
      ASSERT_TRUE(result.has_error());
      EXPECT_EQ(std::string_view(result.message()), c.message);
    }
  }
  // The failed reads left their reasons in the thread's queue; later tests should not find them.
  ERR_clear_error();
}

TEST_F(SslContextTest, IdentityAndTrustStore) {
  auto context = CreateSslContext(TLS_method());
  ASSERT_TRUE(context.ok()) << context.message();
  auto a_cert = ReadCertificate(pem().Pem("a", "crt").c_str());
  auto a_key = ReadPrivateKey(pem().Pem("a", "key").c_str());
  auto b_key = ReadPrivateKey(pem().Pem("b", "key").c_str());
  ASSERT_TRUE(a_cert.ok() && a_key.ok() && b_key.ok());

  ASSERT_TRUE(SetSslCertificate(context.value().get(), a_cert.value().get()).ok());
  // The context already holds a's certificate, so OpenSSL compares b's key with it and refuses.
  // The refusal must leave the context usable, as a's key is accepted next.
  auto mismatch = SetSslPrivateKey(context.value().get(), b_key.value().get());
  ASSERT_TRUE(mismatch.has_error());
  EXPECT_EQ(mismatch.message(), "failed to set private key");
  EXPECT_TRUE(SetSslPrivateKey(context.value().get(), a_key.value().get()).ok());
  EXPECT_EQ(SSL_CTX_check_private_key(context.value().get()), 1);

  auto b_cert = ReadCertificate(pem().Pem("b", "crt").c_str());
  ASSERT_TRUE(AddSslTrustedCertificate(context.value().get(), b_cert.value().get()).ok());
  // The store holds its own reference: the caller's handles can go first.
  a_cert = MakeError("dropped");
  // Assigning an error replaces the held handle, whose deleter gives up the caller's reference.
  // Creating a connection afterwards shows that the context still works without it.
  b_cert = MakeError("dropped");
  auto ssl = CreateSsl(context.value().get());
  ASSERT_TRUE(ssl.ok()) << ssl.message();
  ERR_clear_error();
}

TEST_F(SslContextTest, EachCreationReportsItsOwnError) {
  // Leave an unrelated failure in this thread's queue first.
  ASSERT_TRUE(ReadCertificate("").has_error());
  // Makes sure the queue really holds an old entry; otherwise the success below would prove
  // nothing about stale errors.
  ASSERT_NE(ERR_peek_error(), 0u);
  auto fine = CreateSslContext(TLS_method());
  ASSERT_TRUE(fine.ok()) << fine.message();

  ASSERT_TRUE(ReadCertificate("").has_error());
  // Peeking leaves the entry in the queue, so CreateSslContext has to clear it itself.
  const unsigned long stale = ERR_peek_error();
  // SSL_CTX_new refuses a null method, which gives a failure with a reason different from the PEM
  // one.
  auto failed = CreateSslContext(nullptr);
  ASSERT_TRUE(failed.has_error());
  char stale_text[256];
  ERR_error_string_n(stale, stale_text, sizeof(stale_text));
  EXPECT_NE(failed.message(), stale_text);
  // rfind with position 0 can match only at the start, so a result of 0 means the message begins
  // with "error:".
  EXPECT_EQ(failed.message().rfind("error:", 0), 0u) << failed.message();
  ERR_clear_error();
}

TEST_F(SslContextTest, AllocationFailuresBecomeErrorsWithOpenSslText) {
  // OpenSSL allocates through the library here, so the library allocator
  // can make each creation fail at its first allocation.
  if (!SslMemoryIsRouted()) GTEST_SKIP() << "OpenSSL keeps its own allocator in this process";
  // Fetched before any failure is armed. The lambdas below capture these strings by reference, so
  // they must stay alive as long as the cases do.
  const std::string certificate = pem().Pem("a", "crt");
  const std::string key = pem().Pem("a", "key");
  struct Case {
    const char* name;
    std::function<std::string()> call;  // the error message, or "" on success
    const char* prefix;
  };
  auto message_of = [](const auto& result) {
    return result.has_error() ? std::string(result.message()) : std::string();
  };
  // The two PEM readers fail while making their BIO, so their messages carry ReadPem's prefix in
  // front of the OpenSSL text; the direct creations show that text alone.
  const Case cases[] = {
      {"context", [&] { return message_of(CreateSslContext(TLS_method())); }, "error:"},
      {"bio", [&] { return message_of(CreateBio(BIO_s_mem())); }, "error:"},
      {"string bio", [&] { return message_of(CreateStringBio("text")); }, "error:"},
      {"certificate", [&] { return message_of(ReadCertificate(certificate.c_str())); },
       "failed to create BIO: error:"},
      {"key", [&] { return message_of(ReadPrivateKey(key.c_str())); },
       "failed to create BIO: error:"},
  };
  // OpenSSL's one-time initialisations fail for good when their memory
  // does: let them run first.
  for (const Case& c : cases) ASSERT_EQ(c.call(), "") << c.name;
  testing_support::CountingAllocator counting;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ERR_clear_error();  // the thread's error state exists before the failure
    // Armed right before the call and disarmed right after it, so that the failure hits the helper
    // and not the checks that follow.
    counting.FailNextAllocations(1);
    const std::string message = c.call();
    counting.FailNextAllocations(0);
    EXPECT_EQ(message.rfind(c.prefix, 0), 0u) << message;
    // The prefix alone would also fit other failures; this reason text shows that the missing
    // memory was what got reported.
    EXPECT_NE(message.find("malloc failure"), std::string::npos) << message;
  }
  // With memory again, each call succeeds.
  for (const Case& c : cases) EXPECT_EQ(c.call(), "") << c.name;
  ERR_clear_error();
}

TEST_F(SslContextTest, StringBioHoldsACopy) {
  std::string text = "copied text";
  auto bio = CreateStringBio(text.c_str());
  ASSERT_TRUE(bio.ok()) << bio.message();
  // Both texts are 11 characters long, so the string can reuse its buffer. A BIO that merely
  // pointed at it would now read "overwritten".
  text.assign("overwritten");
  char buffer[32] = {};
  const int n = BIO_read(bio.value().get(), buffer, sizeof(buffer));
  // BIO_read returns zero or less when it has nothing to give, so a negative count must not become
  // a huge string length.
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), "copied text");
  auto plain = CreateBio(BIO_s_mem());
  EXPECT_TRUE(plain.ok());
}

TEST_F(SslContextTest, LastErrorTextMatchesTheCommandLine) {
  ERR_clear_error();
  // The command line prints the text for code 0 with a newline at its end, which is stripped
  // before the comparison.
  std::string expected = testing_support::Run("openssl errstr 0");
  while (!expected.empty() && expected.back() == '\n') expected.pop_back();
  EXPECT_EQ(std::string_view(SslGetLastError().message), expected);  // an empty queue: code 0
}

}  // namespace
}  // namespace quendalith
