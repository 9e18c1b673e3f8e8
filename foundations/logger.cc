#include "foundations/logger.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <new>
#include <utility>

#include "foundations/callback_scope.h"
#include "foundations/hot_path.h"

namespace quendalith::logging {
namespace {
// Loggers whose sinks the calling thread is writing. Such a thread never
// waits for a turn: the holder of the turn it would wait for may be inside
// a sink that logs into the logger this thread writes.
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

std::size_t Logger::MostEverQueued() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return most_queued_;
}

std::size_t Logger::MostEverOnTheSide() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return most_on_the_side_;
}

void Logger::Begin() const { ++local().depth; }

void Logger::End() const {
  ThreadLocalData& data = local();
  if (data.depth == 0) return;
  if (--data.depth != 0 || data.records.empty()) return;
  // Taken out first: a sink may open a block of its own on this thread.
  qsl::vector<LogData> block;
  block.swap(data.records);
  try {
    Write(block.data(), block.size());
  } catch (const std::bad_alloc&) {
    // A sink ran out of memory: a block's end throws nothing.
  }
  block.clear();
  if (data.records.empty()) data.records.swap(block);  // keeps the capacity
}

Logger::ScopedLogBlock Logger::BeginScope() const {
  Begin();
  return ScopedLogBlock(this);
}

bool Logger::MayWait() const {
  // The turn's holder may be inside a sink that waits for this thread.
  if (writing_sinks != 0) return false;
  if (!CallbackScope::AnyOnThread()) [[likely]] return true;
  return CallbackScope::OnlyInside(own_scopes_);
}

void Logger::PutOnTheSide(LogData* records, std::size_t count) const {
  std::size_t i = 0;
  // All of a block or none of it: its lines stay together.
  if (side_.size() + count <= kMostFromInside) {
    try {
      for (; i < count; ++i) side_.push_back(std::move(records[i]));
      most_on_the_side_ = std::max(most_on_the_side_, side_.size());
      return;
    } catch (const std::bad_alloc&) {
      // Counted below with what did not fit.
    }
  }
  for (std::size_t j = i; j < count; ++j) dropped_categories_ |= records[j].categories;
  dropped_ += count - i;
}

void Logger::Write(LogData* records, std::size_t count) const {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!MayWait()) {
    if (next_ticket_ != serving_ || !side_.empty()) {
      // The holder of the turn, or one waiting for it, writes it.
      PutOnTheSide(records, count);
      return;
    }
    // Nothing held or waited for: a turn of its own, at once.
  } else if (queued_ != 0 && queued_ + count > kMostQueued) {
    ++waiting_;
    turn_.wait(lock, [&] { return queued_ == 0 || queued_ + count <= kMostQueued; });
    --waiting_;
  }
  const std::uint64_t ticket = next_ticket_++;
  queued_ += count;
  most_queued_ = std::max(most_queued_, queued_);
  if (serving_ != ticket) {
    ++waiting_;
    turn_.wait(lock, [&] { return serving_ == ticket; });
    --waiting_;
  }
  // Ends the turn however the writing ends.
  struct TurnEnd {
    const Logger& logger;
    std::unique_lock<std::mutex>& lock;
    std::size_t count;
    ~TurnEnd() {
      if (!lock.owns_lock()) lock.lock();
      logger.queued_ -= count;
      ++logger.serving_;
      if (logger.waiting_ != 0) logger.turn_.notify_all();
    }
  } end{*this, lock, count};
  // What threads that must not wait left before this turn came first.
  WriteTheSide(lock, /*until_empty=*/false);
  lock.unlock();
  bool out_of_memory = false;
  {
    // Sinks and filters may be the user's.
    const CallbackScope writing(this);
    const WritingSinks marked;
    for (std::size_t i = 0; i < count; ++i) {
      try {
        WriteToSinks(records[i]);
      } catch (const std::bad_alloc&) {
        out_of_memory = true;
      }
    }
  }
  lock.lock();
  // What its sinks logged here follows; all of it when no turn waits, so
  // nothing is left on the side with no one to write it.
  WriteTheSide(lock, /*until_empty=*/true);
  if (out_of_memory) throw std::bad_alloc();
}

void Logger::WriteTheSide(std::unique_lock<std::mutex>& lock, bool until_empty) const {
  bool wrote = false;
  while (!side_.empty() || dropped_ != 0) {
    // A turn that waits writes the rest: this thread writes no backlog
    // that keeps coming.
    if (wrote && (!until_empty || next_ticket_ != serving_ + 1)) return;
    side_taken_.swap(side_);
    const std::size_t dropped = std::exchange(dropped_, 0);
    const Categories dropped_categories = std::exchange(dropped_categories_, Categories());
    lock.unlock();
    {
      const CallbackScope writing(this);
      const WritingSinks marked;
      for (const LogData& record : side_taken_) {
        try {
          WriteToSinks(record);
        } catch (const std::bad_alloc&) {
        }
      }
      if (dropped != 0) {
        try {
          char count[24];
          std::snprintf(count, sizeof count, "%zu ", dropped);
          qsl::string text(count);
          text += kDroppedText;
          WriteToSinks(LogData{LogTimestamp(), dropped_categories, Level::kWarn, std::move(text)});
        } catch (const std::bad_alloc&) {
        }
      }
    }
    side_taken_.clear();
    lock.lock();
    wrote = true;
  }
}

void Logger::LogInternal(Categories categories, Level level, const qsl::string& text) const {
  LogData record{LogTimestamp(), categories, level, text};
  ThreadLocalData& data = local();
  if (data.depth != 0) {
    data.records.push_back(std::move(record));
    return;
  }
  Write(&record, 1);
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
