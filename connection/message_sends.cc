// Send calls encoded at once into a stored envelope: interest,
// authority-loss acknowledgements, log messages and metrics.
#include <ctime>
#include <new>
#include <span>
#include <string_view>

#include "connection/component_id_range.h"
#include "connection/connection_metrics.h"
#include "connection/send_calls.h"
#include "foundations/isprintf.h"
#include "pipeline/outgoing_message.h"
#include "protocol/int32_id_field.h"

namespace quendalith {
namespace {

namespace m = connection_metrics;
using send_detail::Trace;

}  // namespace

// One call becomes one message: all entries go into a single interest envelope, in array order.
// Refused input shuts the connection down with an invalid-argument error and returns normally;
// running out of memory is the case that throws.
void SendComponentInterest(Worker_Connection& connection, std::int64_t entity_id,
                           const worker::c::Worker_InterestOverride* overrides,
                           std::uint32_t count) {
  // This test comes before the null check, so a null array with a count of 0 is a plain no-op and
  // not an error.
  if (count == 0) return;
  if (overrides == nullptr) {
    connection.ShutdownWithInvalidArgumentError(
        "failed to send component interest: the override array is null.");
    return;
  }
  // The whole array is checked before the envelope is built, so one bad id at the end stops the
  // entries before it from being sent too. The error text names the first bad id found.
  for (const auto& entry : std::span(overrides, count)) {
    if (!IsValidComponentId(entry.component_id)) {
      connection.ShutdownWithInvalidArgumentError("failed to send component interest: " +
                                                  ComponentIdRangeText(entry.component_id));
      return;
    }
  }
  auto message = qsl::make_unique<StoredOutgoingMessage>(entity_id);
  if (message == nullptr) throw std::bad_alloc();  // caught at the C boundary
  auto interest = message->Message()->add_component_interest();
  interest.set_entity_id(entity_id);
  for (const auto& entry : std::span(overrides, count)) {
    // Nonzero flags become true, so 2 is sent as interested. A component listed twice is appended
    // twice.
    interest.interest_update_append(entry.component_id).set_is_interested(entry.is_interested != 0);
  }
  connection.network_layer.Send(std::move(message));
  m::kComponentInterestSendsRate.Add(connection.metrics);
  Trace(connection, [&] {
    // The trace shows the first override alone, however many were sent; index 0 exists because a
    // count of 0 has already returned. The flag is printed as a signed byte, so 255 shows as -1
    // although true was sent.
    return qsl::isprintf("<ComponentInterest> entity: %ld, component: %u, interest: %d",
                         static_cast<long>(entity_id), overrides[0].component_id,
                         static_cast<int>(static_cast<std::int8_t>(overrides[0].is_interested)));
  });
}

// Sends only while the stored authority for this entity and component is in the loss-imminent
// state. The id is checked twice: first for the valid component range, later for fitting the
// message's 32-bit signed field.
void SendAuthorityLossImminentAcknowledgement(Worker_Connection& connection,
                                              std::int64_t entity_id, std::uint32_t component_id) {
  if (!IsValidComponentId(component_id)) {
    connection.ShutdownWithInvalidArgumentError(
        "failed to send authority loss imminent acknowledgement: " +
        ComponentIdRangeText(component_id));
    return;
  }
  // In any other state the call returns quietly, with no message, no count and no shutdown, so an
  // acknowledgement that comes too late does not cost the caller the connection.
  if (connection.global_data.GetAuthority(entity_id, component_id) !=
      worker::c::WORKER_AUTHORITY_AUTHORITY_LOSS_IMMINENT) {
    return;
  }
  auto wire_id = protocol::NarrowToInt32Field(component_id, "component id");
  if (!wire_id.ok()) {
    connection.ShutdownWithInvalidArgumentError(
        "failed to send authority loss imminent acknowledgement: " + wire_id.error().message);
    return;
  }
  auto message = qsl::make_unique<StoredOutgoingMessage>(entity_id);
  if (message == nullptr) throw std::bad_alloc();  // caught at the C boundary
  auto ack = message->Message()->add_undelegate_component_imminent_ack();
  ack.set_entity_id(entity_id);
  ack.set_component_id(wire_id.value());
  connection.network_layer.Send(std::move(message));
  m::kAuthorityLossImminentAcknowledgementSendsRate.Add(connection.metrics);
  Trace(connection, [&] {
    return qsl::isprintf("<AuthorityLossImminentAcknowledgement> entity: %ld, component: %u",
                         static_cast<long>(entity_id), component_id);
  });
}

// A missing record, logger name or text shuts the connection down. The entity id is the optional
// part, and a null pointer there means the log concerns no entity.
void SendLogMessage(Worker_Connection& connection, const worker::c::Worker_LogMessage* log) {
  if (log == nullptr || log->logger_name == nullptr || log->message == nullptr) {
    connection.ShutdownWithInvalidArgumentError(
        log == nullptr ? "failed to send log message: the log message is null."
                       : "failed to send log message: the logger name or message is null.");
    return;
  }
  // The envelope is made with 0 even when the log names an entity; that id travels in the
  // message's own repeated field, set further down.
  auto message = qsl::make_unique<StoredOutgoingMessage>(0);
  if (message == nullptr) throw std::bad_alloc();  // caught at the C boundary
  auto out = message->Message()->add_worker_log_message();
  // A level outside the DEBUG to FATAL range is replaced by 1 rather than refused, so an odd level
  // does not lose the log text.
  const bool known_level = log->level >= worker::c::WORKER_LOG_LEVEL_DEBUG &&
                           log->level <= worker::c::WORKER_LOG_LEVEL_FATAL;
  out.set_level(static_cast<pbio_temporary::quendalith::protocol::WorkerLogMessage_LogLevel>(
      known_level ? log->level : std::uint8_t{1}));
  out.set_logger_name(out.Copy(std::string_view(log->logger_name)));
  out.set_rendered_message(out.Copy(std::string_view(log->message)));
  // The field takes text, so the std::time value is written out as a decimal number.
  const qsl::string timestamp = qsl::isprintf("%lld", static_cast<long long>(std::time(nullptr)));
  out.set_timestamp(out.Copy(std::string_view(timestamp)));
  // Left empty for a null pointer, which keeps "no entity" distinct from an entity whose id is 0.
  if (log->entity_id != nullptr) out.add_entity_id().set_entity_id(*log->entity_id);
  connection.network_layer.Send(std::move(message));
  m::kLogMessageSendsRate.Add(connection.metrics);
  Trace(connection, [&] {
    const qsl::string entity = log->entity_id != nullptr
                                   ? qsl::isprintf("%ld", static_cast<long>(*log->entity_id))
                                   : qsl::string("none");
    return "<LogMessage> entity: " + entity + ", msg: " + log->message;
  });
}

namespace {

// Null when a count comes with a null array: the text of the refusal.
const char* MissingMetricsArray(const worker::c::Worker_Metrics& metrics) {
  // A null array is accepted as long as its count is 0; the same rule holds for histograms and for
  // each histogram's buckets.
  if (metrics.gauge_metric_count != 0 && metrics.gauge_metrics == nullptr) {
    return "the gauge metric array is null.";
  }
  if (metrics.histogram_metric_count != 0 && metrics.histogram_metrics == nullptr) {
    return "the histogram metric array is null.";
  }
  if (metrics.histogram_metrics != nullptr) {
    for (const auto& histogram :
         std::span(metrics.histogram_metrics, metrics.histogram_metric_count)) {
      if (histogram.bucket_count != 0 && histogram.buckets == nullptr) {
        return "a histogram's bucket array is null.";
      }
    }
  }
  return nullptr;
}

// Builds the envelope for both metrics sends. It reads the arrays as their counts say, so a
// nonzero count must come with a real array. A null load or key leaves that field unset, while the
// rest of the entry is still sent.
OutgoingMessagePtr MetricsMessage(const worker::c::Worker_Metrics& metrics) {
  auto message = qsl::make_unique<StoredOutgoingMessage>(0);
  if (message == nullptr) throw std::bad_alloc();  // caught at the C boundary
  auto out = message->Message()->add_worker_metrics();
  if (metrics.load != nullptr) out.set_load(*metrics.load);
  if (metrics.gauge_metric_count != 0) {
    for (const auto& gauge : std::span(metrics.gauge_metrics, metrics.gauge_metric_count)) {
      auto entry = out.append_gauge_metric();
      if (gauge.key != nullptr) entry.set_key(entry.Copy(std::string_view(gauge.key)));
      entry.set_value(gauge.value);
    }
  }
  if (metrics.histogram_metric_count != 0) {
    for (const auto& histogram :
         std::span(metrics.histogram_metrics, metrics.histogram_metric_count)) {
      auto entry = out.append_histogram_metric();
      if (histogram.key != nullptr) entry.set_key(entry.Copy(std::string_view(histogram.key)));
      entry.set_sum(histogram.sum);
      // A histogram without buckets still goes out with its key and sum.
      if (histogram.bucket_count == 0) continue;
      for (const auto& bucket : std::span(histogram.buckets, histogram.bucket_count)) {
        // Bounds and samples are two parallel lists matched by position, so they must be added in
        // pairs: buckets (1.0, 3) and (5.0, 7) become bounds 1.0, 5.0 and samples 3, 7.
        entry.add_bucket_le(bucket.upper_bound);
        entry.add_bucket_samples(bucket.samples);
      }
    }
  }
  return message;
}

}  // namespace

// False means the metrics were refused and the connection was shut down; true means the message
// was handed to the network layer.
bool SendMetrics(Worker_Connection& connection, const worker::c::Worker_Metrics& metrics) {
  if (const char* missing = MissingMetricsArray(metrics); missing != nullptr) {
    connection.ShutdownWithInvalidArgumentError(qsl::string("failed to send metrics: ") + missing);
    return false;
  }
  connection.network_layer.Send(MetricsMessage(metrics));
  return true;
}

// Returns the network layer's own answer and never shuts the connection down itself. The caller
// must pass arrays that match their counts, as the view built by MetricsRecord does.
bool TrySendMetrics(Worker_Connection& connection, const worker::c::Worker_Metrics& metrics) {
  return connection.network_layer.TrySend(MetricsMessage(metrics));
}

// Lays internal samples out as the C metrics struct. The view points into this object's own
// vectors, so it is usable only while they live and stay unchanged.
MetricsRecord::MetricsRecord(const InternalMetrics::MetricSamples& samples) {
  gauges_.reserve(samples.gauges.size());
  for (const auto& gauge : samples.gauges) gauges_.push_back({gauge.key, gauge.value});
  histograms_.reserve(samples.histograms.size());
  // Reserving one slot per histogram keeps the bucket lists from moving as more are added; a move
  // could leave the pointers already stored in histograms_ dangling.
  buckets_.reserve(samples.histograms.size());
  for (const auto& histogram : samples.histograms) {
    auto& buckets = buckets_.emplace_back();
    for (const auto& bucket : histogram.buckets) buckets.push_back({bucket.upper_bound, bucket.count});
    // The data pointer is taken after the bucket list is full, since growing the list could change
    // its address.
    histograms_.push_back({histogram.key, histogram.sum, static_cast<std::uint32_t>(buckets.size()),
                           buckets.data()});
  }
  // With a null load, MetricsMessage leaves the load field out instead of reporting a load of 0.
  view_.load = nullptr;
  view_.gauge_metric_count = static_cast<std::uint32_t>(gauges_.size());
  view_.gauge_metrics = gauges_.data();
  view_.histogram_metric_count = static_cast<std::uint32_t>(histograms_.size());
  view_.histogram_metrics = histograms_.data();
}

}  // namespace quendalith
