// logging::Logger: every diagnostic line of the library goes through one.
// A logger holds sink configurations (filter + sink); Log asks, without a
// lock, whether any filter accepts the record's (categories, level), and
// only then stamps the text with the local time and writes it to every sink
// whose filter accepts it.
//
// Scoped blocks: between Begin and the matching End (or for the life of the
// guard from BeginScope) a thread's records on this logger are held back
// and written together when its outermost block ends, so no line of another
// thread falls between them in any sink. Each record keeps the time it was
// logged. A thread that exits inside a block drops its held records.
//
// Thread roles and locks:
//  - any thread may Log, Begin/End, IsEnabled, Enable/Disable and
//    AddLogsink concurrently;
//  - IsEnabled reads two atomics (`enabled_`, `sink_count_`) and walks only
//    the first `sink_count_` configurations, which never move or change
//    once published, so the disabled path takes no lock;
//  - records to write (one, or all of a block at once) join the queue
//    `pending_`; one thread at a time, the writer, takes them from it and
//    writes them, so sinks (and the filters asked while writing) run one
//    at a time, in queue order, and no line falls inside a block. A thread
//    that finds another one writing leaves its records to it and returns
//    at once; otherwise it becomes the writer and writes until the queue
//    is empty, its own records first;
//  - the queue is bounded: a thread that finds `kMostQueued` records
//    waiting waits for room, at most `kLongestWaitForRoom` (unless it is
//    itself writing some logger's sinks, which never waits; a thread that
//    holds a lock a sink's call takes is so slowed, never stopped), and a
//    writer that finds such threads
//    waiting when it has written what it took hands the writer mark on
//    to one of them. So threads that log faster than the sinks write keep
//    neither the writer's thread nor an ever longer queue;
//  - `mutex_` guards the queue, the writer mark and AddLogsink, and is
//    held only to append or take records: no lock is held while a sink or
//    filter runs. So a sink or filter may call back into the library, and
//    log into any logger, this one included: a record it logs here (itself
//    or through a call it makes) joins the queue behind the record in
//    progress and is written after it, by the same writer. Sinks of two
//    loggers may log into each other's logger from two threads at once;
//  - the per-thread block state lives in InstancedThreadLocalStorage, whose
//    own locks are never held together with `mutex_`.
// Log may return before its record is written, by another thread that is
// already writing and that writes it before it returns from its own call.
// The logger must outlive every thread's use of it.
#ifndef QUENDALITH_FOUNDATIONS_LOGGER_H_
#define QUENDALITH_FOUNDATIONS_LOGGER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>

#include "foundations/instanced_thread_local.h"
#include "foundations/log_data.h"
#include "foundations/logsink_config.h"
#include "foundations/qsl_allocator.h"
#include "foundations/qsl_containers.h"

namespace quendalith::logging {

// What one thread keeps for one logger.
struct LoggerThreadData {
  std::uint64_t depth = 0;       // open blocks; 0 = none
  qsl::vector<LogData> records;  // held back while depth is not 0
};

class Logger : public concurrency::InstancedThreadLocalStorage<Logger, LoggerThreadData> {
 public:
  using ThreadLocalData = LoggerThreadData;

  // Records that may wait for the writer before a thread that logs, other
  // than a writer, waits for room.
  static constexpr std::size_t kMostQueued = 1024;
  // The longest such a wait lasts before the record joins the queue anyway.
  static constexpr std::chrono::milliseconds kLongestWaitForRoom{50};

  // Closes the block it was made for when it goes out of scope.
  class ScopedLogBlock {
   public:
    explicit ScopedLogBlock(const Logger* logger) : logger_(logger) {}
    ~ScopedLogBlock() {
      if (logger_ != nullptr) logger_->End();
    }
    ScopedLogBlock(ScopedLogBlock&& other) noexcept : logger_(other.logger_) {
      other.logger_ = nullptr;
    }
    ScopedLogBlock(const ScopedLogBlock&) = delete;
    ScopedLogBlock& operator=(const ScopedLogBlock&) = delete;
    ScopedLogBlock& operator=(ScopedLogBlock&&) = delete;

   private:
    const Logger* logger_;
  };

  // Takes every configuration out of `configs`, in order. Starts enabled.
  explicit Logger(LogsinkConfigs&& configs);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // False when disabled or without sinks; else whether any filter accepts.
  bool IsEnabled(Categories categories, Level level) const;
  bool CheckFilterFunctions(Categories categories, Level level) const;

  void Log(Categories categories, Level level, const qsl::string& text) const;
  // `text` must not be null.
  void Log(Categories categories, Level level, const char* text) const;
  // Calls `make_text` (returning a library string) only when some sink
  // wants the record.
  template <typename F>
  void LogComputed(Categories categories, Level level, F&& make_text) const {
    if (IsEnabled(categories, level)) Log(categories, level, make_text());
  }

  // Records already held in open blocks are still written when those
  // blocks end.
  void Enable() { enabled_.store(true); }
  void Disable() { enabled_.store(false); }

  // Appends a configuration while other threads may be logging; it sees
  // every record written after this returns, including held ones.
  void AddLogsink(LogsinkConfig&& config);

  // Whether the calling thread is inside this logger's sinks or filters
  // (a user's callback calling back into the library).
  bool InsideCallbacks() const;

  // Calls must balance per thread; an End without a Begin does nothing.
  // End throws nothing: without memory to queue them a block's records are
  // dropped, and those a sink without memory left are written by the next
  // writer.
  void Begin() const;
  void End() const;
  [[nodiscard]] ScopedLogBlock BeginScope() const;

 private:
  using ConfigList = std::list<LogsinkConfig, qsl::allocator<LogsinkConfig>>;

  void LogInternal(Categories categories, Level level, const qsl::string& text) const;
  // Under `lock` on `mutex_`: waits while the queue is full and another
  // thread writes, unless the caller writes some logger's sinks itself.
  void WaitForRoom(std::unique_lock<std::mutex>& lock) const;
  // The caller has just become the writer: writes `first` (may be null),
  // then the queue until it is empty, and stops being the writer.
  void Drain(const LogData* first) const;
  // By the writer.
  void WriteToSinks(const LogData& record) const;

  ConfigList sinks_;
  std::atomic<std::uint64_t> sink_count_{0};
  std::atomic<bool> enabled_{true};
  mutable std::mutex mutex_;
  // Guarded by `mutex_`: records waiting for the writer, and whether a
  // thread is the writer.
  mutable qsl::vector<LogData> pending_;
  mutable bool writing_ = false;
  // Threads in WaitForRoom, and their wake-up: room made, or the writer
  // mark handed on.
  mutable std::size_t waiting_ = 0;
  mutable std::condition_variable room_;
  // The writer's alone (handed on under `mutex_` with the writer mark):
  // the records it took from `pending_`, the first `written_` of them
  // written. Left there when a sink throws, for the next writer.
  mutable qsl::vector<LogData> taken_;
  mutable std::size_t written_ = 0;
};

// Local time of now as "YYYY-MM-DD hh:mm:ss.mmm".
qsl::string LogTimestamp();

}  // namespace quendalith::logging

#endif  // QUENDALITH_FOUNDATIONS_LOGGER_H_
