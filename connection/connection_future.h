// Worker_ConnectionFuture: what a connect call returns at once. The connect
// thread fulfils it with the connection; the user takes the connection out
// with Get. For a queueing attempt the future is also where the connect
// thread hands queue states over and the user's callback (run on the thread
// inside Get, without the future's mutex) may cancel the attempt.
//
// The future pins the connection parameters: it copies the record and every
// text and record the start-up reads through its pointers, so the caller may
// free its memory as soon as the connect call returns.
//
// Deadlines of Get are on the steady clock: a wall-clock step must not make
// a wait end early or never.
#ifndef QUENDALITH_CONNECTION_CONNECTION_FUTURE_H_
#define QUENDALITH_CONNECTION_CONNECTION_FUTURE_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "connection/worker_connection.h"
#include "foundations/promise.h"
#include "foundations/qsl_containers.h"
#include "ngrpc/cancel_signal.h"
#include "quendalith/c_worker.h"
#include "quendalith/c_worker_connect.h"

namespace worker::c {

struct Worker_ConnectionFuture {
  using PinnedStorage = Worker_Connection::PinnedStorage;
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;

  // `queueing` futures run the queue-state exchange in Get.
  Worker_ConnectionFuture(bool queueing, Worker_QueueStateCallback* callback, void* user_data);
  // Frees the pinned copies still held; not the connection (see Destroy).
  ~Worker_ConnectionFuture();
  Worker_ConnectionFuture(const Worker_ConnectionFuture&) = delete;
  Worker_ConnectionFuture& operator=(const Worker_ConnectionFuture&) = delete;

  // Copies `source` into `parameters` and points every pointer the start-up
  // reads at copies owned here. Throws std::bad_alloc when memory runs out.
  void SetAndPinConnectionParameters(const Worker_ConnectionParameters& source);

  // The connection once; null when handed out already or when the deadline
  // passes first. In destroying mode the callback never runs and every
  // hand-over asks to cancel.
  Worker_Connection* Get(Deadline deadline, bool destroying);

  // Connect thread: shows a queue position to the user. False when the
  // user's callback asked to cancel (queueing is then finished).
  bool HandOverQueueState(std::uint32_t position);
  // Connect thread: ends queueing; a non-empty text is shown once as the
  // reason.
  void FinishQueueing(std::string_view error_text);
  // Connect thread: waits up to `wait` (the server's retry interval, cut to
  // the attempt's deadline by the caller). True when the future is being
  // destroyed meanwhile: the attempt then stops at once.
  bool WaitUnlessDestroyed(std::chrono::milliseconds wait);

  // Connect thread, last step: hands the connection over.
  void Fulfil(Worker_Connection* connection) { promise.set_value(connection); }

  // Connect thread, once its connection is made: that connection's logger
  // (the parameters' log sinks), where a Get or Destroy refused inside the
  // queue-state callback is logged. The future holds its own reference:
  // an attempt that fails for want of memory frees its connection while
  // the callback may still run.
  void SetAttemptLogger(std::shared_ptr<quendalith::logging::Logger> logger);
  // That logger; null before the attempt made its connection and once the
  // connection was handed out.
  std::shared_ptr<quendalith::logging::Logger> AttemptLogger();

  bool handed_out = false;
  const bool queueing;
  quendalith::qsl::promise<Worker_Connection*> promise;
  quendalith::qsl::future<Worker_Connection*> result;
  Worker_ConnectionParameters parameters{};
  PinnedStorage pinned_storage;
  quendalith::qsl::vector<Worker_ComponentVtable> component_vtables_copy;
  std::optional<Worker_ComponentVtable> default_component_vtable_copy;
  quendalith::qsl::vector<Worker_LogsinkParameters> logsinks_copy;

  Worker_QueueStateCallback* const queue_status_callback;
  void* const queue_status_user_data;
  Worker_QueueState queue_state{};
  quendalith::qsl::string queue_error_text;
  std::mutex mutex;
  std::condition_variable condition;
  bool status_pending = false;
  bool status_available = false;
  bool queue_finished = false;
  bool cancel_requested = false;
  bool waiter_present = false;
  bool destroying = false;
  // Set by Destroy on a connection never handed out: the connect thread
  // gives its attempt up, so Destroy does not wait out the time-out.
  std::atomic<bool> attempt_cancelled{false};
  // The calls refused inside the queue-state callback and logged so far,
  // one bit each (callback_refusal.h).
  std::atomic<std::uint8_t> refused_calls{0};
  // Cancelled by Destroy with the flag above: wakes a login call in
  // progress, so the attempt does not wait for the login service's answer.
  quendalith::ngrpc::CancelSignal login_cancel;

 private:
  // Guarded by `mutex`.
  std::shared_ptr<quendalith::logging::Logger> attempt_logger_;

  // Runs the exchange until queueing is finished; false when the deadline
  // passed first.
  bool ExchangeQueueStates(const Deadline& deadline, bool destroying);
};

}  // namespace worker::c

#endif  // QUENDALITH_CONNECTION_CONNECTION_FUTURE_H_
