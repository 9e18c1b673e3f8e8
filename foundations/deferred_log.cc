#include "foundations/deferred_log.h"

#include <new>
#include <utility>

namespace quendalith::logging {

void DeferredLog::Add(Categories categories, Level level, const char* text) {
  lines_.push_back(Line{categories, level, text, qsl::string()});
}

void DeferredLog::Add(Categories categories, Level level, qsl::string text) {
  lines_.push_back(Line{categories, level, nullptr, std::move(text)});
}

void DeferredLog::Flush() noexcept {
  for (const Line& line : lines_) {
    // Without memory for the record the line is lost, never the caller's
    // way out (this also runs from a destructor).
    try {
      if (line.literal != nullptr) {
        logger_.Log(line.categories, line.level, line.literal);
      } else {
        logger_.Log(line.categories, line.level, line.text);
      }
    } catch (const std::bad_alloc&) {
    }
  }
  lines_.clear();
}

}  // namespace quendalith::logging
