#include "foundations/logger.h"

#include <time.h>

#include <cstdio>
#include <iterator>
#include <new>
#include <utility>

#include "foundations/callback_scope.h"
#include "foundations/hot_path.h"

namespace quendalith::logging {
namespace {
// Loggers whose sinks the calling thread is writing. Such a thread never
// waits for room in a queue: the writer of the queue it would wait on may
// be inside a sink that logs into the logger this thread writes.
thread_local int writing_sinks = 0;

struct WritingSinks {
  WritingSinks() { ++writing_sinks; }
  ~WritingSinks() { --writing_sinks; }
  WritingSinks(const WritingSinks&) = delete;
  WritingSinks& operator=(const WritingSinks&) = delete;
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
  {
    std::unique_lock<std::mutex> lock(mutex_);
    WaitForRoom(lock);
    // Appended in one step: no other thread's line falls between them.
    if (pending_.empty()) {
      pending_.swap(data.records);
    } else {
      try {
        pending_.insert(pending_.end(), std::make_move_iterator(data.records.begin()),
                        std::make_move_iterator(data.records.end()));
      } catch (const std::bad_alloc&) {
        // No memory to queue the block behind the others: it is dropped,
        // not thrown out of a block's end (mostly a guard's destructor).
      }
      data.records.clear();
    }
    if (writing_) return;
    writing_ = true;
  }
  try {
    Drain(nullptr);
  } catch (const std::bad_alloc&) {
    // A sink ran out of memory: what is left is written by the next
    // writer, and a block's end throws nothing.
  }
}

Logger::ScopedLogBlock Logger::BeginScope() const {
  Begin();
  return ScopedLogBlock(this);
}

void Logger::WaitForRoom(std::unique_lock<std::mutex>& lock) const {
  if (!writing_ || pending_.size() < kMostQueued || writing_sinks != 0) return;
  ++waiting_;
  // Bounded: the caller may hold a lock of the library that a sink's call
  // (a status getter) takes; it is then slowed down, never stopped.
  room_.wait_for(lock, kLongestWaitForRoom,
                 [this] { return !writing_ || pending_.size() < kMostQueued; });
  --waiting_;
}

void Logger::Drain(const LogData* first) const {
  // Sinks and filters may be the user's.
  const CallbackScope writing(this);
  const WritingSinks marked;
  // Whether the caller's own records are written: `first`, or else those
  // it queued, which only a take from the queue reaches.
  bool own_written = first != nullptr;
  try {
    if (first != nullptr) WriteToSinks(*first);
    for (;;) {
      // Counted before the write: a record whose sink threw is not
      // written again.
      while (written_ < taken_.size()) WriteToSinks(taken_[written_++]);
      taken_.clear();
      written_ = 0;
      std::lock_guard<std::mutex> lock(mutex_);
      // Once the caller's own records are written, a thread waiting for
      // room takes over the rest, so this one is not kept here for as long
      // as others log faster than the sinks write. A writer that hands on
      // before writing anything would leave no one writing.
      if (pending_.empty() || (waiting_ != 0 && own_written)) {
        writing_ = false;
        if (waiting_ != 0) room_.notify_all();
        return;
      }
      // Both keep their capacity: no allocation once the queue has grown.
      taken_.swap(pending_);
      own_written = true;
    }
  } catch (...) {
    // Out of memory in a sink: a thread waiting for room, or else the next
    // record logged, finds no writer and writes what is left.
    std::lock_guard<std::mutex> lock(mutex_);
    writing_ = false;
    if (waiting_ != 0) room_.notify_all();
    throw;
  }
}

void Logger::LogInternal(Categories categories, Level level, const qsl::string& text) const {
  LogData record{LogTimestamp(), categories, level, text};
  ThreadLocalData& data = local();
  if (data.depth != 0) {
    data.records.push_back(std::move(record));
    return;
  }
  bool straight = false;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    WaitForRoom(lock);
    if (writing_) {
      // The writer writes it before it stops.
      pending_.push_back(std::move(record));
      return;
    }
    // When nothing waits, the record is written from here; records a
    // thrown write left, or a writer handed on, come before it.
    straight = written_ == taken_.size() && pending_.empty();
    if (!straight) pending_.push_back(std::move(record));
    writing_ = true;
  }
  Drain(straight ? &record : nullptr);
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
