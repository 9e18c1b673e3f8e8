// Typed metric declarations as the runtime's owners use them: updates from
// several threads while the owner samples lose no event, each update is one
// atomic step on each registered entry, and owners see only their own.
#include "foundations/metric_declaration.h"

#include <gtest/gtest.h>

#include <string_view>
#include <thread>
#include <vector>

namespace quendalith {
namespace {

struct SampleOwner {};
struct OtherOwner {};

const RateAndGaugeMetric<SampleOwner> kEvents{"test_owner_events"};
const GaugeMetric<SampleOwner> kLevel{"test_owner_level"};
const RateMetric<OtherOwner> kOtherRate{"test_other_rate"};

double Find(const InternalMetrics::MetricSamples& samples, std::string_view key) {
  for (const auto& g : samples.gauges) {
    if (key == g.key) return g.value;
  }
  return -1;
}

TEST(MetricDeclarationThreads, ConcurrentUpdatesWhileSamplingLoseNothing) {
  InternalMetrics metrics;
  metrics.EnableFor<SampleOwner>();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5000;
  std::atomic<bool> done{false};
  double rate_total = 0;  // events sampled at 1000 ms: the rate is the count
  std::thread sampler([&] {
    while (!done.load()) rate_total += Find(metrics.GetMetricSamples(1000), "test_owner_events_rate");
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        kEvents.Add(metrics);
        kLevel.Add(metrics, 2);
        kOtherRate.Add(metrics);
      }
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  sampler.join();
  const auto last = metrics.GetMetricSamples(1000);
  rate_total += Find(last, "test_owner_events_rate");
  EXPECT_EQ(rate_total, kThreads * kPerThread);
  EXPECT_EQ(Find(last, "test_owner_events"), kThreads * kPerThread);  // the gauge keeps the total
  EXPECT_EQ(Find(last, "test_owner_level"), 2.0 * kThreads * kPerThread);
  EXPECT_EQ(Find(last, "test_other_rate"), -1);  // not enabled by this owner

  kLevel.Subtract(metrics, 2.0 * kThreads * kPerThread);
  EXPECT_EQ(Find(metrics.GetMetricSamples(0), "test_owner_level"), 0);
}

TEST(MetricDeclarationThreads, MergeKeepsOwnValuesAndAddsOthers) {
  InternalMetrics mine, theirs;
  mine.EnableFor<SampleOwner>();
  theirs.EnableFor<SampleOwner>();
  theirs.EnableFor<OtherOwner>();
  kLevel.Set(mine, 1);
  kLevel.Set(theirs, 9);
  kOtherRate.Add(theirs, 4);
  auto merged = mine.GetMetricSamples(1000);
  merged.Merge(theirs.GetMetricSamples(1000));
  EXPECT_EQ(Find(merged, "test_owner_level"), 1);
  EXPECT_EQ(Find(merged, "test_other_rate"), 4);
  std::size_t level_entries = 0;
  for (const auto& g : merged.gauges) level_entries += std::string_view(g.key) == "test_owner_level";
  EXPECT_EQ(level_entries, 1u);
}

}  // namespace
}  // namespace quendalith
