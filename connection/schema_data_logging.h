// Logging of the schema payloads a connection sends and receives: when the
// logger wants the "(Net)" traffic lines at Info, the component data,
// updates and command payloads inside an envelope are parsed and written as
// "<label>: <rendering>". Payloads that do not parse write nothing; other
// envelopes write nothing.
#ifndef QUENDALITH_CONNECTION_SCHEMA_DATA_LOGGING_H_
#define QUENDALITH_CONNECTION_SCHEMA_DATA_LOGGING_H_

#include "foundations/logger.h"
#include "protocol/gen/from_worker.pbio.h"
#include "protocol/gen/to_worker.pbio.h"

namespace quendalith {

// Sent side ("-->"): component updates and entity command requests and
// responses (added components are not logged).
void LogOutboundSchemaData(const logging::Logger& logger,
                           const pbio_temporary::quendalith::protocol::FromWorker& envelope);
// Received side ("<--"): added components, delegations, updates, entity
// command requests and responses.
void LogInboundSchemaData(const logging::Logger& logger,
                          const pbio_temporary::quendalith::protocol::ToWorker& envelope);
// Whether LogInboundSchemaData writes anything with this logger (else a
// received message need not be parsed for it).
bool InboundSchemaDataWanted(const logging::Logger& logger);

}  // namespace quendalith

#endif  // QUENDALITH_CONNECTION_SCHEMA_DATA_LOGGING_H_
