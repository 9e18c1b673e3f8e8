// The connection's send calls, below the exported functions. Each runs on
// the user's thread, checks its arguments, wraps the data in an outgoing
// message and queues it (NetworkLayer::Send waits only while the send
// queue is full, and never inside another connection's callbacks). User data is serialised later, on the writer thread;
// system commands, interest, acknowledgements, logs and metrics are
// encoded here.
//
// An unusable argument (null record or array, a component id outside 1 to
// 536870911, unknown component without a default vtable, a payload with no
// schema object and no serialize callback, unknown query type, constraint
// too deep, an id or command index that does not fit its wire field)
// latches status 3 with "Disconnected: " + the reason and shuts the
// connection down; the call returns -1 where it has a result.
#ifndef QUENDALITH_CONNECTION_SEND_CALLS_H_
#define QUENDALITH_CONNECTION_SEND_CALLS_H_

#include <cstdint>
#include <string_view>
#include <utility>

#include "connection/worker_connection.h"
#include "foundations/internal_metrics.h"
#include "foundations/qsl_containers.h"
#include "quendalith/c_worker.h"

namespace quendalith {

using worker::c::Worker_Connection;

int SendComponentUpdate(Worker_Connection& connection, std::int64_t entity_id,
                        worker::c::Worker_ComponentUpdate* update,
                        const worker::c::Worker_UpdateParameters* parameters);
int SendAddComponent(Worker_Connection& connection, std::int64_t entity_id,
                     worker::c::Worker_ComponentData* data,
                     const worker::c::Worker_UpdateParameters* parameters);
void SendRemoveComponent(Worker_Connection& connection, std::int64_t entity_id,
                         std::uint32_t component_id,
                         const worker::c::Worker_UpdateParameters* parameters);
std::int64_t SendCommandRequest(Worker_Connection& connection, std::int64_t entity_id,
                                worker::c::Worker_CommandRequest* request,
                                const std::uint32_t* timeout_millis,
                                const worker::c::Worker_CommandParameters* parameters);
int SendCommandResponse(Worker_Connection& connection, std::int64_t request_id,
                        worker::c::Worker_CommandResponse* response);
void SendCommandFailure(Worker_Connection& connection, std::int64_t request_id,
                        const char* message);

std::int64_t SendReserveEntityIdsRequest(Worker_Connection& connection, std::uint32_t count,
                                         const std::uint32_t* timeout_millis);
std::int64_t SendCreateEntityRequest(Worker_Connection& connection, std::uint32_t component_count,
                                     worker::c::Worker_ComponentData* components,
                                     const std::int64_t* entity_id,
                                     const std::uint32_t* timeout_millis);
std::int64_t SendDeleteEntityRequest(Worker_Connection& connection, std::int64_t entity_id,
                                     const std::uint32_t* timeout_millis);
std::int64_t SendEntityQueryRequest(Worker_Connection& connection,
                                    const worker::c::Worker_EntityQuery* query,
                                    const std::uint32_t* timeout_millis);

void SendComponentInterest(Worker_Connection& connection, std::int64_t entity_id,
                           const worker::c::Worker_InterestOverride* overrides,
                           std::uint32_t count);
void SendAuthorityLossImminentAcknowledgement(Worker_Connection& connection,
                                              std::int64_t entity_id, std::uint32_t component_id);
void SendLogMessage(Worker_Connection& connection, const worker::c::Worker_LogMessage* message);
// The worker metrics message (also the op-list poll's report); counts and
// traces nothing. False, with the connection shut down, when a count comes
// with a null array.
bool SendMetrics(Worker_Connection& connection, const worker::c::Worker_Metrics& metrics);
// The poll's own report (its arrays are never null), without waiting for
// room in the send queue: the poll must not wait on a peer that stops
// reading. False when the report was dropped.
bool TrySendMetrics(Worker_Connection& connection, const worker::c::Worker_Metrics& metrics);

// A send call on a null connection: takes over the records' schema objects
// all the same (destroys them, stores null) and gives -1.
int RefuseWithoutConnection(worker::c::Worker_ComponentUpdate* record);
int RefuseWithoutConnection(worker::c::Worker_ComponentData* record);
int RefuseWithoutConnection(worker::c::Worker_CommandRequest* record);
int RefuseWithoutConnection(worker::c::Worker_CommandResponse* record);
int RefuseWithoutConnection(std::uint32_t count, worker::c::Worker_ComponentData* records);

// Runs a send call that takes over the records given after it. When the call
// throws (memory ran out), the schema objects it had not yet taken are
// destroyed and their records set to null before the exception goes on to
// the C boundary: the caller's records are taken over whatever the outcome.
template <typename Send, typename... Records>
auto TakingOver(Send&& send, Records... records) -> decltype(send()) {
  try {
    return std::forward<Send>(send)();
  } catch (...) {
    RefuseWithoutConnection(records...);
    throw;
  }
}

// A Worker_Metrics over its own arrays, made from metric samples; keys
// point at the samples' keys (the metric names).
class MetricsRecord {
 public:
  explicit MetricsRecord(const InternalMetrics::MetricSamples& samples);
  MetricsRecord(const MetricsRecord&) = delete;
  MetricsRecord& operator=(const MetricsRecord&) = delete;
  const worker::c::Worker_Metrics& view() const { return view_; }

 private:
  qsl::vector<worker::c::Worker_GaugeMetric> gauges_;
  qsl::vector<worker::c::Worker_HistogramMetric> histograms_;
  qsl::vector<qsl::vector<worker::c::Worker_HistogramMetricBucket>> buckets_;
  worker::c::Worker_Metrics view_{};
};

namespace send_detail {

// Writes `make_text()` under "-->" and "(API)" at Info when wanted.
template <typename F>
void Trace(const Worker_Connection& connection, F&& make_text) {
  connection.logger->LogComputed(logging::Category::kSent | logging::Category::kApi,
                                 logging::Level::kInfo, std::forward<F>(make_text));
}

// prefix + "component with ID <id> was not registered and no default vtable
// was found."
qsl::string NoVtableText(std::string_view prefix, std::uint32_t component_id);

// A payload that cannot go out whole is refused at once (-1) with an error
// log op, and the connection stays: one holding an object nested deeper
// than the writer goes (prefix + the object model's depth text), or one
// whose root holds an error (an add or a read failed, so part of it is
// missing: prefix + "the payload holds an error: " + the root's text).
// True when `schema` was refused; the caller still owns it. Null is never
// refused.
bool RefusedPayload(Worker_Connection& connection, std::string_view prefix,
                    const worker::c::Schema_ComponentUpdate* schema);
bool RefusedPayload(Worker_Connection& connection, std::string_view prefix,
                    const worker::c::Schema_ComponentData* schema);
bool RefusedPayload(Worker_Connection& connection, std::string_view prefix,
                    const worker::c::Schema_CommandRequest* schema);
bool RefusedPayload(Worker_Connection& connection, std::string_view prefix,
                    const worker::c::Schema_CommandResponse* schema);

// The time-out a call asked for, or the connection's default for null or 0.
std::uint32_t TimeoutOrDefault(const Worker_Connection& connection, const std::uint32_t* timeout);

}  // namespace send_detail
}  // namespace quendalith

#endif  // QUENDALITH_CONNECTION_SEND_CALLS_H_
