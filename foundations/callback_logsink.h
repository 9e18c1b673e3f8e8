// A sink that hands every record to a function (the user's log callback,
// behind the exported API). The callback runs with no lock of the logger
// held (callers log after they let their own locks go), on one thread at a
// time for its logger, mostly the one that logged the record; what it logs
// through that logger (by calling back into the library) is written after
// the record in progress (see Logger for the bound on such records).
#ifndef QUENDALITH_FOUNDATIONS_CALLBACK_LOGSINK_H_
#define QUENDALITH_FOUNDATIONS_CALLBACK_LOGSINK_H_

#include "foundations/function.h"
#include "foundations/logsink.h"

namespace quendalith::logging {

class CallbackLogsink : public Logsink {
 public:
  using Callback = qsl::function<void(const LogData&)>;

  // `callback` must not be empty.
  explicit CallbackLogsink(const Callback& callback) : callback_(callback) {}

  void Write(const LogData& record) override { callback_(record); }

 private:
  Callback callback_;
};

}  // namespace quendalith::logging

#endif  // QUENDALITH_FOUNDATIONS_CALLBACK_LOGSINK_H_
