// Capacity edge cases run against the real concurrentqueue: they depend on
// its block size (32) and on how it hands blocks out and takes them back.
#include "foundations/api_logger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundations/callback_logsink.h"
#include "foundations/testing/counting_allocator.h"

namespace quendalith {
namespace {

using worker::c::Worker_LogLevel;

struct Logged {
  std::vector<logging::LogData> records;
};

// The sink accepts all categories and levels and appends to `into` through a raw pointer, so the
// Logged must outlive the logger. The tests declare it first for that reason.
std::shared_ptr<logging::Logger> LoggingLogger(Logged* into) {
  logging::LogsinkConfigs configs;
  configs.Add(logging::LogsinkConfig(
      [](logging::Categories, logging::Level) { return true; },
      qsl::make_unique<logging::CallbackLogsink>(
          [into](const logging::LogData& r) { into->records.push_back(r); })));
  return qsl::make_shared<logging::Logger>(std::move(configs));
}

qsl::string Text(int i) { return qsl::string(std::to_string(i).c_str()); }

// Empties the queue as its one consumer, so a second call returns just what was logged in between.
std::vector<std::string> DrainMessages(Logger& logger) {
  std::vector<std::string> out;
  LoggerMessage m;
  while (logger.Pop(m)) out.emplace_back(m.message);
  return out;
}

TEST(ApiLogger, OneThreadFillsExactlyTheReservedBlocks) {
  // Accepted is the capacity rounded up to whole blocks of 32: 33 needs two blocks and takes 64
  // messages, and 1 takes 32. Four times kMaxCapacity is cut to kMaxCapacity first.
  struct Case {
    std::uint64_t capacity;
    int accepted;
  } cases[] = {{256, 256}, {33, 64}, {32, 32}, {1, 32}, {0, 0}, {64, 64},
               // Beyond 32 blocks a thread's own index of blocks must not
               // be what refuses messages.
               {4096, 4096},
               {Logger::kMaxCapacity, Logger::kMaxCapacity},
               {Logger::kMaxCapacity * 4, Logger::kMaxCapacity}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capacity);
    Logged logged;
    Logger logger(LoggingLogger(&logged), c.capacity);
    // One message more than fits, so the last one is dropped from the queue and must be missing
    // from the drained list.
    for (int i = 0; i < c.accepted + 1; ++i) logger.Log(worker::c::WORKER_LOG_LEVEL_INFO, Text(i));
    const auto messages = DrainMessages(logger);
    ASSERT_EQ(messages.size(), static_cast<std::size_t>(c.accepted));
    for (int i = 0; i < c.accepted; ++i) EXPECT_EQ(messages[i], std::to_string(i));
    // Every message reached the logging library, dropped or not.
    EXPECT_EQ(logged.records.size(), static_cast<std::size_t>(c.accepted + 1));
  }
}

TEST(ApiLogger, AfterADropTheWarningPrecedesTheNextQueuedMessage) {
  Logged logged;
  Logger logger(LoggingLogger(&logged), 256);
  // Numbers 0 to 255 fill the eight blocks. 256 is dropped and starts the discarding run; 257
  // first fails to queue the warning and is then dropped too.
  for (int i = 0; i < 258; ++i) logger.Log(worker::c::WORKER_LOG_LEVEL_INFO, Text(i));

  // Taking one whole block gives its room back.
  LoggerMessage m;
  // All 32 have to go: a block takes new messages again only when it is completely empty, so 31
  // pops would leave the queue full.
  for (int i = 0; i < 32; ++i) {
    ASSERT_TRUE(logger.Pop(m));
    EXPECT_EQ(std::string(m.message), std::to_string(i));
  }
  // This call queues the warning, ends the run and then queues its own text, so the next call adds
  // no second warning.
  logger.Log(worker::c::WORKER_LOG_LEVEL_ERROR, Text(1000));
  logger.Log(worker::c::WORKER_LOG_LEVEL_ERROR, Text(1001));

  std::vector<std::string> expected;
  for (int i = 32; i < 256; ++i) expected.push_back(std::to_string(i));
  expected.push_back(Logger::kDiscardingWarning);
  expected.push_back("1000");
  expected.push_back("1001");  // the warning comes once per run of drops
  std::vector<LoggerMessage> rest;
  while (logger.Pop(m)) rest.push_back(m);
  std::vector<std::string> got;
  for (const auto& r : rest) got.emplace_back(r.message);
  EXPECT_EQ(got, expected);
  ASSERT_EQ(rest.size(), expected.size());
  // The last three entries are the warning, 1000 and 1001. The warning has its own level, not the
  // ERROR of the call that queued it.
  EXPECT_EQ(rest[rest.size() - 3].level, worker::c::WORKER_LOG_LEVEL_WARN);
  EXPECT_EQ(rest.back().level, worker::c::WORKER_LOG_LEVEL_ERROR);
}

TEST(ApiLogger, WhileTheQueueStaysFullTheWarningIsRetriedAndDropped) {
  Logged logged;
  Logger logger(LoggingLogger(&logged), 32);
  // One block holds 0 to 31. Message 32 starts the discarding run, and 33 to 39 each try the
  // warning in vain, as nothing is popped meanwhile.
  for (int i = 0; i < 40; ++i) logger.Log(worker::c::WORKER_LOG_LEVEL_INFO, Text(i));
  const auto messages = DrainMessages(logger);
  ASSERT_EQ(messages.size(), 32u);
  EXPECT_EQ(messages.back(), "31");
  // The warning never reaches the logging library: it is only queued.
  for (const auto& r : logged.records) EXPECT_NE(r.message, Logger::kDiscardingWarning);
}

TEST(ApiLogger, LevelsMapOntoTheLoggingLevelsUnderApi) {
  // The level is a plain int so that the table can hold 0 and 7, which name no worker level and
  // take the default branch to Error.
  struct Case {
    int worker_level;
    logging::Level logged;
  } cases[] = {{1, logging::Level::kDebug}, {2, logging::Level::kInfo}, {3, logging::Level::kWarn},
               {4, logging::Level::kError}, {5, logging::Level::kError}, {0, logging::Level::kError},
               {7, logging::Level::kError}};
  Logged logged;
  Logger logger(LoggingLogger(&logged), 256);
  for (const auto& c : cases) {
    logger.Log(static_cast<Worker_LogLevel>(c.worker_level), Text(c.worker_level));
  }
  ASSERT_EQ(logged.records.size(), std::size(cases));
  LoggerMessage m;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(logged.records[i].level, cases[i].logged);
    EXPECT_EQ(logged.records[i].categories, logging::Category::kApi);
    ASSERT_TRUE(logger.Pop(m));
    EXPECT_EQ(static_cast<int>(m.level), cases[i].worker_level);  // queued as given
  }
}

