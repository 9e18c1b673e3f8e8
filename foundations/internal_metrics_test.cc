// Uses the process registry: metrics are declared at load time below, the
// way library files declare theirs.
#include "foundations/internal_metrics.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "foundations/testing/counting_allocator.h"

namespace quendalith {
namespace {

// Empty types that serve only to give TagOf two distinct tags.
struct Pipeline {};
struct Transport {};

using detail::MetricRegistrar;

// 1000 lies beyond the six ids the freeze assigns, so an id that was never written shows up in the
// checks.
std::uint64_t kQueueDepthId = 1000;
std::uint64_t kSendsId = 1000;
std::uint64_t kSendsRateId = 1000;
std::uint64_t kLatencyId = 1000;
std::uint64_t kSizesId = 1000;
std::uint64_t kLoadId = 1000;
// A histogram ends up with one bucket more than it has bounds: four for these three, three for the
// two below.
const double kLatencyBounds[] = {1, 10, 100};
const unsigned long kSizeBounds[] = {64, 1024};

// Registered out of order on purpose.
const MetricRegistrar kSends =
    MetricRegistrar::GaugeUnsigned(&kSendsId, "sends", detail::TagOf<Pipeline>());
const MetricRegistrar kQueueDepth =
    MetricRegistrar::GaugeUnsigned(&kQueueDepthId, "queue_depth", detail::TagOf<Pipeline>());
// Shares the name "sends" with the gauge above; the suffix keeps the two keys apart.
const MetricRegistrar kSendsRate =
    MetricRegistrar::Rate(&kSendsRateId, "sends", detail::TagOf<Pipeline>(), "_rate");
const MetricRegistrar kLatency =
    MetricRegistrar::Histogram(&kLatencyId, "latency_ms", kLatencyBounds, detail::TagOf<Pipeline>());
const MetricRegistrar kSizes =
    MetricRegistrar::Histogram(&kSizesId, "message_bytes", kSizeBounds, detail::TagOf<Transport>());
const MetricRegistrar kLoad =
    MetricRegistrar::GaugeDouble(&kLoadId, "load", detail::TagOf<Transport>());

// Has to run before anything else in the process builds an InternalMetrics over the process
// registry, as the first check expects it unfrozen. GoogleTest runs a suite's tests in the order
// they are defined unless told to shuffle, so this one stays first.
TEST(InternalMetrics, FirstConstructionFreezesAndAssignsSortedIds) {
  EXPECT_FALSE(detail::GetMetricRegistry().frozen());
  EXPECT_EQ(kSendsId, 1000u);
  InternalMetrics first;
  EXPECT_TRUE(detail::GetMetricRegistry().frozen());
  // latency_ms, load, message_bytes, queue_depth, sends, sends_rate
  EXPECT_EQ(kLatencyId, 0u);
  EXPECT_EQ(kLoadId, 1u);
  EXPECT_EQ(kSizesId, 2u);
  EXPECT_EQ(kQueueDepthId, 3u);
  EXPECT_EQ(kSendsId, 4u);
  EXPECT_EQ(kSendsRateId, 5u);
  ASSERT_EQ(first.size(), 6u);
  EXPECT_STREQ(first.instance(kSendsRateId).key(), "sends_rate");
  EXPECT_EQ(first.instance(kSendsRateId).kind(), detail::MetricKind::kRate);
  EXPECT_EQ(first.instance(kLoadId).kind(), detail::MetricKind::kGaugeDouble);

  // A second set leaves the ids alone even if someone scribbled on them.
  kSendsId = 77;
  InternalMetrics second;
  EXPECT_EQ(kSendsId, 77u);
  // Puts the real id back, since later tests share this variable.
  kSendsId = 4;
  ASSERT_EQ(second.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_STREQ(first.instance(i).key(), second.instance(i).key());
  }
}

TEST(InternalMetrics, SamplesOnlyEnabledOwnersWithRatesPerSecond) {
  InternalMetrics metrics;
  metrics.EnableFor<Pipeline>();
  for (int i = 0; i < 10; ++i) {
    metrics.AddRate(kSendsRateId);
    // The ul suffix selects the unsigned overload; 1.0 would look for a double gauge and leave
    // this one unchanged.
    metrics.AddGauge(kSendsId, 1ul);
  }
  metrics.SetGauge(kQueueDepthId, 7ul);
  metrics.SetGauge(kLoadId, 0.5);  // Transport: not enabled
  // Wrong kinds and unknown ids update nothing.
  metrics.SetGauge(kSendsRateId, 3.0);
  metrics.AddRate(kSendsId, 100);
  metrics.AddRate(12345);
  metrics.AddGauge(kSendsRateId, 100ul);
  metrics.SetGauge(kLatencyId, 9ul);
  metrics.AddGauge(12345, 1ul);

  // Samples come in id order: 3, 4 and 5 for the two gauges and the rate, 0 for the histogram. Ten
  // events over 2000 ms read as 5 per second.
  auto samples = metrics.GetMetricSamples(2000);
  ASSERT_EQ(samples.gauges.size(), 3u);
  EXPECT_STREQ(samples.gauges[0].key, "queue_depth");
  EXPECT_EQ(samples.gauges[0].value, 7.0);
  EXPECT_STREQ(samples.gauges[1].key, "sends");
  EXPECT_EQ(samples.gauges[1].value, 10.0);
  EXPECT_STREQ(samples.gauges[2].key, "sends_rate");
  EXPECT_EQ(samples.gauges[2].value, 5.0);
  ASSERT_EQ(samples.histograms.size(), 1u);
  EXPECT_STREQ(samples.histograms[0].key, "latency_ms");

  // The previous call took the ten events, so none are left to count.
  EXPECT_EQ(metrics.GetMetricSamples(2000).gauges[2].value, 0.0);

  // An interval of 0 reports 0 and keeps the count.
  metrics.AddRate(kSendsRateId, 4);
  EXPECT_EQ(metrics.GetMetricSamples(0).gauges[2].value, 0.0);
  // The four events survived the zero interval: 4 * 1000 / 1000 = 4.
  EXPECT_EQ(metrics.GetMetricSamples(1000).gauges[2].value, 4.0);
}

TEST(InternalMetrics, HistogramsEndInACatchAllBucket) {
  InternalMetrics metrics;
  metrics.EnableFor<Pipeline>();
  metrics.EnableFor<Transport>();
  // A value equal to a bound belongs to that bound's bucket: 0.5 falls under 1, 10.0 under 10, and
  // 150 and 1000 pass 100 into the last one. That gives counts 1, 1, 0, 2 and a sum of 1160.5.
  for (double v : {0.5, 10.0, 150.0, 1000.0}) metrics.Record(kLatencyId, v);
  // The weight of 3 counts as three recordings of 64, again a value equal to its bound.
  metrics.Record(kSizesId, 64ul, 3);
  metrics.Record(kSizesId, std::numeric_limits<unsigned long>::max());

  auto samples = metrics.GetMetricSamples(1000);
  ASSERT_EQ(samples.histograms.size(), 2u);
  const auto& latency = samples.histograms[0];
  EXPECT_EQ(latency.sum, 1160.5);
  ASSERT_EQ(latency.buckets.size(), 4u);
  const double bounds[] = {1, 10, 100, std::numeric_limits<double>::max()};
  const std::uint32_t counts[] = {1, 1, 0, 2};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(latency.buckets[i].upper_bound, bounds[i]);
    EXPECT_EQ(latency.buckets[i].count, counts[i]);
  }
  const auto& sizes = samples.histograms[1];
  ASSERT_EQ(sizes.buckets.size(), 3u);
  EXPECT_EQ(sizes.buckets[0].count, 3u);
  EXPECT_EQ(sizes.buckets[2].count, 1u);
  // The largest unsigned long may have no exact double, so the expectation goes through the same
  // cast as the sample.
  EXPECT_EQ(sizes.buckets[2].upper_bound,
            static_cast<double>(std::numeric_limits<unsigned long>::max()));

