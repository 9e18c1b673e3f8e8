// Typed declarations of registered metrics. A source file that measures
// something declares its metrics once, at namespace scope, and the static
// initialiser registers them for their owner type:
//
//   const RateAndGaugeMetric<ConnectionImpl> kEgressPayloads{"protocol_egress_payloads"};
//   kEgressPayloads.Add(metrics);         // one atomic add per registered entry
//
// The declaration holds the id the registry assigns at its freeze, so an
// update indexes the owner's InternalMetrics directly: no look-up by name,
// no allocation. Declarations must have static storage duration (the
// registry keeps the address of their id) and must not be copied.
#ifndef QUENDALITH_FOUNDATIONS_METRIC_DECLARATION_H_
#define QUENDALITH_FOUNDATIONS_METRIC_DECLARATION_H_

#include <cstdint>

#include "foundations/internal_metrics.h"
#include "foundations/metric_registry.h"

namespace quendalith {

// Events per second, sampled as a rate under `name`.
template <typename Owner>
class RateMetric {
 public:
  explicit RateMetric(const char* name, const char* suffix = "") {
    detail::MetricRegistrar::Rate(&id_, name, detail::TagOf<Owner>(), suffix);
  }
  RateMetric(const RateMetric&) = delete;
  RateMetric& operator=(const RateMetric&) = delete;

  void Add(InternalMetrics& metrics, std::uint64_t n = 1) const { metrics.AddRate(id_, n); }
  std::uint64_t id() const { return id_; }

 private:
  std::uint64_t id_ = 0;
};

// An unsigned 64-bit gauge.
template <typename Owner>
class GaugeMetric {
 public:
  explicit GaugeMetric(const char* name) {
    detail::MetricRegistrar::GaugeUnsigned(&id_, name, detail::TagOf<Owner>());
  }
  GaugeMetric(const GaugeMetric&) = delete;
  GaugeMetric& operator=(const GaugeMetric&) = delete;

  void Set(InternalMetrics& metrics, std::uint64_t value) const {
    metrics.SetGauge(id_, static_cast<unsigned long>(value));
  }
  void Add(InternalMetrics& metrics, std::uint64_t delta) const {
    metrics.AddGauge(id_, static_cast<unsigned long>(delta));
  }
  // Modular: the gauge is a sum that parts leave again.
  void Subtract(InternalMetrics& metrics, std::uint64_t delta) const {
    metrics.AddGauge(id_, static_cast<unsigned long>(0 - delta));
  }
  std::uint64_t id() const { return id_; }

 private:
  std::uint64_t id_ = 0;
};

// A running total under `name` and its rate under `name` + "_rate"; each
// increment adds to both.
template <typename Owner>
class RateAndGaugeMetric {
 public:
  explicit RateAndGaugeMetric(const char* name) : gauge_(name), rate_(name, "_rate") {}

  void Add(InternalMetrics& metrics, std::uint64_t n = 1) const {
    gauge_.Add(metrics, n);
    rate_.Add(metrics, n);
  }
  std::uint64_t gauge_id() const { return gauge_.id(); }
  std::uint64_t rate_id() const { return rate_.id(); }

 private:
  GaugeMetric<Owner> gauge_;
  RateMetric<Owner> rate_;
};

}  // namespace quendalith

#endif  // QUENDALITH_FOUNDATIONS_METRIC_DECLARATION_H_
