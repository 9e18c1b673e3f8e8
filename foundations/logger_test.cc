/*
 * Checks what reaches a logger's sinks, in which order and with what stamp, mostly from a single
 * thread. The helpers build a logger from filter and sink pairs whose callbacks append to plain
 * vectors, which the assertions read once the logging calls have returned. Logging from one thread
 * needs no locks around those vectors: a record outside a block is written before Log returns, and
 * a held one before the outermost End returns. The callbacks keep pointers or references to test
 * locals, so those locals are declared ahead of the logger and outlive it. The case where a sink
 * logs into its own logger runs on a second thread, so that a deadlock can be reported.
 */
#include "foundations/logger.h"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "foundations/callback_logsink.h"
#include "foundations/testing/counting_allocator.h"
#include "foundations/stream_logsink.h"

namespace quendalith::logging {
namespace {

// Records every line a sink receives (sinks run on one thread at a time).
struct Captured {
  std::vector<LogData> records;
  // Copies only the texts, in the order the sink got them, so a test can compare a whole run with
  // a list of literals. Stamp, level and categories have to be read from the records themselves.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& r : records) out.emplace_back(r.message);
    return out;
  }
};

// The sink keeps the bare pointer, so the target must stay alive and in place for as long as the
// logger may write.
LogsinkConfig Capture(Captured* into, LogFilter filter) {
  return LogsinkConfig(std::move(filter), qsl::make_unique<CallbackLogsink>(
                                              [into](const LogData& r) { into->records.push_back(r); }));
}

LogFilter Everything() { return [](Categories, Level) { return true; }; }

// Moves the configurations over in vector order. An empty vector gives a logger without sinks,
// which the tests use for the case where nothing can accept a record.
std::shared_ptr<Logger> MakeLogger(std::vector<LogsinkConfig> configs) {
  LogsinkConfigs all;
  for (auto& c : configs) all.Add(std::move(c));
  auto logger = qsl::make_shared<Logger>(std::move(all));
  return logger;
}

TEST(LogFilterDefault, AcceptsSharedCategoriesAtOrAboveTheLevel) {
  const LogFilter filter = LogFilterDefault(Category::kApi, Level::kInfo);
  struct Case {
    Categories categories;
    Level level;
    bool accepted;
  } cases[] = {
      {Category::kApi, Level::kInfo, true},
      {Category::kApi | Category::kNet, Level::kError, true},
      {Category::kApi, Level::kWarn, true},
      {Category::kApi, Level::kDebug, false},
      {Category::kNet, Level::kError, false},
      {Categories(), Level::kError, false},
      {Categories(), Level::kDebug, false},
  };
  // A record needs both a shared category and a sufficient level: kApi with kNet passes at kError
  // through kApi alone, while kNet alone fails at the same level. An empty category set shares
  // nothing, so even kError is refused.
  for (const auto& c : cases) {
    EXPECT_EQ(filter(c.categories, c.level), c.accepted)
        << int(c.categories.bits()) << "/" << int(c.level);
  }
  EXPECT_FALSE(LogFilterNothing()(Category::kApi, Level::kError));
}

TEST(LogFilterDefault, FiltersNeverAllocate) {
  // Declared before the filters so that building, copying and calling them all happen while
  // allocations are counted.
  testing_support::CountingAllocator counter;
  LogFilter a = LogFilterDefault(Category::kNet | Category::kLogin, Level::kWarn);
  LogFilter b = a;
  LogFilter c = LogFilterNothing();
  EXPECT_TRUE(b(Category::kLogin, Level::kError));
  EXPECT_EQ(counter.allocations(), 0);
}

TEST(Logger, DisabledOrSinklessLoggerDoesNothing) {
  Captured captured;
  std::vector<LogsinkConfig> configs;
  configs.push_back(Capture(&captured, Everything()));
  auto logger = MakeLogger(std::move(configs));
  auto empty = MakeLogger({});
  EXPECT_TRUE(logger->IsEnabled(Category::kNet, Level::kDebug));
  EXPECT_FALSE(empty->IsEnabled(Category::kNet, Level::kError));

  logger->Disable();
  EXPECT_FALSE(logger->IsEnabled(Category::kNet, Level::kError));
  // Built before the counter starts, since the string's own allocation would otherwise spoil the
  // expected zero.
  const qsl::string text("text");
  bool computed = false;
  {
    testing_support::CountingAllocator counter;
    logger->Log(Category::kNet, Level::kError, text);
    logger->Log(Category::kNet, Level::kError, "text");
    empty->Log(Category::kNet, Level::kError, text);
    logger->LogComputed(Category::kNet, Level::kError, [&] {
      computed = true;
      return qsl::string("costly");
    });
    EXPECT_EQ(counter.allocations(), 0);  // no stamp, no record
  }
  EXPECT_FALSE(computed);
  EXPECT_TRUE(captured.records.empty());

  // The same call with the logger enabled shows that the earlier silence came from Disable and not
  // from a broken sink or callback.
  logger->Enable();
  logger->LogComputed(Category::kNet, Level::kError, [&] {
    computed = true;
    return qsl::string("costly");
  });
  EXPECT_TRUE(computed);
  EXPECT_EQ(captured.messages(), std::vector<std::string>{"costly"});
}

TEST(Logger, EachRecordGoesOnlyToSinksThatWantIt) {
  std::vector<std::string> order;
  Captured api, net, none;
  std::vector<LogsinkConfig> configs;
  configs.push_back(Capture(&api, LogFilterDefault(Category::kApi, Level::kInfo)));
  configs.push_back(Capture(&net, LogFilterDefault(Category::kNet, Level::kDebug)));
  configs.push_back(Capture(&none, LogFilter()));  // empty: accepts nothing
  configs.push_back(LogsinkConfig(Everything(), qsl::make_unique<CallbackLogsink>(
                                                    [&order](const LogData& r) {
                                                      order.emplace_back(r.message);
                                                    })));
  auto logger = MakeLogger(std::move(configs));

  logger->Log(Category::kApi, Level::kInfo, "api");
  logger->Log(Category::kNet, Level::kDebug, "net");
  logger->Log(Category::kApi | Category::kNet, Level::kError, "both");
  // Below the kInfo threshold of the first sink and without a category of the second, so only the
  // accept-all sink gets it. Its presence there proves that the record was written and that the
  // other two filters kept it out.
  logger->Log(Category::kApi, Level::kDebug, "quiet api");
  EXPECT_EQ(api.messages(), (std::vector<std::string>{"api", "both"}));
  EXPECT_EQ(net.messages(), (std::vector<std::string>{"net", "both"}));
  EXPECT_TRUE(none.records.empty());
  EXPECT_EQ(order, (std::vector<std::string>{"api", "net", "both", "quiet api"}));
  // Index 1 is "both", the second record this sink accepted. Level and categories must arrive
  // whole, not cut down to the part the filter matched.
  EXPECT_EQ(api.records[1].level, Level::kError);
  EXPECT_EQ(api.records[1].categories, Category::kApi | Category::kNet);
}

TEST(Logger, BlocksHoldLinesUntilTheOutermostEnd) {
  Captured captured;
  std::vector<LogsinkConfig> configs;
  configs.push_back(Capture(&captured, Everything()));
  auto logger = MakeLogger(std::move(configs));

  // The depth goes to 1 here, to 2 with the inner guard and back to 1 when that guard dies, so
  // "two" stays held. Only the End further down brings it to 0 and writes all three lines.
  logger->Begin();
  logger->Log(Category::kNet, Level::kInfo, "one");
  {
    auto inner = logger->BeginScope();
    logger->Log(Category::kNet, Level::kInfo, "two");
  }
  logger->Log(Category::kNet, Level::kInfo, "three");
  EXPECT_TRUE(captured.records.empty());
  logger->Disable();  // held lines are still written
  // Taken after the last Log but before End. Stamps made at write time could be later than this
  // one, so the comparison below checks that records keep the time they were logged. Comparing
  // text works because the fields have fixed width and run from year to millisecond.
  const qsl::string before_end = LogTimestamp();
  logger->End();
  EXPECT_EQ(captured.messages(), (std::vector<std::string>{"one", "two", "three"}));
  for (const auto& r : captured.records) EXPECT_LE(r.timestamp, before_end);

  logger->Enable();
  // The depth is unsigned and already 0. If this call lowered it, the count would wrap to a huge
  // value, "after" would be held as if in a block, and the size below would stay at 3.
  logger->End();  // unbalanced: ignored
  logger->Log(Category::kNet, Level::kInfo, "after");
  EXPECT_EQ(captured.records.size(), 4u);
}

TEST(Logger, AnEmptyBlockWritesNothing) {
  Captured captured;
  std::vector<LogsinkConfig> configs;
  configs.push_back(Capture(&captured, Everything()));
  auto logger = MakeLogger(std::move(configs));
  { auto block = logger->BeginScope(); }
  EXPECT_TRUE(captured.records.empty());
}

TEST(Logger, LinesCarryTheLocalTimeInTheLineFormat) {
  std::ostringstream out;
  std::vector<LogsinkConfig> configs;
  configs.push_back(LogsinkConfig(Everything(), qsl::make_unique<StreamLogsink>(out, LogFormatter{})));
  auto logger = MakeLogger(std::move(configs));

  // The precise real-time clock, like the formatter: time() reads the
  // coarse clock, which can lag a line's stamp by a tick.
  auto local_now = [] {
    const time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    tm local{};
    localtime_r(&t, &local);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(text);
  };
  const std::string before = local_now();
  // The two records cover both prefix forms: this one gets an arrow and a category tag, the next
  // one neither, which leaves two spaces before its text. The level is padded to five characters,
  // as in "Info ".
  logger->Log(Category::kSent | Category::kApi, Level::kInfo, "hello");
  logger->Log(Category::kProtocolTrace, Level::kDebug, "trace");
  const std::string after = local_now();

  // '#' stands for one decimal digit.
  const std::string shape =
      "[####-##-## ##:##:##.###] [Info ] --> (API) hello\n"
      "[####-##-## ##:##:##.###] [Debug]  trace\n";
  const std::string text = out.str();
  // Equal sizes are required first, because the loop indexes both strings with the same position.
  ASSERT_EQ(text.size(), shape.size()) << text;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == '#') {
      ASSERT_TRUE(text[i] >= '0' && text[i] <= '9') << text;
    } else {
      ASSERT_EQ(text[i], shape[i]) << text;
    }
  }
  const std::size_t second_line = shape.find('\n') + 1;
  // Each start skips the opening bracket of its line. The 19 characters from there are the date
  // and time down to the second, the same form local_now returns, so the milliseconds are left out
  // of the comparison.
  for (std::size_t start : {std::size_t{1}, second_line + 1}) {
    const std::string stamp = text.substr(start, 19);
    EXPECT_LE(before, stamp);
    EXPECT_LE(stamp, after);
  }
}

