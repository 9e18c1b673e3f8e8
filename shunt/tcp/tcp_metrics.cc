#include "shunt/tcp/tcp_metrics.h"

#include "foundations/metric_registry.h"

namespace quendalith::shunt::connection {
namespace {

using quendalith::detail::MetricRegistrar;
using quendalith::detail::TagOf;

struct RateAndGaugeIds {
  std::uint64_t gauge = 0;
  std::uint64_t rate = 0;
};

// Indexed by TcpCounter.
RateAndGaugeIds counter_ids[7];
RateAndGaugeIds ingress_bytes_ids;
RateAndGaugeIds egress_bytes_ids;
std::uint64_t active_connections_id = 0;
std::uint64_t open_streams_id = 0;

bool RegisterRateAndGauge(RateAndGaugeIds& ids, const char* name, const void* tag) {
  MetricRegistrar::GaugeUnsigned(&ids.gauge, name, tag);
  MetricRegistrar::Rate(&ids.rate, name, tag, "_rate");
  return true;
}

bool RegisterAll() {
  const void* shard = TagOf<TcpShard>();
  const void* socket = TagOf<BufferedSocket>();
  auto at = [](TcpCounter c) -> RateAndGaugeIds& { return counter_ids[static_cast<int>(c)]; };
  RegisterRateAndGauge(at(TcpCounter::kEgressMessages), "tcp_egress_messages", shard);
  RegisterRateAndGauge(at(TcpCounter::kEstablishmentInitiations), "tcp_establishment_initiations",
                       shard);
  MetricRegistrar::GaugeUnsigned(&active_connections_id, "tcp_active_connections", shard);
  RegisterRateAndGauge(at(TcpCounter::kEstablishmentFailures), "tcp_establishment_failures",
                       shard);
  RegisterRateAndGauge(at(TcpCounter::kEstablishmentSuccesses), "tcp_establishment_successes",
                       shard);
  RegisterRateAndGauge(at(TcpCounter::kIngressMessages), "tcp_ingress_messages", shard);
  RegisterRateAndGauge(at(TcpCounter::kDisconnections), "tcp_disconnections", shard);
  RegisterRateAndGauge(at(TcpCounter::kStreamRejections), "tcp_stream_rejections", shard);
  RegisterRateAndGauge(ingress_bytes_ids, "tcp_ingress_bytes", socket);
  RegisterRateAndGauge(egress_bytes_ids, "tcp_egress_bytes", socket);
  MetricRegistrar::GaugeUnsigned(&open_streams_id, "tcp_open_streams", socket);
  return true;
}

[[maybe_unused]] const bool registered = RegisterAll();

void Add(InternalMetrics& metrics, const RateAndGaugeIds& ids, std::uint64_t n) {
  metrics.AddGauge(ids.gauge, static_cast<unsigned long>(n));
  metrics.AddRate(ids.rate, n);
}

}  // namespace

void CountTcpEvent(InternalMetrics& metrics, TcpCounter counter, std::uint64_t n) {
  Add(metrics, counter_ids[static_cast<int>(counter)], n);
}

void AddActiveConnections(InternalMetrics& metrics, std::int64_t delta) {
  // Unsigned wrap-around adds a negative delta.
  metrics.AddGauge(active_connections_id, static_cast<unsigned long>(delta));
}

void EnableTcpShardMetrics(InternalMetrics& metrics) { metrics.EnableFor<TcpShard>(); }
void EnableBufferedSocketMetrics(InternalMetrics& metrics) {
  metrics.EnableFor<BufferedSocket>();
}

namespace detail {

void IncrementIngressBytes(InternalMetrics& metrics, std::uint64_t n) {
  Add(metrics, ingress_bytes_ids, n);
}
void IncrementEgressBytes(InternalMetrics& metrics, std::uint64_t n) {
  Add(metrics, egress_bytes_ids, n);
}
void IncrementOpenStreams(InternalMetrics& metrics) {
  metrics.AddGauge(open_streams_id, 1UL);
}
void DecrementOpenStreams(InternalMetrics& metrics) {
  metrics.AddGauge(open_streams_id, static_cast<unsigned long>(-1L));
}

}  // namespace detail
}  // namespace quendalith::shunt::connection
