/*
 * Registers the packetizer's metrics and forwards updates to InternalMetrics. The registrars and
 * EnablePacketizerMetrics share the PacketizerMetrics tag, and each update passes on the id whose
 * address its registrar received.
 */
#include "shunt/protocols/packetizer.h"

#include "foundations/internal_metrics.h"
#include "foundations/metric_registry.h"

namespace quendalith::shunt::protocol::detail {
namespace {

using quendalith::detail::MetricRegistrar;
using quendalith::detail::TagOf;

std::uint64_t saved_id = 0;
std::uint64_t saved_rate_id = 0;
std::uint64_t ratio_id = 0;
[[maybe_unused]] const MetricRegistrar kSaved = MetricRegistrar::GaugeUnsigned(
    &saved_id, "packetizer_compression_bytes_saved", TagOf<PacketizerMetrics>());
// Shares its name with the gauge above; the "_rate" suffix tells the two apart, and
// IncrementBytesSaved updates both.
[[maybe_unused]] const MetricRegistrar kSavedRate = MetricRegistrar::Rate(
    &saved_rate_id, "packetizer_compression_bytes_saved", TagOf<PacketizerMetrics>(), "_rate");
[[maybe_unused]] const MetricRegistrar kRatio = MetricRegistrar::GaugeDouble(
    &ratio_id, "packetizer_compression_ratio_estimate", TagOf<PacketizerMetrics>());

}  // namespace

void EnablePacketizerMetrics(InternalMetrics& metrics) { metrics.EnableFor<PacketizerMetrics>(); }

void IncrementBytesSaved(InternalMetrics& metrics, std::uint64_t count) {
  metrics.AddGauge(saved_id, static_cast<unsigned long>(count));
  metrics.AddRate(saved_rate_id, count);
}

void SetCompressionRatio(InternalMetrics& metrics, double ratio) { metrics.SetGauge(ratio_id, ratio); }

}  // namespace quendalith::shunt::protocol::detail
