// DeferredLog: log lines composed while a lock of the library is held and
// written once it is released. A logger runs the user's sinks and filters
// on the thread that logs; one that ran under a lock could call back into
// the library (a status getter, a send) and wait for that very lock.
//
// Declare the DeferredLog before the lock guard: it is destroyed after the
// guard, so its lines are written with the lock released, on every way out
// of the scope (early returns included), in the order they were added.
// Adding only stores the text; whether a sink wants it is asked when it is
// written. One thread uses a DeferredLog; the logger must outlive it.
#ifndef QUENDALITH_FOUNDATIONS_DEFERRED_LOG_H_
#define QUENDALITH_FOUNDATIONS_DEFERRED_LOG_H_

#include "foundations/log_category.h"
#include "foundations/log_level.h"
#include "foundations/logger.h"
#include "foundations/qsl_containers.h"

namespace quendalith::logging {

class DeferredLog {
 public:
  explicit DeferredLog(const Logger& logger) : logger_(logger) {}
  // Writes the lines still held; a line without memory to write is dropped.
  ~DeferredLog() { Flush(); }
  DeferredLog(const DeferredLog&) = delete;
  DeferredLog& operator=(const DeferredLog&) = delete;

  // `text` must live as long as the DeferredLog (a literal). Throws
  // std::bad_alloc without memory to hold the line.
  void Add(Categories categories, Level level, const char* text);
  void Add(Categories categories, Level level, qsl::string text);
  // Writes the lines held so far, in order, and forgets them. Call it only
  // with no lock of the library held.
  void Flush() noexcept;

 private:
  struct Line {
    Categories categories;
    Level level;
    const char* literal;  // or null, and `text` holds the line
    qsl::string text;
  };

  const Logger& logger_;
  qsl::vector<Line> lines_;
};

}  // namespace quendalith::logging

#endif  // QUENDALITH_FOUNDATIONS_DEFERRED_LOG_H_
