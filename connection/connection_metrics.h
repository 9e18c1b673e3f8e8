// The connection's own metrics: one receive rate per op kind delivered to
// the user, one send rate per kind of send call (plus the short-circuit
// rates of commands) and three queue gauges. They are registered once per
// process at load time, enabled in each connection's InternalMetrics, and
// reported with every other metric of the connection (metrics op and
// worker metrics message).
#ifndef QUENDALITH_CONNECTION_CONNECTION_METRICS_H_
#define QUENDALITH_CONNECTION_CONNECTION_METRICS_H_

#include <cstdint>

#include "foundations/metric_declaration.h"
#include "quendalith/c_worker.h"

namespace worker::c {
struct Worker_Connection;
}

namespace quendalith::connection_metrics {

using Owner = worker::c::Worker_Connection;

extern const RateMetric<Owner> kFlagUpdateOpReceivesRate;
extern const RateMetric<Owner> kCriticalSectionOpReceivesRate;
extern const RateMetric<Owner> kAddEntityOpReceivesRate;
extern const RateMetric<Owner> kRemoveEntityOpReceivesRate;
extern const RateMetric<Owner> kReserveEntityIdsResponseOpReceivesRate;
extern const RateMetric<Owner> kCreateEntityResponseOpReceivesRate;
extern const RateMetric<Owner> kDeleteEntityResponseOpReceivesRate;
extern const RateMetric<Owner> kEntityQueryResponseOpReceivesRate;
extern const RateMetric<Owner> kAddComponentOpReceivesRate;
extern const RateMetric<Owner> kRemoveComponentOpReceivesRate;
extern const RateMetric<Owner> kAuthorityChangeOpReceivesRate;
extern const RateMetric<Owner> kComponentUpdateOpReceivesRate;
extern const RateMetric<Owner> kCommandRequestOpReceivesRate;
extern const RateMetric<Owner> kCommandResponseOpReceivesRate;

extern const GaugeMetric<Owner> kSendQueueSize;
extern const GaugeMetric<Owner> kReceiveQueueSize;
extern const GaugeMetric<Owner> kOpListSize;

extern const RateMetric<Owner> kLogMessageSendsRate;
extern const RateMetric<Owner> kReserveEntityIdsRequestSendsRate;
extern const RateMetric<Owner> kCreateEntityRequestSendsRate;
extern const RateMetric<Owner> kDeleteEntityRequestSendsRate;
extern const RateMetric<Owner> kEntityQueryRequestSendsRate;
extern const RateMetric<Owner> kComponentUpdateSendsRate;
extern const RateMetric<Owner> kAddComponentSendsRate;
extern const RateMetric<Owner> kRemoveComponentSendsRate;
extern const RateMetric<Owner> kCommandRequestSendsRate;
extern const RateMetric<Owner> kCommandRequestsShortCircuitedRate;
extern const RateMetric<Owner> kCommandResponseSendsRate;
extern const RateMetric<Owner> kCommandResponsesShortCircuitedRate;
extern const RateMetric<Owner> kCommandFailureSendsRate;
extern const RateMetric<Owner> kCommandFailuresShortCircuitedRate;
extern const RateMetric<Owner> kComponentInterestSendsRate;
extern const RateMetric<Owner> kAuthorityLossImminentAcknowledgementSendsRate;

// The receive rate of an op kind; null for kinds not counted (disconnect,
// log message, metrics) and unknown kinds.
const RateMetric<Owner>* ReceiveRateOf(std::uint8_t op_type);

}  // namespace quendalith::connection_metrics

#endif  // QUENDALITH_CONNECTION_CONNECTION_METRICS_H_
