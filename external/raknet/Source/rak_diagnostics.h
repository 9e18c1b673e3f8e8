// Where the library's few diagnostic lines go (a failed bind, a failed
// datagram send, the seed of its random generator): to the logging library,
// category Net, level warn (the seed: debug). No logger is installed by
// default, and then the lines are dropped; nothing is printed to stdout.
#ifndef QUENDALITH_RAKNET_RAK_DIAGNOSTICS_H_
#define QUENDALITH_RAKNET_RAK_DIAGNOSTICS_H_

#include <memory>

#include "foundations/log_level.h"
#include "foundations/logger.h"

namespace RakNet {

// Installs (or, with null, removes) the process-wide diagnostic logger. Safe
// from any thread; a line being written keeps the old logger alive.
void SetDiagnosticLogger(std::shared_ptr<quendalith::logging::Logger> logger);

// printf-style; formats only when some sink wants the line.
void LogDiagnostic(quendalith::logging::Level level, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

}  // namespace RakNet

#endif  // QUENDALITH_RAKNET_RAK_DIAGNOSTICS_H_
