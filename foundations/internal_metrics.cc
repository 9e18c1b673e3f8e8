/*
 * Turns the frozen registry into live instances, sends updates to them by id, and reads the
 * enabled ones out as samples. The constructor fixes the layout: a metric's registry slot, its
 * place in the deque and its place in the two pointer tables are one and the same index. Updates
 * that come through here look that index up with At and let Apply check the kind. GetMetricSamples
 * consumes rate counts and histogram contents as it reads them, so two samplers of one object
 * would split the events between them.
 */
#include "foundations/internal_metrics.h"

#include <utility>

namespace quendalith {
namespace detail {

// The descriptor's alternative index picks the same index in Value, so the two variants must list
// their kinds in the same order. An alternative added after the fifth would land in the default
// branch, where std::get<4> throws std::bad_variant_access.
MetricImpl::MetricImpl(const MetricDescriptor* d)
    : descriptor(d),
      value([d]() -> Value {
        // Built in place: the live values are neither copyable nor movable,
        // and guaranteed elision constructs each straight into the variant.
        switch (d->index()) {
          case 0:
            return Value(std::in_place_index<0>);
          case 1:
            return Value(std::in_place_index<1>);
          case 2:
            return Value(std::in_place_index<2>);
          case 3:
            return Value(std::in_place_index<3>, &std::get<3>(*d));
          default:
            return Value(std::in_place_index<4>, &std::get<4>(*d));
        }
      }()) {
  // Only a suffixed metric needs a string of its own: "sends" with "_rate" becomes "sends_rate".
  // For the rest full_name stays empty.
  const char* suffix = ViewOf(*d).suffix;
  if (suffix != nullptr) {
    full_name.emplace(ViewOf(*d).name);
    full_name->append(suffix);
  }
}

}  // namespace detail

InternalMetrics::InternalMetrics() : InternalMetrics(detail::GetMetricRegistry()) {}

InternalMetrics::InternalMetrics(detail::MetricRegistry& registry) {
  registry.Freeze();
  // Frozen: the table no longer changes, so it is read without the lock.
  for (std::size_t i = 0; i < registry.count(); ++i) instances_.emplace_back(&registry.slot(i));
  rates_.reserve(instances_.size());
  unsigned_gauges_.reserve(instances_.size());
  for (auto& instance : instances_) {
    // The null for another kind is pushed too: skipping it would shift the later entries off their
    // ids.
    rates_.push_back(std::get_if<detail::RateMetricImpl>(&instance.value));
    unsigned_gauges_.push_back(std::get_if<detail::GaugeMetricImpl<unsigned long>>(&instance.value));
  }
}

void InternalMetrics::Enable(const void* tag) {
  for (auto& instance : instances_) {
    if (detail::ViewOf(*instance.descriptor).tag == tag) {
      instance.enabled.store(true, std::memory_order_relaxed);
    }
  }
}

detail::MetricImpl* InternalMetrics::At(std::uint64_t id) {
  return id < instances_.size() ? &instances_[id] : nullptr;
}

namespace {

template <typename Impl, typename Fn>
void Apply(detail::MetricImpl* instance, Fn&& fn) {
  if (instance == nullptr) return;
  if (auto* impl = std::get_if<Impl>(&instance->value)) fn(*impl);
}

}  // namespace

void InternalMetrics::SetGauge(std::uint64_t id, double value) {
  Apply<detail::GaugeMetricImpl<double>>(At(id), [value](auto& m) { m.Set(value); });
}
void InternalMetrics::AddGauge(std::uint64_t id, double delta) {
  Apply<detail::GaugeMetricImpl<double>>(At(id), [delta](auto& m) { m.Add(delta); });
}
void InternalMetrics::Record(std::uint64_t id, double value, std::uint32_t weight) {
  Apply<detail::HistogramMetricImpl<double>>(At(id),
                                             [&](auto& m) { m.Record(value, weight); });
}
void InternalMetrics::Record(std::uint64_t id, unsigned long value, std::uint32_t weight) {
  Apply<detail::HistogramMetricImpl<unsigned long>>(At(id),
                                                    [&](auto& m) { m.Record(value, weight); });
}

InternalMetrics::MetricSamples InternalMetrics::GetMetricSamples(std::uint64_t interval_ms) {
  MetricSamples samples;
  for (auto& instance : instances_) {
    if (!instance.enabled.load(std::memory_order_relaxed)) continue;
    const char* key = instance.key();
    std::visit(
        [&](auto& impl) {
          using Impl = std::decay_t<decltype(impl)>;
          if constexpr (std::is_same_v<Impl, detail::GaugeMetricImpl<double>> ||
                        std::is_same_v<Impl, detail::GaugeMetricImpl<unsigned long>>) {
            samples.gauges.push_back({key, static_cast<double>(impl.Get())});
          } else if constexpr (std::is_same_v<Impl, detail::RateMetricImpl>) {
            double rate = 0;
            // Take runs only for a non-zero interval, which avoids dividing by zero and leaves the
            // count for the next sample. 3 events in 1500 ms give 3 * 1000 / 1500 = 2 per second.
            if (interval_ms != 0) {
              rate = static_cast<double>(impl.Take()) * 1000.0 / static_cast<double>(interval_ms);
            }
            samples.gauges.push_back({key, rate});
          } else {
            auto taken = impl.TakeSample();
            HistogramMetricSample h{key, taken.sum, {}};
            h.buckets.reserve(taken.buckets.size());
            for (const auto& b : taken.buckets) {
              h.buckets.push_back({static_cast<double>(b.upper_bound), b.count});
            }
            samples.histograms.push_back(std::move(h));
          }
        },
        instance.value);
  }
  return samples;
}

void InternalMetrics::MetricSamples::Merge(const MetricSamples& other) {
  qsl::unordered_set<std::string_view> gauge_keys;
  qsl::unordered_set<std::string_view> histogram_keys;
  // Keys compare by their text, not by pointer. The sets are filled before anything is appended
  // and view the characters rather than the vector elements, so growth of the vectors leaves them
  // valid.
  for (const auto& g : gauges) gauge_keys.insert(g.key);
  for (const auto& h : histograms) histogram_keys.insert(h.key);
  for (const auto& g : other.gauges) {
    if (!gauge_keys.contains(g.key)) gauges.push_back(g);
  }
  for (const auto& h : other.histograms) {
    if (!histogram_keys.contains(h.key)) histograms.push_back(h);
  }
}

}  // namespace quendalith
