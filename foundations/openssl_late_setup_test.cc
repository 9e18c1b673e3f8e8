#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <string>

#include "foundations/openssl_setup.h"

namespace quendalith {
namespace {

std::string received;

// Another user of OpenSSL in the process allocated before the library's
// set-up: OpenSSL refuses new memory functions. Not fatal; reported.
TEST(OpenSslLateSetup, RefusedRoutingIsReportedNotFatal) {
  void* early = OPENSSL_malloc(16);
  ASSERT_NE(early, nullptr);

  EnsureSslIsInitialized();
  EXPECT_FALSE(SslMemoryIsRouted());
  EXPECT_EQ(detail::SslSetupRunCount(), 1);

  // The warning waited for a hook and arrives once when one is set.
  SetSslWarningHook([](std::string_view message) { received += std::string(message) + "|"; });
  EXPECT_EQ(received, std::string(kSslMemoryRoutingWarning) + "|");
  SetSslWarningHook([](std::string_view message) { received += std::string(message) + "|"; });
  EXPECT_EQ(received, std::string(kSslMemoryRoutingWarning) + "|");
  SetSslWarningHook(nullptr);

  // OpenSSL still works with its own allocator, and frees what it made.
  void* later = OPENSSL_malloc(32);
  ASSERT_NE(later, nullptr);
  OPENSSL_free(later);
  OPENSSL_free(early);
}

}  // namespace
}  // namespace quendalith
