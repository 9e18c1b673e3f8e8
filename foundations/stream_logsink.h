// A sink that formats every record as one line onto an output stream (the
// process's standard output or error), flushing after each line. The stream
// is not owned and must outlive the sink; a failed stream silently ignores
// what is written to it.
#ifndef QUENDALITH_FOUNDATIONS_STREAM_LOGSINK_H_
#define QUENDALITH_FOUNDATIONS_STREAM_LOGSINK_H_

#include <ostream>

#include "foundations/log_formatter.h"
#include "foundations/logsink.h"

namespace quendalith::logging {

class StreamLogsink : public Logsink {
 public:
  // An empty formatter means DefaultLogFormatter.
  StreamLogsink(std::ostream& stream, LogFormatter formatter);

  void Write(const LogData& record) override;

 private:
  LogFormatter formatter_;
  std::ostream& stream_;
};

}  // namespace quendalith::logging

#endif  // QUENDALITH_FOUNDATIONS_STREAM_LOGSINK_H_