TEST(ApiLogger, PopOnAnEmptyQueueLeavesTheArgumentAlone) {
  Logger logger(nullptr, 256);
  // Both values differ from those of a fresh LoggerMessage, so even a reset to the defaults would
  // be noticed.
  LoggerMessage m{worker::c::WORKER_LOG_LEVEL_FATAL, qsl::string("untouched")};
  EXPECT_FALSE(logger.Pop(m));
  EXPECT_EQ(m.level, worker::c::WORKER_LOG_LEVEL_FATAL);
  EXPECT_EQ(m.message, "untouched");
}

TEST(ApiLogger, ReservationIsOneAllocationAndItsFailureQueuesNothing) {
  Logged logged;
  // Built before any counter is installed, so that its own allocations do not enter the count of
  // one below.
  auto logging_logger = LoggingLogger(&logged);
  {
    testing_support::CountingAllocator counter;
    Logger logger(logging_logger, 256);
    EXPECT_EQ(counter.allocations(), 1);
    // More than 256 bare messages, since the eight reserved blocks also carry the queue's
    // bookkeeping.
    EXPECT_GT(counter.last_allocation_size(), 256 * sizeof(LoggerMessage));
  }
  testing_support::CountingAllocator counter;
  counter.FailNextAllocations(1);
  // The reservation is the first allocation after arming, so it takes the failure. The constructor
  // still succeeds, and Log goes on passing messages to the logging library.
  Logger logger(logging_logger, 256);
  logger.Log(worker::c::WORKER_LOG_LEVEL_INFO, qsl::string("only logged"));
  LoggerMessage m;
  EXPECT_FALSE(logger.Pop(m));
  ASSERT_FALSE(logged.records.empty());
  EXPECT_EQ(logged.records.back().message, "only logged");
}

TEST(ApiLogger, AHugeCapacityIsClamped) {
  testing_support::CountingAllocator counter;
  Logger logger(nullptr, ~std::uint64_t{0});
  // 64 MiB is a generous ceiling, far above what kMaxCapacity needs; it is there to catch a
  // reservation that follows the requested 2^64 - 1.
  EXPECT_LT(counter.last_allocation_size(), std::size_t{64} << 20);
  logger.Log(worker::c::WORKER_LOG_LEVEL_INFO, qsl::string("x"));
  LoggerMessage m;
  EXPECT_TRUE(logger.Pop(m));
}

}  // namespace
}  // namespace quendalith
