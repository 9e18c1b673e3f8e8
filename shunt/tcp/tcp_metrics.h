// The TCP connection layer's metrics. Eleven descriptors are registered at
// load time: eight owned by TcpShard (the shard and the server count into
// them) and three owned by BufferedSocket. Each counter is an unsigned
// gauge under its name plus a rate under its name with "_rate"; one
// increment feeds both. "tcp_active_connections" and "tcp_open_streams" are
// plain gauges.
//
// Every update is an atomic addition: any thread may count.
#ifndef QUENDALITH_SHUNT_TCP_TCP_METRICS_H_
#define QUENDALITH_SHUNT_TCP_TCP_METRICS_H_

#include <cstdint>

#include "foundations/internal_metrics.h"

namespace quendalith::shunt::connection {

class TcpShard;
class BufferedSocket;

enum class TcpCounter : std::uint8_t {
  kEgressMessages,
  kEstablishmentInitiations,
  kEstablishmentFailures,
  kEstablishmentSuccesses,
  kIngressMessages,
  kDisconnections,
  kStreamRejections,
};

// Adds n to the counter's gauge and rate.
void CountTcpEvent(InternalMetrics& metrics, TcpCounter counter, std::uint64_t n = 1);
// Adds `delta` (may be negative) to "tcp_active_connections".
void AddActiveConnections(InternalMetrics& metrics, std::int64_t delta);

// Enable the owner group's metrics in an instance.
void EnableTcpShardMetrics(InternalMetrics& metrics);
void EnableBufferedSocketMetrics(InternalMetrics& metrics);

namespace detail {

void IncrementIngressBytes(InternalMetrics& metrics, std::uint64_t n);
void IncrementEgressBytes(InternalMetrics& metrics, std::uint64_t n);
void IncrementOpenStreams(InternalMetrics& metrics);
void DecrementOpenStreams(InternalMetrics& metrics);

}  // namespace detail
}  // namespace quendalith::shunt::connection

#endif  // QUENDALITH_SHUNT_TCP_TCP_METRICS_H_
