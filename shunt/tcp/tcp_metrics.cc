/*
 * Defines the metric descriptors as constants and routes updates to them, while the values live in
 * the InternalMetrics instance that the caller passes in. A descriptor's template argument names
 * its owner, and the two enable functions switch on one owner's group at a time. Shard counters
 * are picked through the TcpCounter enum; byte counts and stream gauges have their own functions.
 */
#include "shunt/tcp/tcp_metrics.h"

#include "foundations/metric_declaration.h"

namespace quendalith::shunt::connection {
namespace {

// Registered at load time in this order.
const RateAndGaugeMetric<TcpShard> kEgressMessages{"tcp_egress_messages"};
const RateAndGaugeMetric<TcpShard> kEstablishmentInitiations{"tcp_establishment_initiations"};
const GaugeMetric<TcpShard> kActiveConnections{"tcp_active_connections"};
const RateAndGaugeMetric<TcpShard> kEstablishmentFailures{"tcp_establishment_failures"};
const RateAndGaugeMetric<TcpShard> kEstablishmentSuccesses{"tcp_establishment_successes"};
const RateAndGaugeMetric<TcpShard> kIngressMessages{"tcp_ingress_messages"};
const RateAndGaugeMetric<TcpShard> kDisconnections{"tcp_disconnections"};
const RateAndGaugeMetric<TcpShard> kStreamRejections{"tcp_stream_rejections"};
// The owner type, not the name prefix, decides the group: these three come on with
// EnableBufferedSocketMetrics.
const RateAndGaugeMetric<BufferedSocket> kIngressBytes{"tcp_ingress_bytes"};
const RateAndGaugeMetric<BufferedSocket> kEgressBytes{"tcp_egress_bytes"};
const GaugeMetric<BufferedSocket> kOpenStreams{"tcp_open_streams"};

// A new enumerator needs its own case here as well as a descriptor above.
const RateAndGaugeMetric<TcpShard>& CounterFor(TcpCounter counter) {
  switch (counter) {
    case TcpCounter::kEgressMessages: return kEgressMessages;
    case TcpCounter::kEstablishmentInitiations: return kEstablishmentInitiations;
    case TcpCounter::kEstablishmentFailures: return kEstablishmentFailures;
    case TcpCounter::kEstablishmentSuccesses: return kEstablishmentSuccesses;
    case TcpCounter::kIngressMessages: return kIngressMessages;
    case TcpCounter::kDisconnections: return kDisconnections;
    case TcpCounter::kStreamRejections: return kStreamRejections;
  }
  // The seven enumerators return above, so only a value cast from outside the enum gets here.
  return kDisconnections;
}

}  // namespace

void CountTcpEvent(InternalMetrics& metrics, TcpCounter counter, std::uint64_t n) {
  CounterFor(counter).Add(metrics, n);
}

void AddActiveConnections(InternalMetrics& metrics, std::int64_t delta) {
  if (delta >= 0) {
    kActiveConnections.Add(metrics, static_cast<std::uint64_t>(delta));
  } else {
    // Subtract takes an unsigned amount, so the sign is removed first: a delta of -1 subtracts 1.
    kActiveConnections.Subtract(metrics, static_cast<std::uint64_t>(-delta));
  }
}

void EnableTcpShardMetrics(InternalMetrics& metrics) { metrics.EnableFor<TcpShard>(); }
void EnableBufferedSocketMetrics(InternalMetrics& metrics) {
  metrics.EnableFor<BufferedSocket>();
}

namespace detail {

void IncrementIngressBytes(InternalMetrics& metrics, std::uint64_t n) {
  kIngressBytes.Add(metrics, n);
}
void IncrementEgressBytes(InternalMetrics& metrics, std::uint64_t n) {
  kEgressBytes.Add(metrics, n);
}
// Increments and decrements must be paired by the caller, as the gauge holds the difference
// between them.
void IncrementOpenStreams(InternalMetrics& metrics) { kOpenStreams.Add(metrics, 1); }
void DecrementOpenStreams(InternalMetrics& metrics) { kOpenStreams.Subtract(metrics, 1); }

}  // namespace detail
}  // namespace quendalith::shunt::connection
