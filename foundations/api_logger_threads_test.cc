#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "foundations/api_logger.h"


namespace quendalith {
namespace {

qsl::string Text(int thread, int index) {
  return qsl::string((std::to_string(thread) + ":" + std::to_string(index)).c_str());
}

// Each producing thread takes whole blocks: with two blocks reserved, two
// threads fill one each and a third finds no room at all.
TEST(ApiLoggerThreads, EachProducingThreadTakesWholeBlocks) {
  Logger logger(nullptr, 64);
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < 32; ++i) logger.Log(worker::c::WORKER_LOG_LEVEL_INFO, Text(t, i));
    });
  }
  for (auto& thread : threads) thread.join();
  std::map<int, int> per_thread;
  int warnings = 0;
  LoggerMessage m;
  while (logger.Pop(m)) {
    // The third thread's drop is announced by whichever thread logs next,
    // in that thread's block.
    if (m.message == Logger::kDiscardingWarning) {
      ++warnings;
      continue;
    }
    per_thread[std::stoi(std::string(m.message))]++;
  }
  ASSERT_EQ(per_thread.size(), 2u);
  int messages = 0;
  for (const auto& [thread, count] : per_thread) {
    EXPECT_GE(count, 32 - warnings) << thread;
    EXPECT_LE(count, 32) << thread;
    messages += count;
  }
  EXPECT_EQ(messages + warnings, 64);  // two whole blocks, nothing more
}

// Producers race a consumer; nothing is duplicated or invented, and each
// thread's messages keep their order.
TEST(ApiLoggerThreads, ProducersAndAConsumerKeepPerThreadOrder) {
  Logger logger(nullptr, 128);
  constexpr int kThreads = 4;
  constexpr int kMessages = 3000;
  std::atomic<int> running{kThreads};
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kMessages; ++i) logger.Log(worker::c::WORKER_LOG_LEVEL_INFO, Text(t, i));
      running.fetch_sub(1);
    });
  }
  std::map<int, int> last;
  int warnings = 0;
  int received = 0;
  bool dropped = false;
  LoggerMessage m;
  auto take = [&] {
    while (logger.Pop(m)) {
      if (m.message == Logger::kDiscardingWarning) {
        EXPECT_EQ(m.level, worker::c::WORKER_LOG_LEVEL_WARN);
        ++warnings;
        continue;
      }
      const std::string text(m.message);
      const int thread = std::stoi(text);
      const int index = std::stoi(text.substr(text.find(':') + 1));
      auto it = last.find(thread);
      if (it != last.end()) {
        EXPECT_GT(index, it->second);
        if (index != it->second + 1) dropped = true;
      } else if (index != 0) {
        dropped = true;
      }
      last[thread] = index;
      ++received;
    }
  };
  while (running.load() != 0) take();
  for (auto& p : producers) p.join();
  take();
  EXPECT_GT(received, 0);
  EXPECT_LE(received, kThreads * kMessages);
  // Each run of drops is announced at most once per producing thread.
  if (warnings > 0) {
    EXPECT_TRUE(dropped || received < kThreads * kMessages);
  }
}

}  // namespace
}  // namespace quendalith
