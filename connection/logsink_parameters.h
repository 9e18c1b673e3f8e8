// Loggers and log sinks built from the user's sink descriptions.
//
// Sinks run on whichever thread logs (or on the one already writing the
// logger's records); the logger runs them on one thread at a time, so a
// user callback is never entered twice at once for one logger.
#pragma once

#include <cstddef>
#include <memory>

#include "foundations/logger.h"
#include "foundations/logsink_config.h"
#include "foundations/result.h"
#include "quendalith/c_worker.h"

namespace quendalith {

// One sink configuration. Unknown kinds and a callback sink without a
// callback give a sink that accepts nothing. Fails only for a rotating-file
// sink whose files cannot be created (the directory is missing or not
// writable), or when memory runs out.
[[nodiscard]] Result<logging::LogsinkConfig> CreateLogsinkFromParameters(
    const worker::c::Worker_LogsinkParameters& parameters);

// A started logger with one sink per entry, in array order. A null array
// with a non-zero count is refused.
[[nodiscard]] Result<std::shared_ptr<logging::Logger>> CreateLoggerFromParameters(
    const worker::c::Worker_LogsinkParameters* parameters, std::size_t count);

// Adds a rotating-file sink for Info and above of every category to a
// running logger; does nothing for an empty one. The settings are used as
// given (callers pass sanitised values). Each call adds one more sink.
[[nodiscard]] Result<> AddLegacyProtocolLoggingLogsink(
    const std::shared_ptr<logging::Logger>& logger, const qsl::string& prefix,
    const worker::c::Worker_ProtocolLoggingParameters& parameters);

}  // namespace quendalith
