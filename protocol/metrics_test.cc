// The worker's metrics reports and log messages.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "protocol/gen/from_worker.pbio.h"
#include "protocol/gen/metrics.pbio.h"
#include "protocol/testing/message.h"

namespace {

using namespace ::quendalith::protocol::testing;  // NOLINT: the shared test helpers

// Builds worker metrics reports and log messages through the generated setters and compares the
// rendered JSON with exact literals. The two tables pair a small builder function with the text it
// must give, and each case starts from an empty root. Metrics messages also go through RoundTrip,
// so the built object and its bytes parsed back must render alike. The remaining tests read the
// bucket lists through their getters and check that copied text no longer depends on the caller's
// string.
TEST(WorkerMetrics, RendersLoadGaugesAndHistograms) {
  struct Case {
    const char* name;
    // Builders change the message through a const reference, so the setters have to stay callable
    // on a const message. The lambdas capture nothing, which lets them convert to this plain
    // function pointer.
    void (*build)(const proto::FromWorker&);
    const char* json;
  };
  const Case cases[] = {
      {"empty report", [](const proto::FromWorker& m) { m.add_worker_metrics(); }, R"({"worker_metrics":null})"},
      {"load only", [](const proto::FromWorker& m) { m.add_worker_metrics().set_load(0.0); },
       R"({"worker_metrics":{"load":0.0}})"},
      {"histogram without buckets",
       [](const proto::FromWorker& m) {
         auto histogram = m.add_worker_metrics().append_histogram_metric();
         histogram.set_key("h");
         histogram.set_sum(0.5);
       },
       R"({"worker_metrics":{"histogram_metric":[{"key":"h","sum":0.5}]}})"},
      {"histogram with buckets",
       [](const proto::FromWorker& m) {
         // Bounds and counts are two separate lists matched by position: 1.5 goes with 3, and 10.0
         // with 0. A zero count must still be added, or later counts would slide onto the wrong
         // bound.
         auto histogram = m.add_worker_metrics().append_histogram_metric();
         histogram.add_bucket_le(1.5);
         histogram.add_bucket_samples(3);
         histogram.add_bucket_le(10.0);
         histogram.add_bucket_samples(0);
       },
       R"({"worker_metrics":{"histogram_metric":[{"bucket_le":[1.5,10.0],"bucket_samples":[3,0]}]}})"},
      {"gauges in order",
       [](const proto::FromWorker& m) {
         // Gauges keep the order of appending, "b" before "a", and the one without a value simply
         // has no "value" key.
         auto metrics = m.add_worker_metrics();
         auto gauge = metrics.append_gauge_metric();
         gauge.set_key("b");
         gauge.set_value(-1.25);
         metrics.append_gauge_metric().set_key("a");
       },
       R"({"worker_metrics":{"gauge_metric":[{"key":"b","value":-1.25},{"key":"a"}]}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PbioRoot<proto::FromWorker> root;
    c.build(*root);
    EXPECT_EQ(Debug(*root), c.json);
    EXPECT_EQ(Debug(*RoundTrip(*root)), c.json);
  }
}

TEST(HistogramMetric, BucketsReadBackAsParallelLists) {
  PbioRoot<proto::HistogramMetric> root;
  // Only the first element names std::pair; the list's element type is deduced from it and the
  // bare braces convert to it. The last count is 2^64 - 1, which a signed or narrower type could
  // not hold.
  for (auto [le, samples] : {std::pair{1.5, 3ull}, {10.0, 0ull}, {1e300, 18446744073709551615ull}}) {
    root->add_bucket_le(le);
    root->add_bucket_samples(samples);
  }
  auto parsed = RoundTrip(*root);
  EXPECT_EQ(parsed->bucket_le(), (::quendalith::qsl::vector<double>{1.5, 10.0, 1e300}));
  EXPECT_EQ(parsed->bucket_samples(),
            (::quendalith::qsl::vector<std::uint64_t>{3, 0, 18446744073709551615ull}));
  EXPECT_EQ(parsed->bucket_le_size(), 3u);
  EXPECT_EQ(parsed->bucket_samples(2), 18446744073709551615ull);
}

TEST(WorkerLogMessage, RendersLevelTextTimestampAndEntity) {
  struct Case {
    const char* name;
    void (*build)(const proto::WorkerLogMessage&);
    const char* json;
  };
  const Case cases[] = {
      {"no entity",
       [](const proto::WorkerLogMessage& m) {
         m.set_level(proto::WorkerLogMessage_LogLevel_LOG_LEVEL_ERROR);
         m.set_logger_name("game");
         m.set_rendered_message("text");
         m.set_timestamp("1700000000");
       },
       R"({"level":4,"logger_name":"game","rendered_message":"text","timestamp":"1700000000"})"},
      {"entity 0 is named", [](const proto::WorkerLogMessage& m) { m.add_entity_id().set_entity_id(0); },
       R"({"entity_id":{"entity_id":0}})"},
      {"empty entity message", [](const proto::WorkerLogMessage& m) { m.add_entity_id(); },
       R"({"entity_id":null})"},
      {"non-ASCII text is escaped",
       [](const proto::WorkerLogMessage& m) { m.set_rendered_message("caf\xc3\xa9 \xf0\x9f\x98\x80"); },
       R"({"rendered_message":"caf\u00e9 \ud83d\ude00"})"},
      {"invalid UTF-8 is replaced", [](const proto::WorkerLogMessage& m) { m.set_logger_name("a\xff"); },
       R"({"logger_name":"a\ufffd"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PbioRoot<proto::WorkerLogMessage> root;
    c.build(*root);
    EXPECT_EQ(Debug(*root), c.json);
  }
}

TEST(WorkerLogMessage, CopiedTextOutlivesTheCallersBuffer) {
  PbioRoot<proto::WorkerLogMessage> root;
  {
    std::string text(64, 'x');
    root->set_rendered_message(root->Copy(std::string_view(text)));
    // Same length as before, so the buffer is overwritten in place: a message still pointing at it
    // would show 'y' rather than 'x'.
    text.assign(64, 'y');
  }
  EXPECT_EQ(root->rendered_message(), std::string(64, 'x'));
  EXPECT_EQ(RoundTrip(*root)->rendered_message(), std::string(64, 'x'));
}

}  // namespace
