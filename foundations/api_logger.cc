// The lock-free queue's stand-alone fences draw a warning under
// ThreadSanitizer, which does not model them; see the threaded test.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "foundations/api_logger.h"

#include <algorithm>
#include <utility>

namespace quendalith {

logging::Level ToLoggingLevel(worker::c::Worker_LogLevel level) {
  switch (level) {
    case worker::c::WORKER_LOG_LEVEL_DEBUG:
      return logging::Level::kDebug;
    case worker::c::WORKER_LOG_LEVEL_INFO:
      return logging::Level::kInfo;
    case worker::c::WORKER_LOG_LEVEL_WARN:
      return logging::Level::kWarn;
    default:
      return logging::Level::kError;
  }
}

Logger::Logger(std::shared_ptr<logging::Logger> logger, std::uint64_t capacity)
    : logger_(std::move(logger)), queue_(std::min(capacity, kMaxCapacity)) {}

void Logger::Log(worker::c::Worker_LogLevel level, const qsl::string& text) {
  if (logger_) logger_->Log(logging::Category::kApi, ToLoggingLevel(level), text);

  if (discarding_.load()) {
    if (queue_.try_enqueue(
            LoggerMessage{worker::c::WORKER_LOG_LEVEL_WARN, qsl::string(kDiscardingWarning)})) {
      discarding_.store(false);  // sequentially consistent: a full fence
    }
  }
  // try_enqueue never allocates a block: it uses the calling thread's
  // current block, a reserved one, or one that Pop emptied.
  if (!queue_.try_enqueue(LoggerMessage{level, text})) {
    discarding_.store(true);
  }
}

bool Logger::Pop(LoggerMessage& message) { return queue_.try_dequeue(message); }

}  // namespace quendalith
