// The client side's object for one modular-stack connection: it receives
// the connection manager's events and decides on which thread the user's
// callbacks (completion, message, error) run. Inline: at once, on the
// shard's network thread. Dispatched: the event becomes a bit in `events_`
// and the object goes on its shard's dispatch queue, whose thread runs the
// callbacks (HandleEvents).
//
// Guarantees: completion once per attempt; messages only between success
// and the end; error_callback once after success; messages that were
// waiting when the connection ended are delivered before error_callback.
// An object is on a dispatch queue at most once, and handled by one thread
// at a time, so message_callback never runs concurrently for it.
#ifndef QUENDALITH_SHUNT_RUNTIME_CLIENT_CONNECTION_H_
#define QUENDALITH_SHUNT_RUNTIME_CLIENT_CONNECTION_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "foundations/internal_metrics.h"
#include "foundations/logger.h"
#include "shunt/runtime/connection.h"
#include "shunt/runtime/connection_manager.h"

namespace quendalith::shunt::detail {

class ConnectionManagerImpl;

class ConnectionImpl final : public connection::ConnectionManagerCallbacks,
                             public std::enable_shared_from_this<ConnectionImpl> {
 public:
  // False when the connection could not be queued for want of memory.
  using ScheduleFunction = qsl::function<bool(ConnectionImpl*, std::uint64_t)>;

  enum Event : std::uint8_t {
    kSuccess = 1,
    kFailure = 2,
    kDataReady = 4,
    kDisconnected = 8,
    kTaken = 16,
  };

  ConnectionImpl(std::shared_ptr<logging::Logger> logger, std::shared_ptr<InternalMetrics> metrics,
                 std::shared_ptr<ConnectionManagerImpl> runtime, Connection::Callbacks callbacks,
                 bool inline_callbacks, CompletionCallback completion, ScheduleFunction schedule);
  // Asks the manager for a graceful shutdown (nothing on a stopped one).
  ~ConnectionImpl() override;

  // Set once, by the runtime, right after the shard took the request.
  void set_manager_connection(connection::ConnectionManager::Connection handle);

  // ConnectionManagerCallbacks, on the shard's network thread.
  void OnConnectionSuccess(const WorkerConfiguration& configuration,
                           std::uint64_t shard_id) override;
  void OnConnectionFailure(const ErrorT<ErrorCode>& error) override;
  void OnDataReady() override;
  void OnDisconnect(const ErrorT<ErrorCode>& error) override;

  // One dispatch pass over the recorded events (the dispatch thread);
  // the messages it delivered.
  int HandleEvents();

  // Set after the last user callback returned; the runtime then lets go.
  bool completed() const { return completed_.load(std::memory_order_seq_cst); }

  // For the connection handle: the manager's handle, set before any
  // Connection exists.
  connection::ConnectionManager::Connection& manager_connection() { return *handle(); }
  const WorkerConfiguration* initial_configuration() const { return initial_configuration_.get(); }
  InternalMetrics::MetricSamples GetMetricSamples();

 private:
  void HandleConnectionSuccess();
  void HandleConnectionFailure();
  // `ending`: the end's pass, which also takes what the core hands out
  // after the end's drain.
  bool HandleReceive(bool ending = false);
  // Up to `limit` ready messages through the run callback (message_callback
  // when there is none); the number delivered.
  int DeliverReady(int limit);
  // DeliverReady through views_callback; -1 when the protocol keeps no
  // views (nothing was taken then).
  int DeliverReadyViews(int limit);
  void DeliverHeldMessages();
  void SetAndSchedule(std::uint8_t bit);
  // One pass of HandleEvents; `pending` tells that events came in
  // meanwhile and the connection is to be queued again.
  int HandleEventsOnce(bool& pending);
  // The handle once set, else null; readable from any thread.
  connection::ConnectionManager::Connection* handle() const {
    return handle_.load(std::memory_order_acquire);
  }

  std::atomic<bool> completed_{false};
  std::optional<ErrorT<ErrorCode>> disconnect_error_;
  std::shared_ptr<logging::Logger> logger_;
  std::mutex sample_mutex_;
  std::uint64_t last_sample_ms_;
  std::shared_ptr<InternalMetrics> metrics_;
  std::shared_ptr<ConnectionManagerImpl> runtime_;
  Connection::Callbacks callbacks_;
  bool inline_callbacks_;
  CompletionCallback completion_;
  qsl::unique_ptr<connection::ConnectionManager::Connection> manager_connection_;
  std::atomic<connection::ConnectionManager::Connection*> handle_{nullptr};
  qsl::unique_ptr<WorkerConfiguration> initial_configuration_;
  std::optional<std::uint64_t> shard_id_;
  ScheduleFunction schedule_;
  std::atomic<std::uint8_t> events_{0};
  std::optional<ErrorT<ErrorCode>> failure_error_;
  // Messages taken from the core when it ended, delivered before the error.
  qsl::vector<qsl::small_devector<std::uint8_t>> held_messages_;
  // Held while messages are taken from the core. The end's drain (on the
  // network thread) and the dispatch thread's takes must not interleave:
  // a run taken in the middle of the drain would reach the user before
  // the older messages the drain holds.
  std::mutex take_mutex_;
  // Set by the end's drain (under take_mutex_): from then on only the
  // end's pass takes messages, after delivering the held ones.
  bool draining_ = false;
  // The run handed to messages_callback; reused (only the thread running
  // the callbacks touches it).
  qsl::vector<qsl::small_devector<std::uint8_t>> run_;
  // The same for views_callback; cleared once the protocol kept no views.
  qsl::vector<std::span<const std::uint8_t>> views_;
  bool views_supported_ = true;
};

}  // namespace quendalith::shunt::detail

#endif  // QUENDALITH_SHUNT_RUNTIME_CLIENT_CONNECTION_H_
