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
//  - `mutex_` serialises every sink write (one record, or all of a block)
//    and AddLogsink. Sinks (and the filters asked while writing) run one at
//    a time under it. It is the innermost lock of the library's own: no
//    other library lock is held while a record is logged, so a sink or
//    filter may call back into the library. A record a sink logs through
//    this logger (itself, or through a call it makes) does not take the
//    mutex again: it is written after the record in progress, on the same
//    thread;
//  - the per-thread block state lives in InstancedThreadLocalStorage, whose
//    own locks are never held together with `mutex_`.
// The logger must outlive every thread's use of it.
#ifndef QUENDALITH_FOUNDATIONS_LOGGER_H_
#define QUENDALITH_FOUNDATIONS_LOGGER_H_

#include <atomic>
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
  std::uint64_t depth = 0;     // open blocks; 0 = none
  qsl::vector<LogData> records;  // held back while depth is not 0 or writing
  bool writing = false;        // this thread is inside this logger's sinks
};

class Logger : public concurrency::InstancedThreadLocalStorage<Logger, LoggerThreadData> {
 public:
  using ThreadLocalData = LoggerThreadData;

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
  void Begin() const;
  void End() const;
  [[nodiscard]] ScopedLogBlock BeginScope() const;

 private:
  using ConfigList = std::list<LogsinkConfig, qsl::allocator<LogsinkConfig>>;

  void LogInternal(Categories categories, Level level, const qsl::string& text) const;
  // With `mutex_` held.
  void WriteToSinks(const LogData& record) const;
  // With `mutex_` held, the thread's block closed: writes the records held
  // in `data`, also those its sinks log meanwhile.
  void WriteHeld(ThreadLocalData& data) const;

  ConfigList sinks_;
  std::atomic<std::uint64_t> sink_count_{0};
  std::atomic<bool> enabled_{true};
  mutable std::mutex mutex_;
};

// Local time of now as "YYYY-MM-DD hh:mm:ss.mmm".
qsl::string LogTimestamp();

}  // namespace quendalith::logging

#endif  // QUENDALITH_FOUNDATIONS_LOGGER_H_
