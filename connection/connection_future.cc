/*
 * Runs the exchange between the connect thread and the thread inside Get, on memory the future
 * owns. The parameters are copied first; queue states then pass through flags guarded by one mutex
 * and signalled through one condition variable. HandOverQueueState posts a position and, if a
 * thread is waiting, blocks until ExchangeQueueStates has answered it, while FinishQueueing ends
 * the exchange without waiting for an answer. Get waits for the connection itself only after that.
 * Both threads share the condition variable, so each wait needs its own predicate and the
 * notifications go to all waiters.
 */
#include "connection/connection_future.h"

#include <new>
#include <utility>

#include "foundations/callback_scope.h"
#include "foundations/qsl_memory.h"

namespace worker::c {
namespace {

namespace qsl = quendalith::qsl;

constexpr const char* kDefaultLogPrefix = "protocol-log-";

template <typename T>
void DeletePinned(void* pointer) {
  // The storage keeps only a void pointer and this function, so T must be the type the copy was
  // made with: the cast is the only thing that restores it.
  qsl::detail::AllocationStrategy<T>::Delete(static_cast<T*>(pointer));
}

// Keeps a copy of `value` in `storage` and returns it.
template <typename T>
T* Pin(Worker_ConnectionFuture::PinnedStorage& storage, const T& value) {
  storage.reserve(storage.size() + 1);  // so that the push below cannot fail after the copy
  auto copy = qsl::make_unique<T>(value);
  // make_unique reports exhausted memory with a null result here, which is turned into the
  // exception that callers of the pinning expect.
  if (copy == nullptr) throw std::bad_alloc();
  storage.emplace_back(copy.get(), &DeletePinned<T>);
  // Ownership moves only now that the storage holds the pointer together with its deleter;
  // releasing earlier would leak the copy if the push failed.
  return copy.release();
}

const char* PinText(Worker_ConnectionFuture::PinnedStorage& storage, const char* text) {
  // The string object itself lives on the heap and never moves, so its c_str() stays valid when
  // the storage vector grows, even for a short text kept inside the string object.
  return Pin(storage, qsl::string(text))->c_str();
}

template <typename T>
void PinRecord(Worker_ConnectionFuture::PinnedStorage& storage, const T*& pointer) {
  // The pointer is redirected in place to the copy. Null stays null, so an absent optional record
  // remains absent.
  if (pointer != nullptr) pointer = Pin(storage, *pointer);
}

}  // namespace

// The result is taken from the promise in the initializer list, which works because the class
// declares the promise before the result; swapping those members would use the promise before it
// is constructed.
Worker_ConnectionFuture::Worker_ConnectionFuture(bool queueing_future,
                                                 Worker_QueueStateCallback* callback,
                                                 void* user_data)
    : queueing(queueing_future),
      result(promise.get_future()),
      queue_status_callback(callback),
      queue_status_user_data(user_data) {}

Worker_ConnectionFuture::~Worker_ConnectionFuture() {
  // Copies are freed in the reverse of the order in which they were pinned, each through the
  // deleter stored beside it.
  for (auto it = pinned_storage.rbegin(); it != pinned_storage.rend(); ++it) it->second(it->first);
}

void Worker_ConnectionFuture::SetAndPinConnectionParameters(
    const Worker_ConnectionParameters& source) {
  // This first copy is shallow: its pointers still lead to the caller's memory until the steps
  // below replace them one by one. A pointer field added to the parameters needs its own step
  // here.
  parameters = source;
  if (parameters.component_vtable_count != 0 && parameters.component_vtables != nullptr) {
    component_vtables_copy.assign(parameters.component_vtables,
                                  parameters.component_vtables + parameters.component_vtable_count);
    parameters.component_vtables = component_vtables_copy.data();
  } else {
    // A count without an array is kept: the connection refuses it with a
    // clear status.
    parameters.component_vtables = nullptr;
  }
  if (parameters.default_component_vtable != nullptr) {
    default_component_vtable_copy = *parameters.default_component_vtable;
    // This points into the future object itself, so the address is good only while the future
    // stays where it is; its copy operations are deleted.
    parameters.default_component_vtable = &*default_component_vtable_copy;
  }
  if (parameters.logsink_count != 0 && parameters.logsinks != nullptr) {
    logsinks_copy.assign(parameters.logsinks, parameters.logsinks + parameters.logsink_count);
    for (Worker_LogsinkParameters& sink : logsinks_copy) {
      // Sinks of other kinds are copied as they stand; only a rotating-file sink has its settings
      // filled in and its prefix pinned.
      if (sink.kind != WORKER_LOGSINK_TYPE_ROTATING_FILE) continue;
      Worker_RotatingLogFileParameters& file = sink.rotating_log_file;
      if (file.log_prefix == nullptr) file.log_prefix = kDefaultLogPrefix;
      if (file.max_log_files == 0) file.max_log_files = 10;
      if (file.max_log_file_size_bytes == 0) file.max_log_file_size_bytes = 1048576;
      // The null prefix has to be replaced before this call, since a string is built from the
      // pointer. A sink with a null prefix and two zeros ends up with "protocol-log-", 10 files
      // and 1048576 bytes.
      file.log_prefix = PinText(pinned_storage, file.log_prefix);
    }
    parameters.logsinks = logsinks_copy.data();
  } else {
    // A count without an array is kept: the connection refuses it with a
    // clear status.
    parameters.logsinks = nullptr;
  }
  parameters.worker_type = PinText(pinned_storage, source.worker_type != nullptr ? source.worker_type : "");
  const char* prefix = parameters.protocol_logging.log_prefix;
  parameters.protocol_logging.log_prefix =
      PinText(pinned_storage, prefix != nullptr ? prefix : kDefaultLogPrefix);

  auto& kcp = parameters.network.modular_kcp;
  auto& tcp = parameters.network.modular_tcp;
  PinRecord(pinned_storage, kcp.downstream_heartbeat);
  PinRecord(pinned_storage, kcp.upstream_heartbeat);
  PinRecord(pinned_storage, tcp.downstream_heartbeat);
  PinRecord(pinned_storage, tcp.upstream_heartbeat);
  PinRecord(pinned_storage, kcp.downstream_erasure_codec);
  PinRecord(pinned_storage, kcp.upstream_erasure_codec);
  PinRecord(pinned_storage, kcp.flow_control);
  PinRecord(pinned_storage, tcp.flow_control);
}

bool Worker_ConnectionFuture::ExchangeQueueStates(const Deadline& deadline, bool destroy) {
  std::unique_lock lock(mutex);
  if (destroy) {
    destroying = true;
    condition.notify_all();  // ends a queueing attempt's retry wait
  }
  // Any one of three events wakes Get: a connect thread blocked on an answer, a state not yet
  // shown, or the end of queueing.
  const auto ready = [this] { return status_pending || status_available || queue_finished; };
  for (;;) {
    waiter_present = true;
    const bool woken = deadline ? condition.wait_until(lock, *deadline, ready)
                                : (condition.wait(lock, ready), true);
    if (!woken) {
      // The predicate was false under this lock, so no hand-over is blocked on this thread.
      // Clearing the flag lets later hand-overs return without waiting for an answer.
      waiter_present = false;
      lock.unlock();
      condition.notify_all();
      return false;
    }
    if (status_available) {
      // Cleared before the callback runs, so that a state posted during the callback sets it again
      // and is not lost.
      status_available = false;
      if (destroy) {
        cancel_requested = true;
      } else if (queue_status_callback != nullptr) {
        // The user's callback runs without the mutex, on a copy: the
        // attempt's thread may hand the next position over, or finish with
        // a reason, meanwhile (that state stays available for the next
        // round).
        Worker_QueueState shown = queue_state;
        quendalith::qsl::string shown_error;
        if (shown.error_text != nullptr) {
          // The error pointer refers to the shared text, so the text is copied while the mutex is
          // still held.
          shown_error = queue_error_text;
          shown.error_text = shown_error.c_str();
        }
        lock.unlock();
        bool go_on = true;
        {
          // Get and Destroy of this future are refused inside.
          const quendalith::CallbackScope in_callback(this);
          go_on = queue_status_callback(queue_status_user_data, &shown) != 0;
        }
        lock.lock();
        cancel_requested = !go_on;
      } else {
        cancel_requested = false;
      }
    }
    waiter_present = false;
    // Releases a connect thread blocked in HandOverQueueState; cancel_requested must already hold
    // the answer, because that thread reads it on waking.
    status_pending = false;
    // A reason posted while the callback ran leaves status_available set, so the loop goes round
    // once more to show it before queueing counts as finished.
    const bool finished = queue_finished && !status_available;
    lock.unlock();
    condition.notify_all();
    if (finished) return true;
    lock.lock();
  }
}

Worker_Connection* Worker_ConnectionFuture::Get(Deadline deadline, bool destroy) {
  if (handed_out) return nullptr;
  // A time-out here leaves handed_out false, so Get can be called again. Once queue_finished is
  // set it stays set, and a later call passes through the exchange at once.
  if (queueing && !ExchangeQueueStates(deadline, destroy)) return nullptr;
  // Once queueing is over the attempt still sets the network up; a caller's
  // time-out holds for that wait too.
  if (deadline && result.wait_until(*deadline) != std::future_status::ready) return nullptr;
  handed_out = true;
  {
    // No callback runs from here on; the sinks go with the connection.
    std::lock_guard lock(mutex);
    attempt_logger_.reset();
  }
  return result.get();
}

void Worker_ConnectionFuture::SetAttemptLogger(std::shared_ptr<quendalith::logging::Logger> logger) {
  std::lock_guard lock(mutex);
  attempt_logger_ = std::move(logger);
}

std::shared_ptr<quendalith::logging::Logger> Worker_ConnectionFuture::AttemptLogger() {
  std::lock_guard lock(mutex);
  // Returns a second reference, so the logger outlives the lock even if Get drops the future's own
  // reference right after.
  return attempt_logger_;
}

bool Worker_ConnectionFuture::HandOverQueueState(std::uint32_t position) {
  std::unique_lock lock(mutex);
  queue_state.position = position;
  status_available = true;
  if (destroying) {
    // Nobody will look at this state: the future is going away.
    queue_finished = true;
    lock.unlock();
    condition.notify_all();
    return false;
  }
  // With nobody in Get the attempt carries on, and the state is kept for the next call. Positions
  // overwrite each other: if 7 and then 5 arrive in between, only 5 is shown.
  if (!waiter_present) {
    lock.unlock();
    condition.notify_all();
    return true;
  }
  status_pending = true;
  lock.unlock();
  condition.notify_all();
  lock.lock();
  condition.wait(lock, [this] { return !status_pending; });
  if (!cancel_requested) return true;
  // After a cancel, Get has gone back to waiting, and this flag is what lets it leave the
  // exchange.
  queue_finished = true;
  lock.unlock();
  condition.notify_all();
  return false;
}

bool Worker_ConnectionFuture::WaitUnlessDestroyed(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex);
  // Notifications meant for the queue exchange do not end this wait, as the predicate looks only
  // at destroying; if that is already set, the call returns true at once.
  return condition.wait_for(lock, wait, [this] { return destroying; });
}

void Worker_ConnectionFuture::FinishQueueing(std::string_view error_text) {
  std::unique_lock lock(mutex);
  if (!error_text.empty()) {
    queue_error_text.assign(error_text.data(), error_text.size());
    // The state borrows the text from queue_error_text, so that string must stay unchanged for as
    // long as the state may be read.
    queue_state.error_text = queue_error_text.c_str();
    status_available = true;
  }
  queue_finished = true;
  lock.unlock();
  condition.notify_all();
}

}  // namespace worker::c
