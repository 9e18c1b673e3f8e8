/*
 * Passes each record through the formatter, then adds a newline widened by the stream's own locale
 * and flushes, ignoring the formatter's returned size.
 */
#include "foundations/stream_logsink.h"

#include <utility>

namespace quendalith::logging {

StreamLogsink::StreamLogsink(std::ostream& stream, LogFormatter formatter)
    : formatter_(formatter ? std::move(formatter) : LogFormatter(&DefaultLogFormatter)),
      stream_(stream) {}

void StreamLogsink::Write(const LogData& record) {
  (void)formatter_(record, stream_);
  stream_.put(stream_.widen('\n'));
  stream_.flush();
}

}  // namespace quendalith::logging