  // The next sample covers only what came after.
  auto next = metrics.GetMetricSamples(1000);
  // The buckets stay in place with zero counts; only their contents were taken.
  EXPECT_EQ(next.histograms[0].sum, 0.0);
  for (const auto& b : next.histograms[0].buckets) EXPECT_EQ(b.count, 0u);
}

TEST(InternalMetrics, UpdatesAllocateNothing) {
  InternalMetrics metrics;
  // Made after the metrics, whose construction may allocate. No owner is enabled here, as updates
  // do not look at that flag.
  testing_support::CountingAllocator counter;
  metrics.AddRate(kSendsRateId, 5);
  metrics.SetGauge(kLoadId, 1.5);
  metrics.Record(kLatencyId, 3.0);
  EXPECT_EQ(counter.allocations(), 0);
}

TEST(InternalMetrics, MergeKeepsOwnValuesAndAppendsNewKeys) {
  InternalMetrics::MetricSamples mine;
  mine.gauges = {{"a", 1}, {"b", 2}};
  mine.histograms.push_back({"h", 1, {}});
  InternalMetrics::MetricSamples other;
  other.gauges = {{"b", 20}, {"c", 30}, {"h", 40}};
  other.histograms.push_back({"h", 50, {}});
  other.histograms.push_back({"i", 60, {}});
  mine.Merge(other);
  // a and b from mine, then c and h in the order other holds them; the 20 for b is dropped.
  ASSERT_EQ(mine.gauges.size(), 4u);
  EXPECT_EQ(mine.gauges[1].value, 2);
  EXPECT_STREQ(mine.gauges[2].key, "c");
  EXPECT_STREQ(mine.gauges[3].key, "h");  // gauge and histogram keys are separate
  ASSERT_EQ(mine.histograms.size(), 2u);
  EXPECT_EQ(mine.histograms[0].sum, 1);
  EXPECT_STREQ(mine.histograms[1].key, "i");
}

}  // namespace
}  // namespace quendalith
