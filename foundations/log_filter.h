// Filters decide which records a sink wants, by category set and level.
// They are small captures that live inside the function object, so making
// and copying one never allocates.
#ifndef QUENDALITH_FOUNDATIONS_LOG_FILTER_H_
#define QUENDALITH_FOUNDATIONS_LOG_FILTER_H_

#include "foundations/function.h"
#include "foundations/log_category.h"
#include "foundations/log_level.h"

namespace quendalith::logging {

// An empty filter accepts nothing.
using LogFilter = qsl::function<bool(Categories, Level)>;

// Accepts a record when its level is at least `minimum` and its categories
// share a flag with `wanted`; a record without categories never passes.
inline LogFilter LogFilterDefault(Categories wanted, Level minimum) {
  return [wanted, minimum](Categories categories, Level level) {
    return level >= minimum && !(categories & wanted).empty();
  };
}

inline LogFilter LogFilterNothing() {
  return [](Categories, Level) { return false; };
}

}  // namespace quendalith::logging

#endif  // QUENDALITH_FOUNDATIONS_LOG_FILTER_H_