TEST(Logger, InstanceIdsCountUpAndAreNeverReused) {
  auto a = MakeLogger({});
  const auto first = a->instance_id();
  // Destroys the first logger before the next one is made, so an id handed out again after
  // destruction would fail the greater-than check.
  a.reset();
  auto b = MakeLogger({});
  auto c = MakeLogger({});
  EXPECT_GT(b->instance_id(), first);
  EXPECT_EQ(c->instance_id(), b->instance_id() + 1);
}


// A sink that logs through its own logger (a user's callback calling back
// into the library) must not deadlock on the logger's mutex: what it logs
// is written after the record in progress, and a block stays together.
TEST(Logger, RecordsLoggedFromInsideASinkFollowTheRecordInProgress) {
  struct Case {
    const char* name;
    std::vector<std::string> outside;  // logged by the test, one block if > 1
    bool sink_uses_block;              // the sink logs its two lines in a block
    std::vector<std::string> expected;
  } cases[] = {
      {"one line", {"outer"}, false, {"outer", "inner 1", "inner 2"}},
      {"a block", {"outer", "second"}, false, {"outer", "second", "inner 1", "inner 2"}},
      {"the sink's own block", {"outer"}, true, {"outer", "inner 1", "inner 2"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> written;
    std::shared_ptr<Logger> logger;
    // The callback has to exist before the logger it logs into, so it captures this pointer by
    // reference and reads it only when a record arrives, after it has been set.
    const Logger* self = nullptr;
    LogsinkConfigs configs;
    configs.Add(LogsinkConfig(
        Everything(), qsl::make_unique<CallbackLogsink>([&](const LogData& record) {
          written.emplace_back(record.message);
          // Stops the recursion: the inner lines come back through this same sink, and without the
          // return each of them would log two more.
          if (record.message != "outer") return;
          if (c.sink_uses_block) self->Begin();
          // The thread is already inside the sinks and holds the turn, so these lines join the
          // side list, which is written before the turn ends. In the block case "second" belongs
          // to the same turn and is therefore written ahead of them.
          self->Log(Category::kApi, Level::kInfo, "inner 1");
          self->Log(Category::kApi, Level::kInfo, "inner 2");
          if (c.sink_uses_block) self->End();
        })));
    logger = qsl::make_shared<Logger>(std::move(configs));
    self = logger.get();
    // A deadlock never returns: the guard reports it instead of hanging.
    auto done = std::async(std::launch::async, [&] {
      const bool block = c.outside.size() > 1;
      if (block) logger->Begin();
      for (const std::string& line : c.outside) logger->Log(Category::kApi, Level::kInfo, line.c_str());
      if (block) logger->End();
      // Needs a turn of its own, so it also shows that the previous turn was ended and the side
      // list emptied before it.
      logger->Log(Category::kApi, Level::kInfo, "after");
    });
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      std::fprintf(stderr, "FAILED: %s: a sink that logs deadlocked its logger\n", c.name);
      // Ends the process at once, because the future's destructor would wait for the stuck task
      // and turn a reported failure into a hang.
      std::_Exit(1);
    }
    std::vector<std::string> expected = c.expected;
    expected.push_back("after");
    EXPECT_EQ(written, expected) << c.name;
  }
}

// A user's sink or filter that calls back into the library is known as
// such, on its thread and for its own logger only.
TEST(Logger, SinksAndFiltersRunInsideItsCallbacks) {
  const Logger* self = nullptr;
  const Logger* other = nullptr;
  std::vector<std::string> seen;
  LogsinkConfigs configs;
  configs.Add(LogsinkConfig(
      [&](Categories, Level) {
        // The suffix appears only if the second logger also claims this thread. The expected
        // strings have none, so being inside one logger must not count as being inside another.
        seen.push_back(std::string("filter ") + (self->InsideCallbacks() ? "inside" : "outside") +
                       (other->InsideCallbacks() ? " other" : ""));
        return true;
      },
      qsl::make_unique<CallbackLogsink>([&](const LogData&) {
        seen.push_back(std::string("sink ") + (self->InsideCallbacks() ? "inside" : "outside") +
                       (other->InsideCallbacks() ? " other" : ""));
      })));
  auto logger = qsl::make_shared<Logger>(std::move(configs));
  auto second = MakeLogger({});
  self = logger.get();
  other = second.get();
  EXPECT_FALSE(logger->InsideCallbacks());
  logger->Log(Category::kApi, Level::kInfo, "one");
  // The mark must be gone once Log returns, or the thread's later records would be treated as
  // logged from inside a sink.
  EXPECT_FALSE(logger->InsideCallbacks());
  // IsEnabled asks the filter, then the write asks it again for the sink.
  EXPECT_EQ(seen, (std::vector<std::string>{"filter inside", "filter inside", "sink inside"}));
}

}  // namespace
}  // namespace quendalith::logging
