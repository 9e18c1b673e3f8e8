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
//  - sinks (and the filters asked while writing) run one thread at a time,
//    in turns: a thread that logs takes a ticket, waits until its turn
//    comes, writes its own record (or all of a block at once, so no line
//    falls inside a block) and ends its turn. A thread writes only what
//    it logged, and waits only for the records of the threads that took
//    their tickets before it. The queue is those records: a thread that
//    finds `kMostQueued` records waiting for their turn waits for room
//    before it takes a ticket;
//  - `mutex_` guards the tickets, the side list and AddLogsink, and is
//    never held while a sink or filter runs. So a sink or filter may call
//    back into the library and log into any logger, this one included;
//  - a thread that must not wait for a turn logs into the side list: one
//    inside some logger's sinks (the turn it would wait for may be held by
//    a thread inside a sink that is waiting for it), or one inside a
//    callback scope of another owner than this logger's (SetOwnScopes; a
//    thread of another connection, which a sink may be joining). When no
//    turn is held or waited for it writes at once, in a turn of its own;
//    otherwise its record joins the side list, which the holder of the
//    turn writes before the turn ends (so what a sink logs here follows the
//    record in progress). The side list holds at most `kMostFromInside`
//    records: past it a record is dropped and counted, and the next turn
//    that writes the side list writes one warning line saying how many
//    were dropped (kDroppedText);
//  - the per-thread block state lives in InstancedThreadLocalStorage, whose
//    own locks are never held together with `mutex_`.
// Log returns once its record is written, except a record that joined the
// side list, which the turn's holder writes before its turn ends. A thread
// that holds a lock a sink's call takes must not log (it would wait for a
// turn while the sink waits for the lock): code formats under its locks
// and logs after it let them go.
// The logger must outlive every thread's use of it.
#ifndef QUENDALITH_FOUNDATIONS_LOGGER_H_
#define QUENDALITH_FOUNDATIONS_LOGGER_H_

#include <array>
#include <atomic>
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

  // Records that may wait for their turn before a thread that logs waits
  // for room (a block larger than this is let in alone).
  static constexpr std::size_t kMostQueued = 1024;
  // Records from threads that must not wait (see above) that may wait on
  // the side list; past it they are dropped and counted.
  static constexpr std::size_t kMostFromInside = 512;
  // The warning that counts dropped records: "<count> " + kDroppedText.
  static constexpr const char* kDroppedText =
      "log records logged from inside log sinks or other connections' callbacks were dropped: "
      "too many were waiting to be written";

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

  // The owners of the callback scopes whose threads may wait for a turn
  // here (those of the connection that owns this logger; this logger is
  // always one). Set before any thread logs.
  void SetOwnScopes(const std::array<const void*, 4>& owners) { own_scopes_ = owners; }

  // For tests and diagnostics: the most records that ever waited for their
  // turn at once, and the most on the side list at once.
  std::size_t MostEverQueued() const;
  std::size_t MostEverOnTheSide() const;

  // Calls must balance per thread; an End without a Begin does nothing.
  // End throws nothing: a block's records that a sink without memory left
  // are not written, and a block that cannot join the side list is
  // dropped and counted.
  void Begin() const;
  void End() const;
  [[nodiscard]] ScopedLogBlock BeginScope() const;

 private:
  using ConfigList = std::list<LogsinkConfig, qsl::allocator<LogsinkConfig>>;

  void LogInternal(Categories categories, Level level, const qsl::string& text) const;
  // Whether the calling thread may wait for a turn here.
  bool MayWait() const;
  // Writes `records` in a turn of the caller's: waits for room and for its
  // turn, unless the caller must not wait; then the records join the side
  // list when a turn is held or waited for. Moves out of `records`.
  void Write(LogData* records, std::size_t count) const;
  // Under `lock` on `mutex_`: appends what fits of `records` to the side
  // list, counting what does not.
  void PutOnTheSide(LogData* records, std::size_t count) const;
  // The turn's holder: writes the side list once (several times when no
  // other turn waits, until it is empty). `lock` is held on entry and exit.
  void WriteTheSide(std::unique_lock<std::mutex>& lock, bool until_empty) const;
  void WriteToSinks(const LogData& record) const;

  ConfigList sinks_;
  std::atomic<std::uint64_t> sink_count_{0};
  std::atomic<bool> enabled_{true};
  std::array<const void*, 4> own_scopes_{this, nullptr, nullptr, nullptr};
  mutable std::mutex mutex_;
  // Guarded by `mutex_`. Tickets: `next_ticket_` is the next one handed
  // out, `serving_` the one whose turn it is; equal when no turn is held
  // or waited for.
  mutable std::uint64_t next_ticket_ = 0;
  mutable std::uint64_t serving_ = 0;
  // Records of the ticket holders (the one writing included).
  mutable std::size_t queued_ = 0;
  mutable std::size_t most_queued_ = 0;
  // Threads waiting on `turn_` (for room or for their turn).
  mutable std::size_t waiting_ = 0;
  mutable std::condition_variable turn_;
  mutable qsl::vector<LogData> side_;
  mutable std::size_t dropped_ = 0;
  mutable Categories dropped_categories_;
  mutable std::size_t most_on_the_side_ = 0;
  // The holder's alone: the side list it took, kept for its capacity.
  mutable qsl::vector<LogData> side_taken_;
};

// Local time of now as "YYYY-MM-DD hh:mm:ss.mmm".
qsl::string LogTimestamp();

}  // namespace quendalith::logging

#endif  // QUENDALITH_FOUNDATIONS_LOGGER_H_
