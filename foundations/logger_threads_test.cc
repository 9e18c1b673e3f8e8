// Threaded behaviour of the logger: blocks are written whole, sinks added
// while threads log, loggers destroyed while threads hold entries.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundations/callback_logsink.h"
#include "foundations/logger.h"

namespace quendalith::logging {
namespace {

// Sinks are called under the logger's mutex, so a plain vector is safe;
// the test reads it only after every thread has been joined.
struct Lines {
  std::vector<std::string> lines;
};

LogsinkConfig Capture(Lines* into) {
  return LogsinkConfig([](Categories, Level) { return true; },
                       qsl::make_unique<CallbackLogsink>([into](const LogData& r) {
                         into->lines.emplace_back(r.message);
                       }));
}

std::unique_ptr<Logger> MakeLogger(Lines* lines) {
  LogsinkConfigs configs;
  if (lines != nullptr) configs.Add(Capture(lines));
  return std::make_unique<Logger>(std::move(configs));
}

// A one-shot gate between two threads.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

std::string Line(int thread, int index) {
  return "t" + std::to_string(thread) + " " + std::to_string(index);
}

TEST(LoggerThreads, LinesOfABlockAreNeverInterleaved) {
  Lines lines;
  auto logger = MakeLogger(&lines);
  constexpr int kBlockThreads = 4;
  constexpr int kSingleThreads = 3;
  constexpr int kBlocks = 50;
  constexpr int kLinesPerBlock = 6;
  std::vector<std::thread> threads;
  for (int t = 0; t < kBlockThreads; ++t) {
    threads.emplace_back([&, t] {
      int index = 0;
      for (int b = 0; b < kBlocks; ++b) {
        auto block = logger->BeginScope();
        for (int l = 0; l < kLinesPerBlock; ++l) {
          if (l == 3) {
            auto nested = logger->BeginScope();
            logger->Log(Category::kNet, Level::kInfo, Line(t, index++).c_str());
          } else {
            logger->Log(Category::kNet, Level::kInfo, Line(t, index++).c_str());
          }
          std::this_thread::yield();
        }
      }
    });
  }
  for (int t = kBlockThreads; t < kBlockThreads + kSingleThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kBlocks * kLinesPerBlock; ++i) {
        logger->Log(Category::kNet, Level::kInfo, Line(t, i).c_str());
      }
    });
  }
  for (auto& thread : threads) thread.join();

  ASSERT_EQ(lines.lines.size(),
            static_cast<std::size_t>((kBlockThreads + kSingleThreads) * kBlocks * kLinesPerBlock));
  // Every block thread's lines come in runs of exactly one block, in order.
  std::map<int, int> next;
  for (std::size_t i = 0; i < lines.lines.size();) {
    const std::string& line = lines.lines[i];
    const int thread = std::stoi(line.substr(1));
    const int index = std::stoi(line.substr(line.find(' ') + 1));
    ASSERT_EQ(index, next[thread]) << line;
    if (thread >= kBlockThreads) {
      next[thread]++;
      ++i;
      continue;
    }
    for (int l = 0; l < kLinesPerBlock; ++l) {
      ASSERT_LT(i + l, lines.lines.size());
      ASSERT_EQ(lines.lines[i + l], Line(thread, index + l)) << "block broken at line " << i + l;
    }
    next[thread] += kLinesPerBlock;
    i += kLinesPerBlock;
  }
}

TEST(LoggerThreads, AThreadOtherThanTheBlockOwnerWritesAtOnce) {
  Lines lines;
  auto logger = MakeLogger(&lines);
  Gate held, written;
  std::thread owner([&] {
    auto block = logger->BeginScope();
    logger->Log(Category::kNet, Level::kInfo, "held 1");
    held.Open();
    written.Wait();
    logger->Log(Category::kNet, Level::kInfo, "held 2");
  });
  held.Wait();
  logger->Log(Category::kNet, Level::kInfo, "other");
  written.Open();
  owner.join();
  EXPECT_EQ(lines.lines, (std::vector<std::string>{"other", "held 1", "held 2"}));
}

TEST(LoggerThreads, AThreadThatExitsInsideABlockLeavesNoTrace) {
  Lines lines;
  auto logger = MakeLogger(&lines);
  std::thread([&] {
    logger->Begin();
    logger->Log(Category::kNet, Level::kInfo, "never written");
  }).join();
  logger->Log(Category::kNet, Level::kInfo, "written");
  EXPECT_EQ(lines.lines, std::vector<std::string>{"written"});
}

TEST(LoggerThreads, ASinkAddedWhileThreadsLogGetsEverythingWrittenAfterTheAdd) {
  Lines first, added;
  auto logger = MakeLogger(&first);
  Gate block_open, sink_added;
  std::atomic<bool> stop{false};

  std::thread block_owner([&] {
    auto block = logger->BeginScope();
    logger->Log(Category::kNet, Level::kInfo, "held before the add");
    block_open.Open();
    sink_added.Wait();
  });
  std::vector<std::thread> noise;
  for (int t = 0; t < 3; ++t) {
    noise.emplace_back([&] {
      while (!stop.load()) {
        logger->Log(Category::kNet, Level::kDebug, "noise");
        (void)logger->IsEnabled(Category::kApi, Level::kError);
      }
    });
  }
  block_open.Wait();
  logger->AddLogsink(Capture(&added));
  logger->Log(Category::kNet, Level::kInfo, "after the add");
  sink_added.Open();
  block_owner.join();
  stop.store(true);
  for (auto& t : noise) t.join();

  std::vector<std::string> interesting;
  for (const auto& line : added.lines) {
    if (line != "noise") interesting.push_back(line);
  }
  EXPECT_EQ(interesting, (std::vector<std::string>{"after the add", "held before the add"}));
  // The first sink saw everything the added one saw, and more noise.
  EXPECT_GE(first.lines.size(), added.lines.size());
}

TEST(LoggerThreads, DestroyedLoggerEntriesArePurgedAndIdsStayFresh) {
  Lines old_lines, new_lines;
  auto old_logger = MakeLogger(&old_lines);
  std::unique_ptr<Logger> new_logger;
  Gate entry_made, replaced;
  std::uint64_t old_id = old_logger->instance_id();
  std::thread worker([&] {
    old_logger->Begin();
    old_logger->Log(Category::kNet, Level::kInfo, "held in a logger that goes away");
    entry_made.Open();
    replaced.Wait();
    // A miss on the new logger purges the old entry first.
    new_logger->Log(Category::kNet, Level::kInfo, "new");
    auto block = new_logger->BeginScope();
    new_logger->Log(Category::kNet, Level::kInfo, "new block");
  });
  entry_made.Wait();
  old_logger.reset();
  new_logger = MakeLogger(&new_lines);
  EXPECT_NE(new_logger->instance_id(), old_id);
  replaced.Open();
  worker.join();
  EXPECT_TRUE(old_lines.lines.empty());
  EXPECT_EQ(new_lines.lines, (std::vector<std::string>{"new", "new block"}));
}

}  // namespace
}  // namespace quendalith::logging
