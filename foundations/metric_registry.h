// The process-wide table of metric descriptors. Every metric the library
// reports is declared once, at load time, by the static initialiser of the
// file that measures it (see MetricRegistrar). The table holds at most 256
// descriptors sorted by full name (name followed by suffix, strcmp order)
// and then by owner tag address; the same full name may appear once per
// owner. The first InternalMetrics built freezes it and writes each
// descriptor's slot position into the descriptor's id variable.
//
// Registration rules are programming errors of the declaring file and abort
// the process (std::abort, no message): registering after the freeze, a
// 257th descriptor, the same full name twice for one owner, and a full name
// longer than 128 characters.
//
// Nothing here allocates: registration runs before the host can install its
// allocator.
//
// Thread rules: every field is guarded by the registry's mutex. After the
// freeze the table is only read.
#ifndef QUENDALITH_FOUNDATIONS_METRIC_REGISTRY_H_
#define QUENDALITH_FOUNDATIONS_METRIC_REGISTRY_H_

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <variant>

namespace quendalith {

class InternalMetrics;

namespace detail {

// The address of Tag identifies a type without RTTI; metric owners use it
// as their tag.
template <typename T>
struct TypeIdNoRtti {
  static constexpr char Tag = 0;
};
template <typename Owner>
constexpr const void* TagOf() {
  return &TypeIdNoRtti<Owner>::Tag;
}

template <typename T>
class GaugeMetricImpl;
class RateMetricImpl;

template <typename Impl>
struct GaugeMetricDescriptor {
  std::uint64_t* id = nullptr;
  const char* name = nullptr;
  const char* suffix = nullptr;
  const void* tag = nullptr;
};

template <typename T>
struct HistogramMetricDescriptor {
  std::uint64_t* id = nullptr;
  const char* name = nullptr;
  const char* suffix = nullptr;
  const void* tag = nullptr;
  const T* bounds = nullptr;  // ascending upper bounds, not copied
  std::size_t bound_count = 0;
};

// Kind index = variant index.
using MetricDescriptor = std::variant<GaugeMetricDescriptor<GaugeMetricImpl<double>>,
                                      GaugeMetricDescriptor<GaugeMetricImpl<unsigned long>>,
                                      GaugeMetricDescriptor<RateMetricImpl>,
                                      HistogramMetricDescriptor<double>,
                                      HistogramMetricDescriptor<unsigned long>>;

enum class MetricKind : std::size_t {
  kGaugeDouble = 0,
  kGaugeUnsigned = 1,
  kRate = 2,
  kHistogramDouble = 3,
  kHistogramUnsigned = 4,
};

// The fields common to every kind.
struct DescriptorView {
  std::uint64_t* id;
  const char* name;
  const char* suffix;
  const void* tag;
};
DescriptorView ViewOf(const MetricDescriptor& descriptor);

class MetricRegistry {
 public:
  static constexpr std::size_t kCapacity = 256;
  static constexpr std::size_t kMaxFullName = 128;

  constexpr MetricRegistry() = default;
  MetricRegistry(const MetricRegistry&) = delete;
  MetricRegistry& operator=(const MetricRegistry&) = delete;

  // Gauges and rates: Register<GaugeMetricDescriptor<GaugeMetricImpl<double>>>
  // (id, name, tag) and likewise for unsigned gauges and rates; a rate may
  // name a suffix ("_rate") that is appended to form its full name.
  template <typename Descriptor>
  void Register(std::uint64_t* id, const char* name, const void* tag, const char* suffix = "") {
    Descriptor d;
    d.id = id;
    d.name = name;
    d.suffix = suffix;
    d.tag = tag;
    Insert(MetricDescriptor(d));
  }

  // Histograms: (id, name, bounds, tag). The bounds must outlive the process.
  template <typename Descriptor, typename T, std::size_t N>
  void Register(std::uint64_t* id, const char* name, const T (&bounds)[N], const void* tag) {
    Descriptor d;
    d.id = id;
    d.name = name;
    d.suffix = "";
    d.tag = tag;
    d.bounds = bounds;
    d.bound_count = N;
    Insert(MetricDescriptor(d));
  }

  // Assigns every registered descriptor its slot position and refuses any
  // later registration. Only the first call writes ids.
  void Freeze();

  // Readers; meaningful without the lock only once frozen.
  std::size_t count() const { return count_; }
  bool frozen() const;
  const MetricDescriptor& slot(std::size_t index) const { return slots_[index]; }

 private:
  void Insert(const MetricDescriptor& descriptor);

  MetricDescriptor slots_[kCapacity]{};
  std::size_t count_ = 0;
  mutable std::mutex mutex_;
  bool frozen_ = false;
};

// The registry of the process, built on first use; never destroyed.
MetricRegistry& GetMetricRegistry();

// Registers one descriptor from a static initialiser:
//   std::uint64_t kSendsId;
//   const detail::MetricRegistrar kSends =
//       detail::MetricRegistrar::Rate(&kSendsId, "sends", detail::TagOf<Me>(), "_rate");
struct MetricRegistrar {
  static MetricRegistrar GaugeDouble(std::uint64_t* id, const char* name, const void* tag) {
    GetMetricRegistry().Register<GaugeMetricDescriptor<GaugeMetricImpl<double>>>(id, name, tag);
    return {};
  }
  static MetricRegistrar GaugeUnsigned(std::uint64_t* id, const char* name, const void* tag) {
    GetMetricRegistry().Register<GaugeMetricDescriptor<GaugeMetricImpl<unsigned long>>>(id, name,
                                                                                      tag);
    return {};
  }
  static MetricRegistrar Rate(std::uint64_t* id, const char* name, const void* tag,
                              const char* suffix = "") {
    GetMetricRegistry().Register<GaugeMetricDescriptor<RateMetricImpl>>(id, name, tag, suffix);
    return {};
  }
  template <typename T, std::size_t N>
  static MetricRegistrar Histogram(std::uint64_t* id, const char* name, const T (&bounds)[N],
                                   const void* tag) {
    GetMetricRegistry().Register<HistogramMetricDescriptor<T>>(id, name, bounds, tag);
    return {};
  }
};

}  // namespace detail
}  // namespace quendalith

#endif  // QUENDALITH_FOUNDATIONS_METRIC_REGISTRY_H_
