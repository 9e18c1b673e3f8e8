// The sink interface: where a logger hands the records that a sink's filter
// accepted. A logger calls its sinks one record at a time, from one thread
// at a time, so sinks need no locking of their own; it holds no lock while
// they run. A record a sink logs through the logger that calls it is
// written after the one in progress. A sink's failures stay inside it.
//
// Sinks are owned by their LogsinkConfig and deleted through the virtual
// destructor; make them with qsl::make_unique so the memory returns to the
// library allocator. Sink classes are not final: make_unique derives from
// them to free the right size through this base.
#ifndef QUENDALITH_FOUNDATIONS_LOGSINK_H_
#define QUENDALITH_FOUNDATIONS_LOGSINK_H_

#include "foundations/log_data.h"

namespace quendalith::logging {

class Logsink {
 public:
  virtual ~Logsink() = default;
  virtual void Write(const LogData& record) = 0;
};

}  // namespace quendalith::logging

#endif  // QUENDALITH_FOUNDATIONS_LOGSINK_H_
