// The protocol log: every payload a connection sends or receives, and every
// flush it is asked for, as entries in rotating binary files.
//
// Files are named prefix + index ("%u") + ".log", the index cycling through
// 0 .. max files - 1; reusing a name truncates the old file. Each file holds
// records of an 8-byte big-endian length and one BinaryProtocolLogEntry
// (proto/binary_protocol_log.proto, record_file.h). The first record of a
// logger pairs the steady clock of every timestamp_ns with the wall clock.
// A file ends with the first record that brings its entry bytes (without the
// length prefixes) to the maximum file size or beyond.
//
// Callers never wait: each call builds and serialises its entry on the
// calling thread and try-pushes it onto a queue of 2048 entries. When the
// queue is full the entry is dropped and counted, and every later entry
// carries entries_dropped = true. A writer thread of the logger's own takes
// entries, writes them and rotates files; after draining the queue it idles
// up to 100 ms, so entries reach the file in batches.
//
// Failures never reach the caller. A file that cannot be opened is reported
// through the `logging::Logger` given to the constructor (Warn, "(NetStatus)")
// once per run of failures; the entries meant for it are dropped (counted,
// flagged) and the next file is tried when those entries would have filled
// it, so logging resumes once the directory is usable again.
//
// LogFlush writes a flush marker and flushes the file once the writer
// reaches it (within about 100 ms). The destructor writes every entry still
// queued, then closes (and so flushes) the file.
//
// Thread roles: LogSent, LogReceived, LogFlush and the counters from any
// number of threads; the writer thread alone touches the file, its index
// and the byte count after construction. The destructor must not run while
// another thread still logs.
#ifndef QUENDALITH_SHUNT_NEGOTIATION_BINARY_LOGGER_H_
#define QUENDALITH_SHUNT_NEGOTIATION_BINARY_LOGGER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "foundations/blocking_relaxed_queue.h"
#include "foundations/file_stream.h"
#include "foundations/logger.h"
#include "foundations/qsl_containers.h"

namespace quendalith::shunt {

struct BinaryLoggerParameters {
  // Start of every file path; the index and ".log" follow directly.
  qsl::string prefix;
  std::uint32_t max_files = 0;
  // Entry bytes after which the next file is started.
  std::uint64_t max_file_size = 0;
};

}  // namespace quendalith::shunt

namespace quendalith::shunt::replay {

// Direction of travel: a client logs what it sends as kClientToServer.
enum class RawMessageType : std::uint8_t {
  kServerToClient = 0,  // to the worker
  kClientToServer = 1,  // from the worker
};

class BinaryLogger {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr std::uint64_t kQueueCapacity = 2048;
  static constexpr std::chrono::milliseconds kIdleSleep{100};

  // Enabled only when the prefix is not empty and both limits are not 0;
  // otherwise no file is created and every call does nothing. `logger` (may
  // be null) hears of files that cannot be opened and must outlive this.
  explicit BinaryLogger(const BinaryLoggerParameters& parameters,
                        const logging::Logger* logger = nullptr);
  ~BinaryLogger();
  BinaryLogger(const BinaryLogger&) = delete;
  BinaryLogger& operator=(const BinaryLogger&) = delete;

  // `time` defaults to now (steady clock). The payload is copied.
  void LogSent(std::span<const std::uint8_t> payload, std::uint64_t stream, RawMessageType type,
               std::optional<TimePoint> time = std::nullopt);
  void LogReceived(std::span<const std::uint8_t> payload, RawMessageType type,
                   std::optional<TimePoint> time = std::nullopt);
  void LogFlush();

  bool enabled() const { return enabled_.load(); }
  // Entries lost so far: queue full, not serialisable, or no file to take
  // them.
  std::uint64_t entries_dropped_count() const { return dropped_count_.load(); }
  // Entries waiting for the writer.
  std::uint64_t queued_count() const { return queue_.size(); }

 private:
  struct QueuedEntry {
    qsl::vector<std::uint8_t> bytes;
    bool flush = false;  // flush the file after writing this one
  };

  enum class EntryKind { kSent, kReceived, kFlush };
  void LogInternal(EntryKind kind, std::span<const std::uint8_t> payload, std::uint64_t stream,
                   RawMessageType type, std::optional<TimePoint> time);
  void Drop();

  // Writer thread only (and the constructor before it starts).
  void SyncTime();
  void RotateFile();
  void WriteLoop();
  void WriteEntry(const QueuedEntry& entry);

  const qsl::string prefix_;
  const std::uint64_t max_file_size_;
  const std::uint32_t max_files_;
  const logging::Logger* const logger_;

  std::uint64_t bytes_written_ = 0;
  std::uint32_t file_index_ = 0;
  bool open_failed_ = false;  // the current file could not be opened
  qsl::basic_ofstream<char> file_;

  concurrency::blocking_relaxed_queue<QueuedEntry> queue_{kQueueCapacity};
  std::atomic<bool> enabled_{false};
  std::atomic<bool> entries_dropped_{false};
  std::atomic<std::uint64_t> dropped_count_{0};

  // Ends the writer's idle sleep at destruction.
  std::mutex idle_mutex_;
  std::condition_variable idle_wake_;
  bool stopping_ = false;

  std::thread writer_;
};

}  // namespace quendalith::shunt::replay

#endif  // QUENDALITH_SHUNT_NEGOTIATION_BINARY_LOGGER_H_
