// The cost of a log call the logger does not want (disabled, or filtered
// out) and of one that is stamped and written into a sink that drops it.
// No anchor: these rows compare builds of the library, not it with another.
#include <benchmark/benchmark.h>

#include "foundations/log_filter.h"
#include "foundations/logger.h"

namespace {

using quendalith::qsl::make_shared;
using namespace quendalith::logging;

class NullLogsink : public Logsink {
 public:
  // Handing the data pointer to DoNotOptimize makes the compiler treat it as used, while the
  // message bytes are neither copied nor output.
  void Write(const LogData& record) override { benchmark::DoNotOptimize(record.message.data()); }
};

// Builds a separate logger with a single sink on each call, so a row that calls Disable() leaves
// the other rows' loggers alone.
std::shared_ptr<Logger> MakeLogger(LogFilter filter) {
  LogsinkConfigs configs;
  configs.Add(LogsinkConfig(std::move(filter), quendalith::qsl::make_unique<NullLogsink>()));
  return make_shared<Logger>(std::move(configs));
}

void BM_LogDisabled(benchmark::State& state) {
  auto logger = MakeLogger(LogFilterDefault(Category::kNet, Level::kDebug));
  // The filter is the one BM_LogEnabledIntoNullSink uses, so this call is what sets the two
  // loggers apart.
  logger->Disable();
  const quendalith::qsl::string text("a message that is never written");
  for (auto _ : state) logger->Log(Category::kNet, Level::kInfo, text);
}
BENCHMARK(BM_LogDisabled);

void BM_LogFilteredOut(benchmark::State& state) {
  // The logger stays enabled here; kInfo against a kError filter is what turns the message away.
  auto logger = MakeLogger(LogFilterDefault(Category::kNet, Level::kError));
  const quendalith::qsl::string text("a message that is never written");
  for (auto _ : state) logger->Log(Category::kNet, Level::kInfo, text);
}
BENCHMARK(BM_LogFilteredOut);

void BM_LogComputedDisabled(benchmark::State& state) {
  auto logger = MakeLogger(LogFilterDefault(Category::kNet, Level::kDebug));
  logger->Disable();
  for (auto _ : state) {
    // Passing a callable defers building the string, whereas Log needs a finished one before the
    // call.
    logger->LogComputed(Category::kNet, Level::kInfo,
                        [] { return quendalith::qsl::string("never built"); });
  }
}
BENCHMARK(BM_LogComputedDisabled);

void BM_LogEnabledIntoNullSink(benchmark::State& state) {
  auto logger = MakeLogger(LogFilterDefault(Category::kNet, Level::kDebug));
  const quendalith::qsl::string text("a message of a typical length for a status line");
  for (auto _ : state) logger->Log(Category::kNet, Level::kInfo, text);
}
BENCHMARK(BM_LogEnabledIntoNullSink);

void BM_LogEnabledInBlock(benchmark::State& state) {
  auto logger = MakeLogger(LogFilterDefault(Category::kNet, Level::kDebug));
  const quendalith::qsl::string text("a message of a typical length for a status line");
  for (auto _ : state) {
    // Lives until the end of the iteration, so opening and closing the scope are timed along with
    // the eight calls.
    auto block = logger->BeginScope();
    for (int i = 0; i < 8; ++i) logger->Log(Category::kNet, Level::kInfo, text);
  }
  // Counts messages, not blocks: 1000 iterations give 8000 items, while the reported time per
  // iteration still covers all eight calls.
  state.SetItemsProcessed(state.iterations() * 8);
}
BENCHMARK(BM_LogEnabledInBlock);

}  // namespace

BENCHMARK_MAIN();
