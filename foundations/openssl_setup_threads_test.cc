/*
 * Races eight threads into the process's first set-up and checks that its body runs once and that
 * OpenSSL works in each thread afterwards.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "foundations/openssl_setup.h"
#include "foundations/ssl_context.h"

namespace quendalith {
namespace {

TEST(OpenSslSetupThreads, ConcurrentFirstCallsRunTheSetUpOnce) {
  // Holds the threads back until all exist; otherwise the first could finish the set-up before the
  // others start.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&go] {
      while (!go.load()) std::this_thread::yield();
      EnsureSslIsInitialized();
      // Every caller returns with OpenSSL ready to use.
      auto context = CreateSslContext(TLS_method());
      EXPECT_TRUE(context.ok()) << context.message();
      EXPECT_FALSE(SslGetLastError().message.empty());
    });
  }
  go.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(detail::SslSetupRunCount(), 1);
}

}  // namespace
}  // namespace quendalith
