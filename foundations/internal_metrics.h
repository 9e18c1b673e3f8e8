// InternalMetrics: one owner's live instances of every registered metric
// (a connection, a connection manager, a transport session...), in registry
// order, so that the id a descriptor received at the freeze indexes its
// instance directly. Building the first one freezes the registry.
//
// Updates by id never allocate and check the instance's kind: an id of the
// wrong kind (or out of range) updates nothing. Only instances enabled by
// an owner (Enable with its tag) are sampled; the others can still be
// updated.
//
// Thread rules: updates and Enable from any thread; GetMetricSamples from
// the owner's thread. The instance list never changes after construction.
#ifndef QUENDALITH_FOUNDATIONS_INTERNAL_METRICS_H_
#define QUENDALITH_FOUNDATIONS_INTERNAL_METRICS_H_

#include <cstdint>

#include "foundations/metric_impl.h"
#include "foundations/metric_registry.h"
#include "foundations/qsl_containers.h"

namespace quendalith {

class InternalMetrics {
 public:
  struct GaugeMetricSample {
    const char* key;
    double value;
  };
  struct HistogramBucketSample {
    double upper_bound;
    std::uint32_t count;
  };
  struct HistogramMetricSample {
    const char* key;
    double sum;
    qsl::vector<HistogramBucketSample> buckets;
  };
  struct MetricSamples {
    qsl::vector<GaugeMetricSample> gauges;  // gauges and rates
    qsl::vector<HistogramMetricSample> histograms;
    // Appends the samples of `other` whose keys this one lacks; on equal
    // keys this object's sample wins.
    void Merge(const MetricSamples& other);
  };

  // Over the process registry.
  InternalMetrics();
  // Over another registry (tests); it must outlive this object.
  explicit InternalMetrics(detail::MetricRegistry& registry);
  InternalMetrics(const InternalMetrics&) = delete;
  InternalMetrics& operator=(const InternalMetrics&) = delete;

  // Enables every instance whose descriptor carries `tag`.
  void Enable(const void* tag);
  template <typename Owner>
  void EnableFor() {
    Enable(detail::TagOf<Owner>());
  }

  // Rates and unsigned gauges are bumped per message: a table look-up and
  // the atomic add, inline.
  void AddRate(std::uint64_t id, std::uint64_t n = 1) {
    if (id < rates_.size() && rates_[id] != nullptr) rates_[id]->Add(n);
  }
  void SetGauge(std::uint64_t id, double value);
  void SetGauge(std::uint64_t id, unsigned long value) {
    if (auto* gauge = UnsignedGauge(id)) gauge->Set(value);
  }
  void AddGauge(std::uint64_t id, double delta);
  void AddGauge(std::uint64_t id, unsigned long delta) {
    if (auto* gauge = UnsignedGauge(id)) gauge->Add(delta);
  }
  void Record(std::uint64_t id, double value, std::uint32_t weight = 1);
  void Record(std::uint64_t id, unsigned long value, std::uint32_t weight = 1);
  // The live unsigned gauge of `id`, or null when `id` names another kind
  // (or none): for an owner that sets it per message and keeps the pointer,
  // valid while this object lives (instances never move).
  detail::GaugeMetricImpl<unsigned long>* UnsignedGauge(std::uint64_t id) {
    return id < unsigned_gauges_.size() ? unsigned_gauges_[id] : nullptr;
  }

  // Samples of the enabled instances over an interval of `interval_ms`:
  // gauges as they are, rates as events per second since the last sample
  // (0, with the count kept, when the interval is 0), histograms as what was
  // recorded since their last sample.
  MetricSamples GetMetricSamples(std::uint64_t interval_ms);

  std::size_t size() const { return instances_.size(); }
  const detail::MetricImpl& instance(std::size_t index) const { return instances_[index]; }

 private:
  detail::MetricImpl* At(std::uint64_t id);

  qsl::deque<detail::MetricImpl> instances_;  // deque: instances never move
  // By id, null where the id names another kind.
  qsl::vector<detail::RateMetricImpl*> rates_;
  qsl::vector<detail::GaugeMetricImpl<unsigned long>*> unsigned_gauges_;
};

}  // namespace quendalith

#endif  // QUENDALITH_FOUNDATIONS_INTERNAL_METRICS_H_
