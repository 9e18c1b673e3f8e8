// Shared by the connection manager's source files only.
#ifndef QUENDALITH_SHUNT_RUNTIME_CONNECTION_MANAGER_DETAIL_H_
#define QUENDALITH_SHUNT_RUNTIME_CONNECTION_MANAGER_DETAIL_H_

#include "foundations/metric_declaration.h"
#include "shunt/runtime/connection_manager.h"

namespace quendalith::shunt::connection::detail {

extern const RateAndGaugeMetric<ConnectionManager> kNegotiationInitiations;
extern const RateAndGaugeMetric<ConnectionManager> kNegotiationFailures;
extern const RateAndGaugeMetric<ConnectionManager> kNegotiationSuccesses;

// The one-byte acknowledgement of a graceful shutdown, built once.
const qsl::small_devector<std::uint8_t>& GracefulShutdownAckMessage();

// `text` followed by ": CODE: message" when an error is given.
qsl::string WithError(qsl::string text, const ErrorT<ErrorCode>* error);

}  // namespace quendalith::shunt::connection::detail

#endif  // QUENDALITH_SHUNT_RUNTIME_CONNECTION_MANAGER_DETAIL_H_
