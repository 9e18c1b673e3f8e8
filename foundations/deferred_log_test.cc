/*
 * Runs a DeferredLog against a real logger whose one sink records each message and level in a
 * Written. The tests then compare what arrived with what was added, before and after an explicit
 * flush or the end of the log's scope.
 */
#include "foundations/deferred_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundations/callback_logsink.h"
#include "foundations/log_filter.h"

namespace quendalith::logging {
namespace {

struct Written {
  std::vector<std::string> lines;
  std::vector<Level> levels;
};

// The sink holds a reference to `written`, so that object must outlive the logger; each test
// declares it first.
Logger MakeLogger(Written& written, Level minimum) {
  LogsinkConfigs configs;
  configs.Add(LogsinkConfig(LogFilterDefault(Categories(Category::kNetStatus), minimum),
                            qsl::make_unique<CallbackLogsink>([&written](const LogData& record) {
                              written.lines.emplace_back(record.message);
                              written.levels.push_back(record.level);
                            })));
  return Logger(std::move(configs));
}

TEST(DeferredLog, WritesNothingUntilFlushedThenAllInOrder) {
  Written written;
  const Logger logger = MakeLogger(written, Level::kDebug);
  DeferredLog log(logger);
  log.Add(Category::kNetStatus, Level::kInfo, "first");
  // This takes the overload that owns its text, the line before it the one that stores a pointer;
  // both share one list, so the order holds across them.
  log.Add(Category::kNetStatus, Level::kError, qsl::string("second"));
  EXPECT_TRUE(written.lines.empty());
  log.Flush();
  EXPECT_EQ(written.lines, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(written.levels, (std::vector<Level>{Level::kInfo, Level::kError}));
  log.Flush();  // nothing held any more
  EXPECT_EQ(written.lines.size(), 2u);
}

TEST(DeferredLog, WritesWhatIsLeftWhenItGoes) {
  Written written;
  const Logger logger = MakeLogger(written, Level::kDebug);
  {
    // The inner block ends the log before the check, so the destructor does the writing.
    DeferredLog log(logger);
    log.Add(Category::kNetStatus, Level::kWarn, "on the way out");
  }
  EXPECT_EQ(written.lines, (std::vector<std::string>{"on the way out"}));
}

TEST(DeferredLog, AsksTheFiltersWhenWriting) {
  Written written;
  const Logger logger = MakeLogger(written, Level::kWarn);
  {
    DeferredLog log(logger);
    log.Add(Category::kNetStatus, Level::kInfo, "filtered out");
    // Its level passes the kWarn minimum, so only the category can keep it out.
    log.Add(Category::kReceived, Level::kError, "another category");
    log.Add(Category::kNetStatus, Level::kWarn, "kept");
  }
  EXPECT_EQ(written.lines, (std::vector<std::string>{"kept"}));
}

}  // namespace
}  // namespace quendalith::logging
