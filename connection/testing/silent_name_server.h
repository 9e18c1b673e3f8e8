#pragma once

// For the cancel tests: runs a test against a name server that never
// answers, and checks that the look-ups a cancelled attempt abandoned end on
// their own (their threads gone at the resolver's time-out).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "foundations/testing/silent_resolver.h"

namespace quendalith {

// The threads of the process, to see an abandoned look-up end.
inline int ThreadCount() {
  int count = 0;
  if (FILE* status = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr) {
      if (std::sscanf(line, "Threads: %d", &count) == 1) break;
    }
    std::fclose(status);
  }
  return count;
}

// Runs `test` on a thread in private namespaces where SilentResolver::kHost
// resolves through a name server that never answers, then expects its
// look-ups to have reached that server and the thread count to come back
// within 20 s. Skips the calling test where the namespaces cannot be made
// (not root); the caller returns after it.
inline void RunAgainstSilentNameServer(const std::function<void()>& test) {
  const int threads_before = ThreadCount();
  const bool ran = SilentResolver::RunWithSilentResolver([&](SilentResolver& resolver) {
    test();
    EXPECT_GE(resolver.Queries(), 1) << "the look-ups did not reach the private name server";
  });
  if (!ran) GTEST_SKIP() << "no private network and mount namespaces (needs root)";
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (ThreadCount() > threads_before && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_LE(ThreadCount(), threads_before) << "an abandoned look-up did not end";
}

}  // namespace quendalith
