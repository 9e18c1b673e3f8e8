// quendalith::Logger: a connection's queue of log messages for the user's
// op lists. Every message goes two ways: through the logging library's
// logger under the "(API)" category, and into a bounded lock-free queue
// from which the op-list poll takes messages (Pop) to put them in front of
// the ops it returns.
//
// The queue's room is reserved once, at construction, in whole blocks of 32
// messages (ceil(capacity / 32) blocks in one allocation), so logging never
// allocates queue blocks and never waits for the user. Each producing
// thread takes whole blocks, so how many messages fit before dropping
// starts depends on how many threads log; it is at most the reserved
// blocks times 32. A block takes new messages again only once all of its
// messages have been popped. Capacities above kMaxCapacity are treated as
// kMaxCapacity.
//
// When the queue is full a message is dropped from the op list (it was
// still logged) and the logger starts discarding: every later Log first
// tries to queue the warning "Too many log messages in the queue:
// discarding messages!" (level 3); the first success ends the discarding
// run, and the same call then queues its own message. Two threads may both
// queue the warning; the user then sees it twice.
//
// Thread rules: Log from any thread, Pop from one consumer thread. Log
// never waits for the consumer and never reports an error; the logging
// library's logger underneath waits for the threads that logged before
// (see logging::Logger).
#ifndef QUENDALITH_FOUNDATIONS_API_LOGGER_H_
#define QUENDALITH_FOUNDATIONS_API_LOGGER_H_

#include <concurrentqueue/concurrentqueue.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "foundations/blocking_relaxed_queue.h"
#include "foundations/logger.h"
#include "foundations/qsl_containers.h"
#include "quendalith/c_worker.h"

namespace quendalith {

struct LoggerMessage {
  worker::c::Worker_LogLevel level = worker::c::WORKER_LOG_LEVEL_DEBUG;
  qsl::string message;
};

class Logger {
 public:
  static constexpr const char* kDiscardingWarning =
      "Too many log messages in the queue: discarding messages!";
  // Larger capacities are treated as this one (about 330 KiB of reserved
  // blocks): a mistyped capacity must not try to reserve the address space,
  // and one thread can still fill the whole reservation (QueueTraits).
  static constexpr std::uint64_t kMaxCapacity = 8192;

  // A capacity of 0 reserves nothing: every message then only reaches the
  // logging library. If the reservation cannot be allocated the queue
  // accepts nothing either.
  Logger(std::shared_ptr<logging::Logger> logger, std::uint64_t capacity);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void Log(worker::c::Worker_LogLevel level, const qsl::string& text);

  // Moves the next message into `message` and returns true, or returns
  // false at once (leaving `message` alone) when the queue is empty.
  // Messages of one thread come out in the order that thread logged them.
  bool Pop(LoggerMessage& message);

  const std::shared_ptr<logging::Logger>& logging_logger() const { return logger_; }

 private:
  std::shared_ptr<logging::Logger> logger_;
  std::atomic<bool> discarding_{false};
  // A producing thread indexes the blocks it holds in a table made when it
  // first logs; a full table refuses the message, since queuing never
  // allocates. Sized so that one thread can hold every reserved block
  // (about 6 KiB per producing thread); the default would stop one thread
  // at 32 blocks (1024 messages) whatever the capacity.
  struct QueueTraits : concurrency::relaxed_queue_default_traits {
    static const std::size_t IMPLICIT_INITIAL_INDEX_SIZE = kMaxCapacity / BLOCK_SIZE;
  };
  static_assert(QueueTraits::IMPLICIT_INITIAL_INDEX_SIZE * QueueTraits::BLOCK_SIZE >= kMaxCapacity);

  moodycamel::ConcurrentQueue<LoggerMessage, QueueTraits> queue_;
};

// The logging level of a worker level: 1 to 4 as Debug to Error, 5 and
// anything else as Error.
logging::Level ToLoggingLevel(worker::c::Worker_LogLevel level);

}  // namespace quendalith

#endif  // QUENDALITH_FOUNDATIONS_API_LOGGER_H_
