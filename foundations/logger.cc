#include "foundations/logger.h"

#include <time.h>

#include <cstdio>
#include <utility>

#include "foundations/callback_scope.h"
#include "foundations/hot_path.h"

namespace quendalith::logging {
namespace {

// Marks the calling thread as inside a logger's sinks while it lives.
class WritingScope {
 public:
  WritingScope(const Logger* logger, LoggerThreadData& data) : data_(data), callbacks_(logger) {
    data_.writing = true;
  }
  ~WritingScope() { data_.writing = false; }
  WritingScope(const WritingScope&) = delete;
  WritingScope& operator=(const WritingScope&) = delete;

 private:
  LoggerThreadData& data_;
  const CallbackScope callbacks_;
};

}  // namespace

Logger::Logger(LogsinkConfigs&& configs) {
  for (auto& config : configs.configs) sinks_.push_back(std::move(config));
  sink_count_.store(sinks_.size());
}

Logger::~Logger() = default;

QW_HOT_PATH bool Logger::IsEnabled(Categories categories, Level level) const {
  if (!enabled_.load()) return false;
  if (sink_count_.load() == 0) return false;
  return CheckFilterFunctions(categories, level);
}

bool Logger::CheckFilterFunctions(Categories categories, Level level) const {
  std::uint64_t remaining = sink_count_.load();
  // Never touch the list beyond the published nodes: the links after the
  // last one (and the head of an empty list) may be changing.
  if (remaining == 0) return false;
  // A filter may be the user's.
  const CallbackScope filtering(this);
  for (auto it = sinks_.begin(); remaining != 0; --remaining) {
    if (it->filter && it->filter(categories, level)) return true;
    if (remaining > 1) ++it;
  }
  return false;
}

void Logger::WriteToSinks(const LogData& record) const {
  std::uint64_t remaining = sink_count_.load();
  if (remaining == 0) return;
  for (auto it = sinks_.begin(); remaining != 0; --remaining) {
    if (it->filter && it->filter(record.categories, record.level)) it->sink->Write(record);
    if (remaining > 1) ++it;
  }
}

void Logger::Log(Categories categories, Level level, const qsl::string& text) const {
  if (IsEnabled(categories, level)) LogInternal(categories, level, text);
}

void Logger::Log(Categories categories, Level level, const char* text) const {
  if (IsEnabled(categories, level)) LogInternal(categories, level, qsl::string(text));
}

void Logger::AddLogsink(LogsinkConfig&& config) {
  std::lock_guard<std::mutex> lock(mutex_);
  sinks_.push_back(std::move(config));
  // Published only once the node is linked and built.
  sink_count_.fetch_add(1);
}

bool Logger::InsideCallbacks() const { return CallbackScope::Inside(this); }

void Logger::Begin() const { ++local().depth; }

void Logger::End() const {
  ThreadLocalData& data = local();
  if (data.depth == 0) return;
  if (--data.depth != 0 || data.records.empty()) return;
  // Inside a sink of this logger: the write in progress takes them.
  if (data.writing) return;
  std::lock_guard<std::mutex> lock(mutex_);
  WriteHeld(data);
}

Logger::ScopedLogBlock Logger::BeginScope() const {
  Begin();
  return ScopedLogBlock(this);
}

void Logger::WriteHeld(ThreadLocalData& data) const {
  // A sink may log through this logger (a user's callback calling back into
  // the library): the mutex is not taken again, its records are appended to
  // `records` and written here, after the ones being written.
  const WritingScope writing(this, data);
  qsl::vector<LogData> batch;
  while (data.depth == 0 && !data.records.empty()) {
    batch.swap(data.records);
    for (const LogData& record : batch) WriteToSinks(record);
    batch.clear();
  }
  // Keeps the capacity for the next block.
  if (data.records.empty()) data.records.swap(batch);
}

void Logger::LogInternal(Categories categories, Level level, const qsl::string& text) const {
  LogData record{LogTimestamp(), categories, level, text};
  ThreadLocalData& data = local();
  if (data.depth != 0 || data.writing) {
    data.records.push_back(std::move(record));
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  {
    const WritingScope writing(this, data);
    WriteToSinks(record);
  }
  if (!data.records.empty()) WriteHeld(data);
}

qsl::string LogTimestamp() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const time_t seconds = now.tv_sec;
  const long milliseconds = now.tv_nsec / 1000000;
  tm local{};
  localtime_r(&seconds, &local);
  char text[64];
  std::size_t n = strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  std::snprintf(text + n, sizeof text - n, ".%03ld", milliseconds);
  return qsl::string(text);
}

}  // namespace quendalith::logging
