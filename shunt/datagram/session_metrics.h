// The UDP session metrics, owned by the session manager: counters (an
// unsigned gauge under the name plus a rate under the name and "_rate",
// one increment feeding both) and two plain gauges of live sessions.
// Any thread may count.
#ifndef QUENDALITH_SHUNT_DATAGRAM_SESSION_METRICS_H_
#define QUENDALITH_SHUNT_DATAGRAM_SESSION_METRICS_H_

#include <cstdint>

#include "foundations/internal_metrics.h"

namespace quendalith::shunt::datagram {

enum class UdpCounter : std::uint8_t {
  kIngressDatagrams,
  kIngressBytes,
  kEgressDatagrams,
  kEgressBytes,
  kEstablishmentRequests,
  kEstablishmentRejections,
  kVerificationsRequested,
  kEstablishmentInitiations,
  kEstablishmentSuccesses,
  kEstablishmentFailures,
  kTruncationResetsRequested,
  kTruncationResets,
};

enum class UdpGauge : std::uint8_t {
  kActiveUnestablished,
  kActiveEstablished,
};

void CountUdp(InternalMetrics& metrics, UdpCounter counter, std::uint64_t n = 1);
void AddUdpGauge(InternalMetrics& metrics, UdpGauge gauge, std::int64_t delta);
void EnableSessionManagerMetrics(InternalMetrics& metrics);

}  // namespace quendalith::shunt::datagram

#endif  // QUENDALITH_SHUNT_DATAGRAM_SESSION_METRICS_H_
