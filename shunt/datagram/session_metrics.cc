/*
 * Keeps one constant metric object for each enumerator of the two enums, and the public functions
 * only pick the object and apply the amount. CountUdp goes through CounterFor, while AddUdpGauge
 * chooses between the two gauges itself. The InternalMetrics to change comes with each call, so
 * the same objects serve several instances side by side.
 */
#include "shunt/datagram/session_metrics.h"

#include "foundations/metric_declaration.h"
#include "shunt/datagram/session_manager.h"

namespace quendalith::shunt::datagram {
namespace {

using Counter = RateAndGaugeMetric<SessionManager>;

const Counter kIngressDatagrams{"udp_ingress_datagrams"};
const Counter kIngressBytes{"udp_ingress_bytes"};
const Counter kEgressDatagrams{"udp_egress_datagrams"};
const Counter kEgressBytes{"udp_egress_bytes"};
const Counter kEstablishmentRequests{"udp_session_establishment_requests"};
const Counter kEstablishmentRejections{"udp_session_establishment_rejections"};
const Counter kVerificationsRequested{"udp_session_establishment_verifications_requested"};
const Counter kEstablishmentInitiations{"udp_session_establishment_initiations"};
const Counter kEstablishmentSuccesses{"udp_session_establishment_successes"};
const Counter kEstablishmentFailures{"udp_session_establishment_failures"};
const Counter kTruncationResetsRequested{"udp_session_id_truncation_resets_requested"};
const Counter kTruncationResets{"udp_session_id_truncation_resets"};
const GaugeMetric<SessionManager> kActiveUnestablished{"udp_active_unestablished_sessions"};
const GaugeMetric<SessionManager> kActiveEstablished{"udp_active_established_sessions"};

// There is no default branch, so a compiler that checks enum switches can point out an enumerator
// added without a case here.
const Counter& CounterFor(UdpCounter counter) {
  switch (counter) {
    case UdpCounter::kIngressDatagrams: return kIngressDatagrams;
    case UdpCounter::kIngressBytes: return kIngressBytes;
    case UdpCounter::kEgressDatagrams: return kEgressDatagrams;
    case UdpCounter::kEgressBytes: return kEgressBytes;
    case UdpCounter::kEstablishmentRequests: return kEstablishmentRequests;
    case UdpCounter::kEstablishmentRejections: return kEstablishmentRejections;
    case UdpCounter::kVerificationsRequested: return kVerificationsRequested;
    case UdpCounter::kEstablishmentInitiations: return kEstablishmentInitiations;
    case UdpCounter::kEstablishmentSuccesses: return kEstablishmentSuccesses;
    case UdpCounter::kEstablishmentFailures: return kEstablishmentFailures;
    case UdpCounter::kTruncationResetsRequested: return kTruncationResetsRequested;
    case UdpCounter::kTruncationResets: return kTruncationResets;
  }
  // Reached only by a value that is none of the enumerators; the function still has to return a
  // valid reference.
  return kIngressDatagrams;
}

}  // namespace

void CountUdp(InternalMetrics& metrics, UdpCounter counter, std::uint64_t n) {
  CounterFor(counter).Add(metrics, n);
}

// The gauge takes unsigned amounts, so the sign of delta picks the call: -1 becomes Subtract of 1,
// and 0 becomes Add of 0.
void AddUdpGauge(InternalMetrics& metrics, UdpGauge gauge, std::int64_t delta) {
  const GaugeMetric<SessionManager>& metric =
      gauge == UdpGauge::kActiveEstablished ? kActiveEstablished : kActiveUnestablished;
  if (delta >= 0) {
    metric.Add(metrics, static_cast<std::uint64_t>(delta));
  } else {
    // Negated before the cast, as casting -1 directly would give 2^64 - 1. The delta must be above
    // the lowest int64 value, which has no positive counterpart.
    metric.Subtract(metrics, static_cast<std::uint64_t>(-delta));
  }
}

// SessionManager is the type every counter and gauge above is declared with, so this one call
// covers them all.
void EnableSessionManagerMetrics(InternalMetrics& metrics) { metrics.EnableFor<SessionManager>(); }

}  // namespace quendalith::shunt::datagram
