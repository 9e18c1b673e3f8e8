// Threaded behaviour of the logger: blocks are written whole, sinks added
// while threads log, loggers destroyed while threads hold entries, sinks
// that log into each other's loggers from several threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundations/callback_logsink.h"
#include "foundations/logger.h"
#include "foundations/testing/counting_allocator.h"

namespace quendalith::logging {
namespace {

// Sinks are called by one thread at a time, so a plain vector is safe;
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

// Records every line, and keeps the thread writing "first" inside the sink
// until `release` opens: lets a test log while another thread writes.
LogsinkConfig HoldingCapture(std::vector<std::string>* lines, Gate* inside, Gate* release) {
  return LogsinkConfig([](Categories, Level) { return true; },
                       qsl::make_unique<CallbackLogsink>([=](const LogData& r) {
                         lines->emplace_back(r.message);
                         if (r.message != "first") return;
                         inside->Open();
                         release->Wait();
                       }));
}

// Ends the process with a failure when the test is not done within the
// bound: threads that deadlocked never return, and a hung test would only
// be stopped by the CI's time-out. A deadlock detector, not a timing check.
class Watchdog {
 public:
  explicit Watchdog(const char* name) {
    thread_ = std::thread([this, name] {
      std::unique_lock lock(mutex_);
      if (!cv_.wait_for(lock, std::chrono::seconds(60), [this] { return done_; })) {
        std::fprintf(stderr, "FAILED: %s made no progress in 60 s: deadlocked\n", name);
        std::fflush(stderr);
        std::_Exit(1);
      }
    });
  }
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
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

// Threads that log faster than the sinks write: the thread that is writing
// must not be kept there for as long as they go on, and the queue of
// records waiting for it must not grow without bound. A thread that finds
// too many records queued waits for room, and the writer hands the rest
// of the queue on to such a thread.
TEST(LoggerThreads, ThreadsThatOutpaceTheSinksNeitherKeepTheWriterNorGrowTheQueue) {
  Watchdog watchdog("ThreadsThatOutpaceTheSinksNeitherKeepTheWriterNorGrowTheQueue");
  constexpr int kProducers = 6;
  std::atomic<std::int64_t> logged{0};  // Log calls returned
  std::int64_t written = 0;             // the sink runs on one thread at a time
  std::int64_t most_behind = 0;
  Gate inside;
  LogsinkConfigs configs;
  configs.Add(LogsinkConfig([](Categories, Level) { return true; },
                            qsl::make_unique<CallbackLogsink>([&](const LogData& r) {
                              ++written;
                              most_behind = std::max(most_behind, logged.load() - written);
                              if (r.message == "user") {
                                inside.Open();
                                while (logged.load() < 200) std::this_thread::yield();
                              }
                              std::this_thread::sleep_for(std::chrono::microseconds(20));
                            })));
  Logger logger(std::move(configs));
  std::atomic<bool> stop{false};
  std::vector<std::thread> producers;
  std::thread user([&] {
    logger.Log(Category::kNet, Level::kInfo, "user");
    stop.store(true);  // only once the user's call has returned
  });
  inside.Wait();
  for (int t = 0; t < kProducers; ++t) {
    producers.emplace_back([&] {
      while (!stop.load()) {
        logger.Log(Category::kNet, Level::kInfo, "noise");
        logged.fetch_add(1);
      }
    });
  }
  user.join();
  for (auto& thread : producers) thread.join();
  EXPECT_EQ(written, logged.load() + 1);
  // The batch the writer took and a full queue behind it, and a record
  // per producer for each wait that ran out (a few here, never hundreds).
  EXPECT_LE(most_behind, 3 * static_cast<std::int64_t>(Logger::kMostQueued));
}

// Every thread logs faster than the sink writes, in turns at the writer's
// role: however the role is handed on, someone writes, and what waits
// stays bounded.
TEST(LoggerThreads, TheQueueStaysBoundedWhileEveryThreadOutpacesTheSinks) {
  Watchdog watchdog("TheQueueStaysBoundedWhileEveryThreadOutpacesTheSinks");
  for (const int threads : {2, 4, 8}) {
    constexpr int kLines = 8000;
    std::atomic<std::int64_t> logged{0};
    std::int64_t written = 0;
    std::int64_t most_behind = 0;
    LogsinkConfigs configs;
    configs.Add(LogsinkConfig([](Categories, Level) { return true; },
                              qsl::make_unique<CallbackLogsink>([&](const LogData&) {
                                ++written;
                                most_behind = std::max(most_behind, logged.load() - written);
                                // A slow sink: a few microseconds per line.
                                const auto until = std::chrono::steady_clock::now() +
                                                   std::chrono::microseconds(5);
                                while (std::chrono::steady_clock::now() < until) {
                                }
                              })));
    Logger logger(std::move(configs));
    std::vector<std::thread> producers;
    for (int t = 0; t < threads; ++t) {
      producers.emplace_back([&] {
        for (int i = 0; i < kLines; ++i) {
          logger.Log(Category::kNet, Level::kInfo, "line");
          logged.fetch_add(1);
        }
      });
    }
    for (auto& thread : producers) thread.join();
    EXPECT_EQ(written, static_cast<std::int64_t>(threads) * kLines) << threads << " threads";
    EXPECT_LE(most_behind, 3 * static_cast<std::int64_t>(Logger::kMostQueued)) << threads << " threads";
  }
}

// A block that ends while another thread writes joins the queue behind
// what waits there, which may need memory. Its end is mostly a guard's
// destructor: without memory it throws nothing (which would end the
// process), and what was queued before is still written.
TEST(LoggerThreads, ABlockEndingWithoutMemoryWhileAnotherThreadWritesThrowsNothing) {
  Watchdog watchdog("ABlockEndingWithoutMemoryWhileAnotherThreadWritesThrowsNothing");
  std::vector<std::string> lines;
  Gate inside, release;
  LogsinkConfigs configs;
  configs.Add(HoldingCapture(&lines, &inside, &release));
  Logger logger(std::move(configs));
  std::thread writer([&] { logger.Log(Category::kNet, Level::kInfo, "first"); });
  inside.Wait();
  logger.Log(Category::kNet, Level::kInfo, "queued");
  {
    testing_support::CountingAllocator allocator;
    auto block = logger.BeginScope();
    for (int i = 0; i < 100; ++i) logger.Log(Category::kNet, Level::kInfo, "in the block");
    allocator.FailEveryOrNumber(0);
    // The guard ends here, before the allocator: every allocation refused.
  }
  release.Open();
  writer.join();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "first");
  EXPECT_EQ(lines[1], "queued");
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

// A sink calls the loggers' users back, and they may log into another
// connection's logger from there: with a lock held while sinks run, two
// threads each inside one logger's sink and logging into the other's would
// wait for each other for ever. A thread that finds another one writing
// leaves its record to that one and returns at once.
TEST(LoggerThreads, AThreadLogsWhileAnotherIsInsideTheSinks) {
  Watchdog watchdog("AThreadLogsWhileAnotherIsInsideTheSinks");
  Gate inside, release;
  std::vector<std::string> lines;
  LogsinkConfigs configs;
  configs.Add(HoldingCapture(&lines, &inside, &release));
  Logger logger(std::move(configs));
  std::thread writer([&] { logger.Log(Category::kNet, Level::kInfo, "first"); });
  inside.Wait();
  std::thread other([&] {
    logger.Log(Category::kNet, Level::kInfo, "second");
    auto block = logger.BeginScope();
    logger.Log(Category::kNet, Level::kInfo, "third");
  });
  other.join();  // returns while the first thread is still in the sink
  release.Open();
  writer.join();
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "second", "third"}));
}

