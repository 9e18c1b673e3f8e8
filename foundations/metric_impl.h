// The live values behind registered metrics: one MetricImpl per registry
// descriptor inside each InternalMetrics.
//
// Thread rules: gauges and rates are lock-free atomics that any thread may
// update while the owner samples. A histogram takes its own mutex for one
// record or for the swap that takes a sample.
#ifndef QUENDALITH_FOUNDATIONS_METRIC_IMPL_H_
#define QUENDALITH_FOUNDATIONS_METRIC_IMPL_H_

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <variant>

#include "foundations/lone_atomic.h"
#include "foundations/metric_registry.h"
#include "foundations/qsl_containers.h"

namespace quendalith::detail {

template <typename T>
class GaugeMetricImpl {
 public:
  void Set(T value) { value_.value.store(value, std::memory_order_relaxed); }
  void Add(T delta) { value_.value.fetch_add(delta, std::memory_order_relaxed); }
  T Get() const { return value_.value.load(std::memory_order_relaxed); }

 private:
  LoneAtomic<T> value_;
};

// Events counted since the last sample.
class RateMetricImpl {
 public:
  void Add(std::uint64_t n) { count_.value.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t Get() const { return count_.value.load(std::memory_order_relaxed); }
  // Takes the count for an interval; events added meanwhile are kept.
  std::uint64_t Take() {
    const std::uint64_t c = count_.value.load(std::memory_order_relaxed);
    count_.value.fetch_sub(c, std::memory_order_relaxed);
    return c;
  }

 private:
  LoneAtomic<std::uint64_t> count_;
};

template <typename T>
class HistogramMetricImpl {
 public:
  struct Bucket {
    T upper_bound;
    std::uint32_t count;
  };
  // The buckets of the bounds in order, then a catch-all bucket bounded by
  // the largest finite value of T.
  struct SampleBuilder {
    explicit SampleBuilder(const HistogramMetricDescriptor<T>& descriptor) {
      buckets.reserve(descriptor.bound_count + 1);
      for (std::size_t i = 0; i < descriptor.bound_count; ++i) {
        buckets.push_back({descriptor.bounds[i], 0});
      }
      buckets.push_back({std::numeric_limits<T>::max(), 0});
    }
    double sum = 0;
    qsl::vector<Bucket> buckets;
  };

  explicit HistogramMetricImpl(const HistogramMetricDescriptor<T>* descriptor)
      : descriptor_(descriptor), builder_(*descriptor) {}

  // Counts `value` `weight` times in the first bucket whose bound is at
  // least the value.
  void Record(T value, std::uint32_t weight = 1) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::lower_bound(builder_.buckets.begin(), builder_.buckets.end() - 1, value,
                               [](const Bucket& b, T v) { return b.upper_bound < v; });
    it->count += weight;
    builder_.sum += static_cast<double>(value) * weight;
  }

  // What was recorded since the previous call; starts a fresh interval.
  SampleBuilder TakeSample() {
    SampleBuilder fresh(*descriptor_);
    std::lock_guard<std::mutex> lock(mutex_);
    std::swap(fresh, builder_);
    return fresh;
  }

 private:
  const HistogramMetricDescriptor<T>* descriptor_;
  std::mutex mutex_;
  SampleBuilder builder_;
};

// One live metric: the descriptor it was built from and its value.
struct MetricImpl {
  using Value = std::variant<GaugeMetricImpl<double>, GaugeMetricImpl<unsigned long>,
                             RateMetricImpl, HistogramMetricImpl<double>,
                             HistogramMetricImpl<unsigned long>>;

  explicit MetricImpl(const MetricDescriptor* d);
  MetricImpl(const MetricImpl&) = delete;
  MetricImpl& operator=(const MetricImpl&) = delete;

  // The sample key: the full name, valid while this instance lives.
  const char* key() const { return full_name ? full_name->c_str() : ViewOf(*descriptor).name; }
  MetricKind kind() const { return static_cast<MetricKind>(value.index()); }

  std::optional<qsl::string> full_name;
  const MetricDescriptor* descriptor;
  std::atomic<bool> enabled{false};
  Value value;
};

}  // namespace quendalith::detail

#endif  // QUENDALITH_FOUNDATIONS_METRIC_IMPL_H_
