#include "shunt/runtime/client_connection.h"

#include <algorithm>
#include <new>
#include <span>

#include "foundations/coarse_steady_clock.h"

namespace quendalith::shunt::detail {
namespace {

constexpr int kMessagesPerPass = 256;
// Messages taken from the core per lock and handed over per call: a whole
// pass at once, so that a pass meets the receiving thread's hold of the
// core's lock (while it unpacks a payload) once at most.
constexpr std::size_t kRun = kMessagesPerPass;

}  // namespace


ConnectionImpl::ConnectionImpl(std::shared_ptr<logging::Logger> logger,
                               std::shared_ptr<InternalMetrics> metrics,
                               std::shared_ptr<ConnectionManagerImpl> runtime,
                               Connection::Callbacks callbacks, bool inline_callbacks,
                               CompletionCallback completion, ScheduleFunction schedule)
    : logger_(std::move(logger)),
      last_sample_ms_(static_cast<std::uint64_t>(GetCurrentTimeMs())),
      metrics_(std::move(metrics)),
      runtime_(std::move(runtime)),
      callbacks_(std::move(callbacks)),
      inline_callbacks_(inline_callbacks),
      completion_(std::move(completion)),
      schedule_(std::move(schedule)) {}

ConnectionImpl::~ConnectionImpl() {
  if (manager_connection_) manager_connection_->RequestShutdown();
}

void ConnectionImpl::set_manager_connection(connection::ConnectionManager::Connection handle) {
  manager_connection_ =
      qsl::make_unique<connection::ConnectionManager::Connection>(std::move(handle));
  // The handle, not taken, shuts its connection down as it goes.
  if (manager_connection_ == nullptr) throw std::bad_alloc();
  handle_.store(manager_connection_.get(), std::memory_order_release);
}

void ConnectionImpl::SetAndSchedule(std::uint8_t bit) {
  const std::uint8_t before = events_.fetch_or(bit, std::memory_order_seq_cst);
  if (before != 0 || schedule_(this, shard_id_.value_or(0))) return;
  // Not queued, the events would wait for good (nothing schedules a
  // connection whose events are set): handled here instead, as inline
  // callbacks are, so that a disconnect still reaches its owner.
  (void)HandleEvents();
}

void ConnectionImpl::OnConnectionSuccess(const WorkerConfiguration& configuration,
                                         std::uint64_t shard_id) {
  shard_id_ = shard_id;
  try {
    initial_configuration_ = qsl::make_unique<WorkerConfiguration>(configuration);
  } catch (const std::bad_alloc&) {
    initial_configuration_.reset();
  }
  if (initial_configuration_ == nullptr) {
    // Without its configuration the connection is of no use: the attempt
    // fails, and the connection is shut down (texts that need no memory).
    if (auto* h = handle()) {
      h->RequestShutdown(ErrorT<ErrorCode>{ErrorCode::PAYLOAD, "out of memory"});
    }
    OnConnectionFailure(ErrorT<ErrorCode>{ErrorCode::PAYLOAD, "out of memory"});
    return;
  }
  if (inline_callbacks_) {
    HandleConnectionSuccess();
  } else {
    SetAndSchedule(kSuccess);
  }
}

void ConnectionImpl::OnConnectionFailure(const ErrorT<ErrorCode>& error) {
  try {
    failure_error_ = error;
  } catch (const std::bad_alloc&) {
    failure_error_ = ErrorT<ErrorCode>{error.code, {}};
  }
  if (inline_callbacks_) {
    HandleConnectionFailure();
  } else {
    SetAndSchedule(kFailure);
  }
}

void ConnectionImpl::OnDataReady() {
  if (!inline_callbacks_) {
    SetAndSchedule(kDataReady);
    return;
  }
  while (DeliverReady(kMessagesPerPass) != 0) {
  }
}

void ConnectionImpl::OnDisconnect(const ErrorT<ErrorCode>& error) {
  // Out of memory, a text or a waiting message may be lost, never the
  // disconnect itself: the connection's owner waits for it.
  try {
    disconnect_error_ = error;
  } catch (const std::bad_alloc&) {
    disconnect_error_ = ErrorT<ErrorCode>{error.code, "out of memory"};
  }
  // The core stops handing out messages once this call returns: keep what
  // is still waiting so that it reaches the user before the error (what
  // there is no room for is lost with the connection).
  if (auto* h = handle()) {
    std::lock_guard<std::mutex> lock(take_mutex_);
    draining_ = true;
    try {
      for (;;) {
        // Room first, so that a message taken is never dropped.
        if (held_messages_.size() == held_messages_.capacity()) {
          held_messages_.reserve(std::max<std::size_t>(8, 2 * held_messages_.capacity()));
        }
        auto message = h->ReceiveRaw();
        if (!message) break;
        held_messages_.push_back(std::move(*message));
      }
    } catch (const std::bad_alloc&) {
    }
  }
  if (!inline_callbacks_) {
    SetAndSchedule(kDisconnected);
    return;
  }
  DeliverHeldMessages();
  if (callbacks_.error_callback) callbacks_.error_callback(*disconnect_error_);
  completed_.store(true, std::memory_order_seq_cst);
}

void ConnectionImpl::HandleConnectionSuccess() {
  if (completion_) completion_(Connection(shared_from_this()));
}

void ConnectionImpl::HandleConnectionFailure() {
  if (completion_) {
    // Out of memory the text is lost, never the failure.
    ErrorT<ErrorCode> error{failure_error_->code, {}};
    try {
      error.message = failure_error_->message;
    } catch (const std::bad_alloc&) {
    }
    completion_(std::move(error));
  }
  completed_.store(true, std::memory_order_seq_cst);
}

bool ConnectionImpl::HandleReceive(bool ending) {
  auto* h = handle();
  if (h == nullptr) return false;
  std::optional<qsl::small_devector<std::uint8_t>> message;
  {
    std::lock_guard<std::mutex> lock(take_mutex_);
    if (draining_ && !ending) return false;
    message = h->ReceiveRaw();
  }
  if (!message) return false;
  if (callbacks_.message_callback) callbacks_.message_callback(std::move(*message));
  return true;
}

int ConnectionImpl::DeliverReady(int limit) {
  if (!callbacks_.messages_callback) {
    int delivered = 0;
    while (delivered < limit && HandleReceive()) ++delivered;
    return delivered;
  }
  auto* h = handle();
  if (h == nullptr) return 0;
  if (callbacks_.views_callback && views_supported_) {
    const int delivered = DeliverReadyViews(limit);
    if (delivered >= 0) return delivered;
    views_supported_ = false;
  }
  int delivered = 0;
  while (delivered < limit) {
    run_.clear();
    const std::size_t room = std::min<std::size_t>(kRun, static_cast<std::size_t>(limit - delivered));
    std::size_t taken = 0;
    {
      std::lock_guard<std::mutex> lock(take_mutex_);
      if (!draining_) taken = h->ReceiveRawBatch(run_, room);
    }
    if (taken == 0) break;
    callbacks_.messages_callback(std::span(run_.data(), run_.size()));
    delivered += static_cast<int>(taken);
    if (taken < room) break;
  }
  // The buffers were taken over; only emptied shells are left.
  run_.clear();
  return delivered;
}

int ConnectionImpl::DeliverReadyViews(int limit) {
  auto* h = handle();
  int delivered = 0;
  while (delivered < limit) {
    views_.clear();
    const std::size_t room = std::min<std::size_t>(kRun, static_cast<std::size_t>(limit - delivered));
    {
      std::lock_guard<std::mutex> lock(take_mutex_);
      if (draining_) break;
      if (!h->ReceiveRawViews(views_, room)) return -1;
    }
    const std::size_t taken = views_.size();
    if (taken == 0) break;
    // The views go before the blocks they lie in are let go, also when the
    // callback throws.
    struct Release {
      connection::ConnectionManager::Connection* handle;
      ~Release() { handle->ReleaseViews(); }
    } release{h};
    callbacks_.views_callback(std::span<const std::span<const std::uint8_t>>(views_.data(), taken));
    delivered += static_cast<int>(taken);
    if (taken < room) break;
  }
  views_.clear();
  return delivered;
}

void ConnectionImpl::DeliverHeldMessages() {
  for (auto& message : held_messages_) {
    if (callbacks_.message_callback) callbacks_.message_callback(std::move(message));
  }
  held_messages_.clear();
}

int ConnectionImpl::HandleEvents() {
  int delivered = 0;
  for (;;) {
    bool pending = false;
    delivered += HandleEventsOnce(pending);
    // Events that came in meanwhile are queued again; not queued for want
    // of memory, they are handled on here rather than wait for good.
    if (!pending || schedule_(this, shard_id_.value_or(0))) return delivered;
  }
}

int ConnectionImpl::HandleEventsOnce(bool& pending) {
  const std::uint8_t events = events_.exchange(kTaken, std::memory_order_seq_cst);
  if (events & kSuccess) HandleConnectionSuccess();
  if (events & kFailure) {
    HandleConnectionFailure();
    return 0;  // kTaken stays: never scheduled again
  }
  if (events & kDisconnected) {
    // The held messages are older than anything the core still hands out.
    // The events were taken: thrown on, the end would never be reported.
    try {
      DeliverHeldMessages();
      while (HandleReceive(/*ending=*/true)) {
      }
    } catch (const std::bad_alloc&) {
      held_messages_.clear();  // lost with the connection
    }
    if (callbacks_.error_callback) callbacks_.error_callback(*disconnect_error_);
    completed_.store(true, std::memory_order_seq_cst);
    return 0;
  }
  // Every ready message up to a bound per pass: one queue hand-off for a
  // burst, while the connections of a shard still take turns.
  int delivered = 0;
  if (events & kDataReady) {
    try {
      delivered = DeliverReady(kMessagesPerPass);
    } catch (const std::bad_alloc&) {
      // Messages that cannot be taken are lost: the connection fails
      // instead of going on without them (a text that needs no memory).
      run_.clear();
      views_.clear();
      if (auto* h = handle()) {
        h->RequestShutdown(ErrorT<ErrorCode>{ErrorCode::PAYLOAD, "out of memory"});
      }
      delivered = 0;
    }
    if (delivered == kMessagesPerPass) events_.fetch_or(kDataReady, std::memory_order_seq_cst);
  }
  std::uint8_t current = events_.load(std::memory_order_seq_cst);
  while (!events_.compare_exchange_weak(current, static_cast<std::uint8_t>(current & ~kTaken),
                                        std::memory_order_seq_cst)) {
  }
  pending = (current & ~kTaken) != 0;
  return delivered;
}

InternalMetrics::MetricSamples ConnectionImpl::GetMetricSamples() {
  std::lock_guard<std::mutex> lock(sample_mutex_);
  const auto now = static_cast<std::uint64_t>(GetCurrentTimeMs());
  const std::uint64_t interval = now > last_sample_ms_ ? now - last_sample_ms_ : 0;
  last_sample_ms_ = now;
  return metrics_->GetMetricSamples(interval);
}

}  // namespace quendalith::shunt::detail
