// The lock-free queue's fences are correct but gcc's TSan cannot model
// them and says so at every inlined use.
#if defined(__SANITIZE_THREAD__) && defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif
#include "shunt/negotiation/binary_logger.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>
#include <system_error>

#include "schema_object/pbio_proto_base.h"
#include "shunt/negotiation/gen/binary_protocol_log.pbio.h"
#include "shunt/negotiation/record_file.h"

namespace quendalith::shunt::replay {
namespace {

namespace wire = ::pbio_temporary::quendalith::replay;
using pbio::lib::ByteSpan;

std::int64_t Nanoseconds(std::chrono::nanoseconds since_origin) { return since_origin.count(); }

wire::RawMessageType ToWire(RawMessageType type) {
  return type == RawMessageType::kClientToServer ? wire::CLIENT_TO_SERVER : wire::SERVER_TO_CLIENT;
}

void Report(const logging::Logger* logger, logging::Level level, const qsl::string& text) {
  if (logger != nullptr && logger->IsEnabled(logging::Category::kNetStatus, level)) {
    logger->Log(logging::Category::kNetStatus, level, text);
  }
}

}  // namespace

BinaryLogger::BinaryLogger(const BinaryLoggerParameters& parameters, const logging::Logger* logger)
    : prefix_(parameters.prefix),
      max_file_size_(parameters.max_file_size),
      max_files_(parameters.max_files),
      logger_(logger) {
  if (prefix_.empty() || max_files_ == 0 || max_file_size_ == 0) return;
  enabled_.store(true);
  // The first file is opened and the clock pairing written before the
  // writer exists, so the file is never shared between threads.
  RotateFile();
  SyncTime();
  try {
    writer_ = std::thread([this] { WriteLoop(); });
  } catch (const std::system_error& error) {
    enabled_.store(false);
    Report(logger_, logging::Level::kError,
           qsl::string("protocol log: cannot start its writer thread: ") + error.what());
  }
}

BinaryLogger::~BinaryLogger() {
  {
    std::lock_guard<std::mutex> lock(idle_mutex_);
    stopping_ = true;
  }
  idle_wake_.notify_all();
  queue_.shutdown();
  if (writer_.joinable()) writer_.join();
  // Leftover entries (writer never started) are freed by the queue; closing
  // flushes what the file still buffers.
  if (file_.is_open()) file_.close();
}

void BinaryLogger::Drop() {
  entries_dropped_.store(true);
  dropped_count_.fetch_add(1);
}

void BinaryLogger::LogSent(std::span<const std::uint8_t> payload, std::uint64_t stream,
                           RawMessageType type, std::optional<TimePoint> time) {
  LogInternal(EntryKind::kSent, payload, stream, type, time);
}

void BinaryLogger::LogReceived(std::span<const std::uint8_t> payload, RawMessageType type,
                               std::optional<TimePoint> time) {
  LogInternal(EntryKind::kReceived, payload, 0, type, time);
}

void BinaryLogger::LogFlush() {
  LogInternal(EntryKind::kFlush, {}, 0, RawMessageType::kServerToClient, std::nullopt);
}

void BinaryLogger::LogInternal(EntryKind kind, std::span<const std::uint8_t> payload,
                               std::uint64_t stream, RawMessageType type,
                               std::optional<TimePoint> time) {
  if (!enabled_.load()) return;
  std::unique_ptr<Pbio_Root, pbio::lib::detail::RootDeleter> root(
      pbio::lib::detail::TryCreateRoot());
  if (root == nullptr) return Drop();
  wire::BinaryProtocolLogEntry entry(Pbio_GetRootObject(root.get()));
  entry.set_timestamp_ns(
      Nanoseconds(time.value_or(std::chrono::steady_clock::now()).time_since_epoch()));
  if (kind == EntryKind::kFlush) {
    entry.add_flush_requested();
  } else {
    wire::WorkerMessage message =
        kind == EntryKind::kSent ? entry.add_sent() : entry.add_received();
    wire::RawMessage raw = message.add_raw();
    const ByteSpan copy = entry.Copy(ByteSpan(payload.data(), payload.size()));
    if (copy.size() != payload.size()) return Drop();
    raw.set_payload(copy);
    raw.set_stream(stream);
    raw.set_raw_message_type(ToWire(type));
  }
  entry.set_entries_dropped(entries_dropped_.load());
  QueuedEntry queued;
  queued.flush = kind == EntryKind::kFlush;
  if (entry.SerializeBuilt(queued.bytes).has_error()) return Drop();
  if (!queue_.try_push(std::move(queued))) Drop();
}

void BinaryLogger::SyncTime() {
  std::unique_ptr<Pbio_Root, pbio::lib::detail::RootDeleter> root(
      pbio::lib::detail::TryCreateRoot());
  if (root == nullptr) return;
  wire::BinaryProtocolLogEntry entry(Pbio_GetRootObject(root.get()));
  entry.set_timestamp_ns(Nanoseconds(std::chrono::steady_clock::now().time_since_epoch()));
  entry.set_unix_timestamp_ns(Nanoseconds(std::chrono::system_clock::now().time_since_epoch()));
  QueuedEntry queued;
  if (entry.SerializeBuilt(queued.bytes).has_error()) return;
  // Written here, before the writer starts, rather than queued: the queue
  // keeps order per producing thread only, and this must be the first
  // record whatever other threads log.
  WriteEntry(queued);
}

void BinaryLogger::RotateFile() {
  char index[16];
  std::snprintf(index, sizeof index, "%u", file_index_);
  const qsl::string name = prefix_ + index + ".log";
  bytes_written_ = 0;
  file_index_ = (file_index_ + 1) % max_files_;
  if (file_.is_open()) file_.close();
  errno = 0;
  file_.open(name, std::ios_base::out | std::ios_base::binary | std::ios_base::trunc);
  if (!file_.fail()) {
    if (open_failed_) {
      Report(logger_, logging::Level::kInfo, "protocol log: writing to \"" + name + "\" again");
    }
    open_failed_ = false;
    return;
  }
  const int error = errno;
  // One report per run of failures: a retry comes with every rotation.
  if (!open_failed_) {
    Report(logger_, logging::Level::kWarn,
           "protocol log: cannot open \"" + name + "\"" +
               (error != 0 ? qsl::string(": ") + std::generic_category().message(error).c_str()
                           : qsl::string()) +
               "; entries are dropped until the next file opens");
  }
  open_failed_ = true;
}

void BinaryLogger::WriteEntry(const QueuedEntry& entry) {
  // A failed write (not a failed open) moves on to the next file at once;
  // after a failed open the next file is tried once the entries meant for
  // this one would have filled it.
  if ((file_.fail() && !open_failed_) || bytes_written_ >= max_file_size_) RotateFile();
  bytes_written_ += entry.bytes.size();
  if (open_failed_) return Drop();
  (void)WriteRecordToFile(file_, entry.bytes);
  if (entry.flush) file_.flush();
}

void BinaryLogger::WriteLoop() {
  while (true) {
    if (queue_.size() == 0) {
      std::unique_lock<std::mutex> lock(idle_mutex_);
      idle_wake_.wait_for(lock, kIdleSleep, [this] { return stopping_; });
    }
    // After shutdown this still returns what is queued, then nothing.
    std::optional<QueuedEntry> entry = queue_.pop();
    if (!entry.has_value()) return;
    // Nothing above this thread catches: without memory (for a file's
    // name) the entry is dropped, as one the queue had no room for.
    try {
      WriteEntry(*entry);
    } catch (const std::bad_alloc&) {
      Drop();
    }
  }
}

}  // namespace quendalith::shunt::replay
