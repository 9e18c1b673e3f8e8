/*
 * Checks that OpenSSL allocates through the library allocator when the set-up is the process's
 * first use of OpenSSL. The first test expects that no set-up has run yet, so it must stay ahead
 * of the second, which runs it too.
 */
#include "foundations/openssl_setup.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include "foundations/testing/counting_allocator.h"
#include "foundations/ssl_context.h"

namespace quendalith {
namespace {

// This program's first OpenSSL call is the set-up itself, so OpenSSL
// accepts the library's memory functions.
TEST(OpenSslSetup, RoutesOpenSslMemoryThroughTheLibraryAllocator) {
  EXPECT_FALSE(SslMemoryIsRouted());
  EnsureSslIsInitialized();
  EnsureSslIsInitialized();
  EXPECT_EQ(detail::SslSetupRunCount(), 1);
  EXPECT_TRUE(SslMemoryIsRouted());

  testing_support::CountingAllocator counting;
  auto context = CreateSslContext(TLS_method());
  ASSERT_TRUE(context.ok()) << context.message();
  EXPECT_GT(counting.allocations(), 0);

  // Read after the context exists, so the difference below is this one block: 100 bytes plus the
  // size header.
  const auto before = counting.allocations();
  void* block = OPENSSL_malloc(100);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(counting.allocations(), before + 1);
  EXPECT_EQ(counting.last_allocation_size(), 100 + Allocator::kHeaderSize);
  block = OPENSSL_realloc(block, 300);
  EXPECT_EQ(counting.last_allocation_size(), 300 + Allocator::kHeaderSize);
  const auto freed = counting.deallocations();
  OPENSSL_free(block);
  EXPECT_EQ(counting.deallocations(), freed + 1);
  EXPECT_EQ(counting.last_deallocation_size(), 300 + Allocator::kHeaderSize);
}

TEST(OpenSslSetup, NoWarningWhenRoutingWorked) {
  static int warnings = 0;
  // A warning left pending by an earlier set-up would arrive right here, so the count covers that
  // run too.
  SetSslWarningHook([](std::string_view) { ++warnings; });
  EnsureSslIsInitialized();
  SetSslWarningHook(nullptr);
  EXPECT_EQ(warnings, 0);
}

}  // namespace
}  // namespace quendalith
