// One log record: what a producer logged and when. A plain value, copied
// when a scoped block holds it back.
#ifndef QUENDALITH_FOUNDATIONS_LOG_DATA_H_
#define QUENDALITH_FOUNDATIONS_LOG_DATA_H_

#include "foundations/log_category.h"
#include "foundations/log_level.h"
#include "foundations/qsl_containers.h"

namespace quendalith::logging {

struct LogData {
  qsl::string timestamp;  // local time, "YYYY-MM-DD hh:mm:ss.mmm"
  Categories categories;
  Level level = Level::kInfo;
  qsl::string message;
};

}  // namespace quendalith::logging

#endif  // QUENDALITH_FOUNDATIONS_LOG_DATA_H_
