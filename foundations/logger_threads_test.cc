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

// A sink slower than the threads that log (an engine console, a network
// log): each thread writes its own records in its turn, never a backlog
// other threads left, and what waits for the sinks stays within the
// bound, however long the threads keep logging.
TEST(LoggerThreads, SlowSinksLeaveNoThreadAnotherThreadsRecordsAndNoGrowingQueue) {
  Watchdog watchdog("SlowSinksLeaveNoThreadAnotherThreadsRecordsAndNoGrowingQueue");
  constexpr int kThreads = 8;
  constexpr std::int64_t kWritten = 240;  // 1.2 s of a 5 ms sink
  static thread_local int who = -1;       // the logging thread's index
  std::atomic<std::int64_t> entered{0};   // Log calls made
  std::atomic<bool> stop{false};
  std::int64_t written = 0;  // the sink runs on one thread at a time
  std::int64_t others = 0;   // records written by a thread that did not log them
  std::int64_t most_behind = 0;
  LogsinkConfigs configs;
  configs.Add(LogsinkConfig([](Categories, Level) { return true; },
                            qsl::make_unique<CallbackLogsink>([&](const LogData& r) {
                              if (std::stoi(std::string(r.message)) != who) ++others;
                              most_behind = std::max(most_behind, entered.load() - written);
                              if (++written >= kWritten) stop.store(true);
                              std::this_thread::sleep_for(std::chrono::milliseconds(5));
                            })));
  Logger logger(std::move(configs));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      who = t;
      const std::string line = std::to_string(t);
      while (!stop.load()) {
        entered.fetch_add(1);
        logger.Log(Category::kNet, Level::kInfo, line.c_str());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(written, entered.load());
  EXPECT_EQ(others, 0);
  // A record a thread, waiting for its turn or writing.
  EXPECT_LE(most_behind, kThreads);
  EXPECT_LE(logger.MostEverQueued(), static_cast<std::size_t>(kThreads));
}

// Many threads log at once past what the sinks keep up with, in blocks
// too: everything is written, and the records waiting for their turn
// never pass the bound.
TEST(LoggerThreads, TheQueueStaysBoundedWhileEveryThreadOutpacesTheSinks) {
  Watchdog watchdog("TheQueueStaysBoundedWhileEveryThreadOutpacesTheSinks");
  for (const int threads : {2, 8}) {
    constexpr int kLines = 2000;
    constexpr int kBlock = 100;
    std::atomic<std::int64_t> logged{0};
    std::int64_t written = 0;
    LogsinkConfigs configs;
    configs.Add(LogsinkConfig([](Categories, Level) { return true; },
                              qsl::make_unique<CallbackLogsink>([&](const LogData&) {
                                ++written;
                                // A slow sink: a few microseconds per line.
                                const auto until = std::chrono::steady_clock::now() +
                                                   std::chrono::microseconds(5);
                                while (std::chrono::steady_clock::now() < until) {
                                }
                              })));
    Logger logger(std::move(configs));
    std::vector<std::thread> producers;
    for (int t = 0; t < threads; ++t) {
      producers.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) {
          if (t % 2 == 1 && i % kBlock == 0) logger.Begin();
          logger.Log(Category::kNet, Level::kInfo, "line");
          if (t % 2 == 1 && i % kBlock == kBlock - 1) logger.End();
          logged.fetch_add(1);
        }
      });
    }
    for (auto& thread : producers) thread.join();
    EXPECT_EQ(written, static_cast<std::int64_t>(threads) * kLines) << threads << " threads";
    EXPECT_LE(logger.MostEverQueued(), Logger::kMostQueued) << threads << " threads";
  }
}

// A sink that logs into its own logger cannot wait for a turn (it holds
// it): its records go on the side list, written after the record in
// progress. A sink that logs without end keeps a bounded list: the rest is
// dropped and counted in one line.
TEST(LoggerThreads, RecordsLoggedFromInsideTheSinksKeepABoundAndCountWhatIsDropped) {
  Watchdog watchdog("RecordsLoggedFromInsideTheSinksKeepABoundAndCountWhatIsDropped");
  constexpr int kBurst = 3000;
  std::vector<std::string> lines;
  std::unique_ptr<Logger> logger;
  LogsinkConfigs configs;
  configs.Add(LogsinkConfig([](Categories, Level) { return true; },
                            qsl::make_unique<CallbackLogsink>([&](const LogData& r) {
                              lines.emplace_back(r.message);
                              if (r.message != "burst") return;
                              for (int i = 0; i < kBurst; ++i) {
                                logger->Log(Category::kNet, Level::kInfo, "inside");
                              }
                            })));
  logger = std::make_unique<Logger>(std::move(configs));
  logger->Log(Category::kNet, Level::kInfo, "burst");
  logger->Log(Category::kNet, Level::kInfo, "after");
  EXPECT_LE(logger->MostEverOnTheSide(), Logger::kMostFromInside);
  ASSERT_EQ(lines.size(), Logger::kMostFromInside + 3);
  EXPECT_EQ(lines.front(), "burst");
  EXPECT_EQ(lines[1], "inside");
  EXPECT_EQ(lines[lines.size() - 2],
            std::to_string(kBurst - Logger::kMostFromInside) + " " + Logger::kDroppedText);
  EXPECT_EQ(lines.back(), "after");
}

