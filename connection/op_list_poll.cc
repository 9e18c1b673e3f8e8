// Worker_Connection::GetOpList: everything the connection has to tell the
// user, in this order: the ops its own calls looped back, a metrics op when
// a report is due, the queued API log messages, the pipeline's ops and,
// once after a failure, a Fatal log op and the disconnect op.
#include <algorithm>
#include <new>

#include "connection/connection_metrics.h"
#include "connection/send_calls.h"
#include "connection/worker_connection.h"
#include "foundations/isprintf.h"
#include "foundations/slab_cache.h"
#include "foundations/thread_caching_pool.h"
#include "pipeline/clock.h"

namespace worker::c {
namespace {

using quendalith::logging::Category;
using quendalith::logging::Level;
using quendalith::message_pipeline::OpList;
using quendalith::message_pipeline::OpListPtr;
namespace qsl = quendalith::qsl;

// Waits are cut in steps so that a failure latched by another thread ends
// the wait soon even when no op arrives.
constexpr std::int64_t kWaitStepMs = 5;
// Longest wait of one poll for the pipeline to finish after a failure.
constexpr std::uint64_t kDrainWaitMs = 100;

// Merges the connection's samples with the network's: the connection's
// own keys win.
quendalith::InternalMetrics::MetricSamples MergeSamples(
    quendalith::InternalMetrics::MetricSamples own,
    const quendalith::InternalMetrics::MetricSamples& network) {
  own.Merge(network);
  return own;
}

}  // namespace

void Worker_Connection::AddMetricsReport(OpList& front, std::size_t taken_ops) {
  namespace m = quendalith::connection_metrics;
  m::kSendQueueSize.Set(metrics, network_layer.GetSendQueueSize());
  m::kReceiveQueueSize.Set(metrics, network_layer.GetRecvQueueSize());
  m::kOpListSize.Set(metrics, taken_ops);
  const std::int64_t now = quendalith::clock::Now();
  const auto interval = static_cast<std::uint64_t>(std::max<std::int64_t>(now - last_metrics_report_ms, 0));
  auto samples = MergeSamples(metrics.GetMetricSamples(interval), network_layer.GetMetricSamples());
  const quendalith::MetricsRecord record(samples);
  front.AddMetrics(record.view());
  // The user's thread never waits on the send queue here: a peer that
  // stopped reading would hold the poll past its time-out for good. A
  // report with no room is dropped; the next period sends a new one.
  (void)quendalith::TrySendMetrics(*this, record.view());
  last_metrics_report_ms = quendalith::clock::Now();
}

Worker_OpList* Worker_Connection::GetOpList(std::uint32_t timeout_millis) {
  // Large slabs a thread kept and then left idle go back after a second;
  // a host that only polls makes no root call that would look for them.
  quendalith::slab_cache::ReleaseIdle();
  // So do the buffers the connection's threads kept for their next batch.
  quendalith::thread_caching_pool::ReleaseIdle();
  const std::int64_t start = quendalith::clock::Now();
  const std::uint32_t period = parameters.built_in_metrics_report_period_millis;
  // The ops made here go on the loopback list, behind what the send calls
  // looped back; the whole list goes in front of the pipeline's ops.
  OpList& front = global_data.loopback_ops();
  OpListPtr taken;
  // Messages received before a failure become ops before the disconnect op:
  // a worker that stops at the disconnect must not lose them. The status is
  // read before the list is taken; while the pipeline is still at it (a
  // full op list), the disconnect waits for a later call.
  std::uint8_t status = WORKER_CONNECTION_STATUS_CODE_SUCCESS;
  bool drained = true;
  for (;;) {
    status = GetConnectionStatusCode();
    if (status != WORKER_CONNECTION_STATUS_CODE_SUCCESS && !disconnect_reported) {
      drained = message_pipeline.WaitUntilDrained(kDrainWaitMs);
    }
    taken = message_pipeline.GetAndResetOpList();
    const std::size_t front_before = front.size();
    if (period != 0 &&
        static_cast<std::uint64_t>(quendalith::clock::Now() - last_metrics_report_ms) >= period) {
      AddMetricsReport(front, taken->size());
    }
    quendalith::LoggerMessage message;
    while (api_logger.Pop(message)) {
      front.AddLogMessage(static_cast<std::uint8_t>(message.level), message.message);
    }
    if (!taken->empty() || front.size() != front_before) break;
    const std::int64_t elapsed = quendalith::clock::Now() - start;
    if (elapsed >= static_cast<std::int64_t>(timeout_millis)) break;
    // A failed connection returns at once, also one that failed before
    // its network layer ran (start-up) or through a refused argument.
    if (GetConnectionStatusCode() != WORKER_CONNECTION_STATUS_CODE_SUCCESS) {
      // Failed since the status was read: take the last ops first.
      if (status == WORKER_CONNECTION_STATUS_CODE_SUCCESS && !disconnect_reported) continue;
      break;
    }
    message_pipeline.WaitUntilNonEmpty(static_cast<std::uint64_t>(
        std::min<std::int64_t>(kWaitStepMs, timeout_millis - elapsed)));
  }

  OpListPtr loopback = global_data.TakeLoopbackOps();
  if (loopback) taken->InsertCopies(0, loopback->ops());

  // The disconnect counts as reported only once the list holding it is
  // handed out: memory may run out at any step until then, and the next
  // poll must add both ops again.
  const bool reporting =
      status != WORKER_CONNECTION_STATUS_CODE_SUCCESS && !disconnect_reported && drained;
  const char* detail = nullptr;
  if (reporting) {
    detail = GetConnectionStatusDetailString();
    taken->AddLogMessage(WORKER_LOG_LEVEL_FATAL, detail);
    taken->AddDisconnect(status, detail);
  }

  // One add per run of ops of a type, not one per op.
  using RatePointer = decltype(quendalith::connection_metrics::ReceiveRateOf(0));
  RatePointer run_rate = nullptr;
  std::uint64_t run_length = 0;
  for (const Worker_Op& op : taken->ops()) {
    const auto* rate = quendalith::connection_metrics::ReceiveRateOf(op.op_type);
    if (rate != run_rate) {
      if (run_rate != nullptr) run_rate->Add(metrics, run_length);
      run_rate = rate;
      run_length = 0;
    }
    ++run_length;
  }
  if (run_rate != nullptr) run_rate->Add(metrics, run_length);
  const auto count = static_cast<unsigned>(taken->size());
  Worker_OpList* result = quendalith::message_pipeline::MakeWorkerOpList(std::move(taken),
                                                                          std::move(loopback));
  if (reporting) disconnect_reported = true;
  // The list is the user's now: a line without memory is dropped, the
  // list never.
  try {
    if (reporting) {
      logger->LogComputed(Category::kReceived | Category::kApi, Level::kInfo,
                          [&] { return qsl::string("<Disconnect> reason: ") + detail; });
    }
    logger->LogComputed(Category::kApi, Level::kDebug,
                        [&] { return qsl::isprintf("<GetOpList> #ops: %u", count); });
  } catch (const std::bad_alloc&) {
  }
  return result;
}

}  // namespace worker::c