// Loggers in a ring, each sink logging what it gets into the next logger
// (up to kHops times), while one thread per logger logs into its own:
// nothing deadlocks, nothing is lost, each sink gets the lines of each
// origin and hop in the order they were logged, and no sink is entered by
// two threads at once.
TEST(LoggerThreads, SinksThatLogIntoEachOthersLoggersKeepEveryLineInOrder) {
  constexpr int kLines = 400;
  constexpr int kHops = 3;
  constexpr int kRounds = 3;
  for (const int loggers : {2, 3}) {
    for (int round = 0; round < kRounds; ++round) {
      Watchdog watchdog("SinksThatLogIntoEachOthersLoggersKeepEveryLineInOrder");
      std::vector<std::unique_ptr<Logger>> ring(loggers);
      std::vector<std::vector<std::string>> lines(loggers);
      std::vector<std::atomic<int>> inside(loggers);
      std::atomic<bool> entered_twice{false};
      for (int k = 0; k < loggers; ++k) {
        LogsinkConfigs configs;
        configs.Add(LogsinkConfig(
            [](Categories, Level) { return true; },
            qsl::make_unique<CallbackLogsink>([&, k](const LogData& r) {
              if (inside[k].fetch_add(1) != 0) entered_twice.store(true);
              lines[k].emplace_back(r.message);
              // "origin index hop"
              const std::string text(r.message);
              const int hop = std::stoi(text.substr(text.rfind(' ') + 1));
              if (hop < kHops) {
                const std::string next = text.substr(0, text.rfind(' ') + 1) + std::to_string(hop + 1);
                ring[(k + 1) % loggers]->Log(Category::kApi, Level::kInfo, next.c_str());
              }
              inside[k].fetch_sub(1);
            })));
        ring[k] = std::make_unique<Logger>(std::move(configs));
      }
      std::vector<std::thread> threads;
      for (int k = 0; k < loggers; ++k) {
        threads.emplace_back([&, k] {
          for (int i = 0; i < kLines; ++i) {
            const std::string line = std::to_string(k) + " " + std::to_string(i) + " 0";
            ring[k]->Log(Category::kApi, Level::kInfo, line.c_str());
          }
        });
      }
      for (auto& thread : threads) thread.join();
      // Every hop of a line was logged by a sink that returned before its
      // logger's writer stopped: all are written by now.
      EXPECT_FALSE(entered_twice.load());
      for (int k = 0; k < loggers; ++k) {
        std::map<std::pair<int, int>, int> next;  // (origin, hop) -> index
        for (const std::string& line : lines[k]) {
          const int origin = std::stoi(line);
          const int index = std::stoi(line.substr(line.find(' ') + 1));
          const int hop = std::stoi(line.substr(line.rfind(' ') + 1));
          ASSERT_EQ(index, next[std::make_pair(origin, hop)]++) << "logger " << k << ": " << line;
        }
        // Logger k gets origin o's lines at every hop h with (o + h) % n == k.
        for (int origin = 0; origin < loggers; ++origin) {
          for (int hop = 0; hop <= kHops; ++hop) {
            const int expected = (origin + hop) % loggers == k ? kLines : 0;
            EXPECT_EQ(next[std::make_pair(origin, hop)], expected)
                << "logger " << k << ", origin " << origin << ", hop " << hop;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace quendalith::logging