// A block that ends while another thread writes waits for its turn with
// every allocation refused. Its end is mostly a guard's destructor: it
// throws nothing (which would end the process), and its lines are written
// whole, after what was logged before.
TEST(LoggerThreads, ABlockEndingWithoutMemoryWhileAnotherThreadWritesThrowsNothing) {
  Watchdog watchdog("ABlockEndingWithoutMemoryWhileAnotherThreadWritesThrowsNothing");
  std::vector<std::string> lines;
  Gate inside, release;
  LogsinkConfigs configs;
  configs.Add(HoldingCapture(&lines, &inside, &release));
  Logger logger(std::move(configs));
  std::thread writer([&] { logger.Log(Category::kNet, Level::kInfo, "first"); });
  inside.Wait();
  std::thread opener([&] {
    // The block holds its ticket once its records wait behind "first".
    while (logger.MostEverQueued() < 101) std::this_thread::yield();
    release.Open();
  });
  {
    testing_support::CountingAllocator allocator;
    auto block = logger.BeginScope();
    for (int i = 0; i < 100; ++i) logger.Log(Category::kNet, Level::kInfo, "in the block");
    allocator.FailEveryOrNumber(0);
    // The guard ends here, before the allocator: every allocation refused.
  }
  opener.join();
  writer.join();
  ASSERT_EQ(lines.size(), 101u);
  EXPECT_EQ(lines[0], "first");
  EXPECT_EQ(lines[1], "in the block");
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

// A thread that logs while another one is inside the sinks waits for its
// turn and then writes its own records: the thread in the sink is not
// handed them.
TEST(LoggerThreads, AThreadLogsWhileAnotherIsInsideTheSinks) {
  Watchdog watchdog("AThreadLogsWhileAnotherIsInsideTheSinks");
  Gate inside, release;
  std::vector<std::pair<std::string, std::thread::id>> lines;
  LogsinkConfigs configs;
  configs.Add(LogsinkConfig([](Categories, Level) { return true; },
                            qsl::make_unique<CallbackLogsink>([&](const LogData& r) {
                              lines.emplace_back(r.message, std::this_thread::get_id());
                              if (r.message != "first") return;
                              inside.Open();
                              release.Wait();
                            })));
  Logger logger(std::move(configs));
  std::thread writer([&] { logger.Log(Category::kNet, Level::kInfo, "first"); });
  inside.Wait();
  std::thread::id other_id;
  std::thread other([&] {
    logger.Log(Category::kNet, Level::kInfo, "second");
    auto block = logger.BeginScope();
    logger.Log(Category::kNet, Level::kInfo, "third");
  });
  other_id = other.get_id();
  // The other thread holds a ticket once two records wait.
  while (logger.MostEverQueued() < 2) std::this_thread::yield();
  release.Open();
  const std::thread::id writer_id = writer.get_id();
  writer.join();
  other.join();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], std::make_pair(std::string("first"), writer_id));
  EXPECT_EQ(lines[1], std::make_pair(std::string("second"), other_id));
  EXPECT_EQ(lines[2], std::make_pair(std::string("third"), other_id));
}

// Loggers in a ring, each sink logging what it gets into the next logger
// (up to kHops times), while one thread per logger logs into its own:
// nothing deadlocks, no sink is entered by two threads at once, each sink
// gets the lines of each origin and hop in the order they were logged,
// every line a thread logged outside the sinks arrives, and what the sinks
// log is either written or counted as dropped.
TEST(LoggerThreads, SinksThatLogIntoEachOthersLoggersKeepEveryLineInOrder) {
  constexpr int kLines = 400;
  constexpr int kHops = 3;
  constexpr int kRounds = 3;
  const std::string dropped_suffix = std::string(" ") + Logger::kDroppedText;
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
              if (text.ends_with(dropped_suffix)) {
                inside[k].fetch_sub(1);
                return;
              }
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
      // turn ended: all are written (or counted) by now.
      EXPECT_FALSE(entered_twice.load());
      std::int64_t dropped = 0;
      std::map<std::pair<int, int>, int> arrived;  // (origin, hop) -> lines, all loggers
      for (int k = 0; k < loggers; ++k) {
        std::map<std::pair<int, int>, int> last;  // (origin, hop) -> index
        for (const std::string& line : lines[k]) {
          if (line.ends_with(dropped_suffix)) {
            dropped += std::stoll(line);
            continue;
          }
          const int origin = std::stoi(line);
          const int index = std::stoi(line.substr(line.find(' ') + 1));
          const int hop = std::stoi(line.substr(line.rfind(' ') + 1));
          ASSERT_EQ((origin + hop) % loggers, k) << line;
          const auto key = std::make_pair(origin, hop);
          auto [it, first] = last.try_emplace(key, -1);
          ASSERT_GT(index, it->second) << "logger " << k << ": " << line;
          it->second = index;
          ++arrived[key];
        }
      }
      // A line dropped at one hop is missing from every later hop too.
      std::int64_t lost = 0;
      for (int origin = 0; origin < loggers; ++origin) {
        EXPECT_EQ(arrived[std::make_pair(origin, 0)], kLines) << "origin " << origin;
        for (int hop = 1; hop <= kHops; ++hop) {
          const int before = arrived[std::make_pair(origin, hop - 1)];
          const int now = arrived[std::make_pair(origin, hop)];
          ASSERT_LE(now, before) << "origin " << origin << ", hop " << hop;
          lost += before - now;
        }
      }
      EXPECT_EQ(lost, dropped);
    }
  }
}

}  // namespace
}  // namespace quendalith::logging
