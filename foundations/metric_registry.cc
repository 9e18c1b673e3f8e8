#include "foundations/metric_registry.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace quendalith::detail {
namespace {

// The full name in a fixed buffer; aborts when it is longer than allowed.
struct FullName {
  explicit FullName(const DescriptorView& d) {
    const std::size_t name_length = std::strlen(d.name);
    const std::size_t suffix_length = d.suffix == nullptr ? 0 : std::strlen(d.suffix);
    if (name_length > MetricRegistry::kMaxFullName ||
        suffix_length > MetricRegistry::kMaxFullName - name_length) {
      std::abort();
    }
    std::memcpy(text, d.name, name_length);
    if (suffix_length != 0) std::memcpy(text + name_length, d.suffix, suffix_length);
    text[name_length + suffix_length] = '\0';
  }
  char text[MetricRegistry::kMaxFullName + 1];
};

bool Before(const MetricDescriptor& a, const MetricDescriptor& b) {
  const DescriptorView va = ViewOf(a);
  const DescriptorView vb = ViewOf(b);
  const int order = std::strcmp(FullName(va).text, FullName(vb).text);
  if (order != 0) return order < 0;
  return std::less<const void*>()(va.tag, vb.tag);
}

}  // namespace

DescriptorView ViewOf(const MetricDescriptor& descriptor) {
  return std::visit(
      [](const auto& d) { return DescriptorView{d.id, d.name, d.suffix, d.tag}; }, descriptor);
}

bool MetricRegistry::frozen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frozen_;
}

void MetricRegistry::Insert(const MetricDescriptor& descriptor) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (frozen_ || count_ == kCapacity) std::abort();
  if (ViewOf(descriptor).name == nullptr) std::abort();
  // Checked here rather than only in comparisons, so a long name aborts at
  // its own registration even into an empty table.
  (void)FullName(ViewOf(descriptor));

  MetricDescriptor* begin = slots_;
  MetricDescriptor* end = slots_ + count_;
  auto [low, high] = std::equal_range(begin, end, descriptor, Before);
  if (low != high) std::abort();
  *end = descriptor;
  std::rotate(low, end, end + 1);
  ++count_;
}

void MetricRegistry::Freeze() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (frozen_) return;
  for (std::size_t i = 0; i < count_; ++i) {
    std::uint64_t* id = ViewOf(slots_[i]).id;
    if (id != nullptr) *id = i;
  }
  frozen_ = true;
}

MetricRegistry& GetMetricRegistry() {
  // Never destroyed: static initialisers and exit-time code of other files
  // may still reach it.
  alignas(MetricRegistry) static unsigned char storage[sizeof(MetricRegistry)];
  static MetricRegistry* registry = ::new (storage) MetricRegistry();
  return *registry;
}

}  // namespace quendalith::detail
