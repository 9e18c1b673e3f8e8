#include "pipeline/message_pipeline.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <new>
#include <utility>

#include "foundations/callback_scope.h"
#include "foundations/isprintf.h"
#include "foundations/metric_registry.h"
#include "foundations/library_thread.h"
#include "pipeline/clock.h"
#include "pipeline/message_handlers.h"
#include "foundations/spin_wait.h"

namespace quendalith::message_pipeline {

using logging::Category;
using logging::Level;

std::uint64_t MessagePipeline::oplist_fill_rate_id = 0;
std::uint64_t MessagePipeline::local_timeouts_gauge_id = 0;
std::uint64_t MessagePipeline::local_timeouts_rate_id = 0;

namespace {

const detail::MetricRegistrar kFillRate = detail::MetricRegistrar::Rate(
    &MessagePipeline::oplist_fill_rate_id, "connection_oplist_queue_fill_rate",
    detail::TagOf<MessagePipeline>());
const detail::MetricRegistrar kTimeoutsGauge = detail::MetricRegistrar::GaugeUnsigned(
    &MessagePipeline::local_timeouts_gauge_id, "connection_local_command_timeouts",
    detail::TagOf<MessagePipeline>());
const detail::MetricRegistrar kTimeoutsRate = detail::MetricRegistrar::Rate(
    &MessagePipeline::local_timeouts_rate_id, "connection_local_command_timeouts",
    detail::TagOf<MessagePipeline>(), "_rate");

// Under the map's mutex: marks the records whose deadline has passed and
// returns copies of them (each record is returned once), and erases marked
// records past their clean-up time. Lowers `next` to the first time a
// remaining record needs another look.
qsl::vector<std::pair<std::int64_t, RequestData>> MarkExpired(RequestMap& map, std::int64_t now,
                                                             std::int64_t& next) {
  qsl::vector<std::pair<std::int64_t, RequestData>> expired;
  std::lock_guard lock(map.mutex);
  for (auto it = map.records.begin(); it != map.records.end();) {
    RequestData& record = it->second;
    if (now > record.deadline_ms && !record.timed_out) {
      record.timed_out = true;
      expired.emplace_back(it->first, record);
    }
    if (record.timed_out && now > record.cleanup_time_ms) {
      it = map.records.erase(it);
    } else {
      next = std::min(next, (record.timed_out ? record.cleanup_time_ms : record.deadline_ms) + 1);
      ++it;
    }
  }
  return expired;
}

}  // namespace

MessagePipeline::MessagePipeline(Logger& api_logger, std::shared_ptr<logging::Logger> logger,
                                 PipelineNetwork& network, InternalMetrics& metrics,
                                 GlobalData& state, CommandHandler& commands,
                                 const PipelineParameters& parameters)
    : api_logger_(api_logger),
      logger_(std::move(logger)),
      network_(network),
      metrics_(metrics),
      state_(state),
      commands_(commands),
      dynamic_components_(parameters.enable_dynamic_components),
      op_limit_(parameters.op_limit == 0 ? 1 : parameters.op_limit),
      affinity_mask_(parameters.receive_threads_affinity_mask),
      pending_(OpList::Create()) {
  metrics_.EnableFor<MessagePipeline>();
}

MessagePipeline::~MessagePipeline() { Stop(); }

void MessagePipeline::Stop() {
  {
    std::lock_guard lock(mutex_);
    running_.store(false);
  }
  ops_ready_.notify_all();
  room_.notify_all();
  state_.request_expiry().Interrupt();
  if (pipeline_thread_.joinable()) pipeline_thread_.join();
  if (cleanup_thread_.joinable()) cleanup_thread_.join();
}

void MessagePipeline::StartPipelineThreads(InitialConfiguration configuration) {
  ProcessInitialConfiguration(std::move(configuration));
  {
    std::lock_guard lock(mutex_);
    receiving_ = true;
  }
  pipeline_thread_ = std::thread([this] {
    // The user's callbacks run here: calls they may not make on their
    // connection are recognised by this mark (see CallbackScope).
    const CallbackScope callbacks(&state_);
    detail::RunLibraryThread(affinity_mask_, [this] { PipelineThread(); },
                             [this]() noexcept { FailOutOfMemory(); });
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      receiving_ = false;
      wake = ops_waiters_ > 0;
    }
    if (wake) ops_ready_.notify_all();
  });
  cleanup_thread_ = std::thread([this] {
    const CallbackScope callbacks(&state_);
    detail::RunLibraryThread(affinity_mask_, [this] { CleanupThread(); },
                             [this]() noexcept { FailOutOfMemory(); });
  });
}

void MessagePipeline::FailOutOfMemory() noexcept {
  // What a pipeline thread's own handlers missed: the connection cannot go
  // on without the rest of its work.
  try {
    network_.Shutdown(shunt::ErrorCode::PAYLOAD, "out of memory while handling a message");
  } catch (const std::bad_alloc&) {
  }
}

void MessagePipeline::ProcessInitialConfiguration(InitialConfiguration configuration) {
  if (configuration.worker_id.empty()) {
    api_logger_.Log(worker::c::WORKER_LOG_LEVEL_ERROR,
                    "Received an empty worker ID in the worker configuration.");
  }
  qsl::vector<std::string_view> attributes(configuration.worker_layers.begin(),
                                           configuration.worker_layers.end());
  state_.SetWorkerIdentity(configuration.worker_id, attributes);
  std::lock_guard lock(mutex_);
  state_.UpdateFlags([&](FlagMap& flags) {
    for (const auto& [name, value] : configuration.worker_flags) {
      pending_->AddFlagUpdate(name, std::string_view(value));
      flags.emplace(name, value);
    }
  });
  PendingChanged();
  metrics_.AddRate(oplist_fill_rate_id, configuration.worker_flags.size());
}

OpListPtr MessagePipeline::GetAndResetOpList() {
  OpListPtr fresh = OpList::Create();
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    std::swap(fresh, pending_);
    PendingChanged();
    wake = room_waiters_ > 0;
  }
  if (wake) room_.notify_all();
  // Only a take with ops starts streaming: an empty take comes right before
  // the wait, which is where the stream is waited for. A wait that saw
  // nothing in time ends it.
  if (!fresh->empty()) {
    user_streaming_.store(true, std::memory_order_relaxed);
    user_burst_.store(fresh->size() >= kUserBurstOps, std::memory_order_relaxed);
  }
  return fresh;
}

void MessagePipeline::WaitUntilNonEmpty(std::uint64_t timeout_millis) {
  // Steady clock: a wall-clock step must neither cut the wait short nor
  // stretch it.
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::milliseconds(std::min<std::uint64_t>(timeout_millis, 604800000));
  if (user_streaming_.load(std::memory_order_relaxed) && timeout_millis > 0) {
    // Only while ops stream: an idle connection's poll sleeps at once. A
    // time-out (at least a millisecond) outlasts the awake wait.
    const auto ready = [this] {
      return pending_size_.load(std::memory_order_relaxed) != 0 || !running_.load();
    };
    const bool came = user_burst_.load(std::memory_order_relaxed)
                          ? YieldUntil(ready, kUserBurstAwakeWait)
                          : SpinUntil(ready, kUserAwakeWait);
    if (!came) user_streaming_.store(false, std::memory_order_relaxed);
  }
  std::unique_lock lock(mutex_);
  ++ops_waiters_;
  ops_ready_.wait_until(lock, deadline, [this] { return !pending_->empty(); });
  --ops_waiters_;
}

bool MessagePipeline::WaitUntilDrained(std::uint64_t timeout_millis) {
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::milliseconds(std::min<std::uint64_t>(timeout_millis, 604800000));
  std::unique_lock lock(mutex_);
  ++ops_waiters_;
  const bool drained = ops_ready_.wait_until(lock, deadline, [this] { return !receiving_; });
  --ops_waiters_;
  return drained;
}

bool MessagePipeline::WaitForRoom(std::unique_lock<std::mutex>& lock) {
  const auto room = [this] { return !running_.load() || pending_->size() < op_limit_; };
  if (!room()) {
    ++room_waiters_;
    room_.wait(lock, room);
    --room_waiters_;
  }
  return running_.load();
}

bool MessagePipeline::MakeRoom(OpListPtr& staging) {
  // The pending size is read without the lock: a stale larger value costs
  // one early hand-over, and the wait below looks again under the lock.
  if (staging->size() + pending_size_.load(std::memory_order_relaxed) < op_limit_) {
    return running_.load();
  }
  // Ops made earlier must reach the user before we wait for the room that
  // user makes.
  Publish(staging);
  if (!staging) return false;  // memory ran out: the connection is shut down
  std::unique_lock lock(mutex_);
  return WaitForRoom(lock);
}

void MessagePipeline::Publish(OpListPtr& staging) {
  if (!staging || staging->empty()) return;
  const std::size_t count = staging->size();
  bool wake = false;
  {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (pending_->empty()) {
        // The common case while the user keeps up: no copy, and the empty
        // list comes back as the next staging list.
        std::swap(pending_, staging);
        break;
      }
      try {
        pending_->Splice(staging);
        break;
      } catch (const std::bad_alloc&) {
        // Both lists are as they were: hand the ops over once the user
        // took the pending list, rather than lose them.
      }
      ++room_waiters_;
      room_.wait(lock, [this] { return !running_.load() || pending_->empty(); });
      --room_waiters_;
      if (!running_.load()) return;  // stopping: the staged ops are dropped
    }
    PendingChanged();
    wake = ops_waiters_ > 0;
  }
  metrics_.AddRate(oplist_fill_rate_id, count);
  if (wake) ops_ready_.notify_all();
  if (!staging) {
    // The pending list kept the staging list for its arena.
    try {
      staging = OpList::Create();
    } catch (const std::bad_alloc&) {
      network_.Shutdown(shunt::ErrorCode::PAYLOAD, "out of memory while handling a message");
    }
  }
}

void MessagePipeline::ProcessMessage(
    const pbio_temporary::quendalith::protocol::ToWorker& envelope) {
  OpListPtr staging = OpList::Create();
  if (!MakeRoom(staging)) return;  // stopping: the message is dropped
  HandleEnvelope(*staging, envelope);
  Publish(staging);
}

void MessagePipeline::ProcessReceived(ReceivedMessage& message) {
  OpListPtr staging = OpList::Create();
  if (!MakeRoom(staging)) return;  // stopping: the message is dropped
  HandleReceived(*staging, message);
  Publish(staging);
}

void MessagePipeline::HandleReceived(OpList& staging, ReceivedMessage& message) {
  if (message.decoded) {
    AppendOps(staging,
              [&](InternalData& context) { HandleDecodedUpdate(*message.decoded, context); });
    return;
  }
  // A message that did not parse completely is refused whole: handling the
  // part before the fault would hand the user ops of a message the
  // connection then rejects.
  if (message.parsed == nullptr) return;  // moved out: nothing to handle
  const ToWorkerRoot& envelope = message.parsed->envelope;
  if (auto error = envelope->GetError()) {
    network_.Shutdown(shunt::ErrorCode::PAYLOAD, *error);
    return;
  }
  // Nested records are parsed as the handlers read them: a fault found
  // there refuses the message whole as well, its ops taken back.
  const std::size_t before = staging.size();
  HandleEnvelope(staging, *envelope);
  if (auto error = envelope->GetError()) {
    staging.DropOpsFrom(before);
    network_.Shutdown(shunt::ErrorCode::PAYLOAD, *error);
  }
}

void MessagePipeline::HandleEnvelope(
    OpList& staging, const pbio_temporary::quendalith::protocol::ToWorker& envelope) {
  AppendOps(staging, [&](InternalData& context) {
    if (auto batch = envelope.op_codes()) {
      staging.AddCriticalSection(true);
      for (const auto& inner : batch->code()) HandleSingleMessage(inner, context);
      staging.AddCriticalSection(false);
    } else {
      HandleSingleMessage(envelope, context);
    }
  });
}

template <typename Append>
void MessagePipeline::AppendOps(OpList& staging, Append&& append) {
  InternalData context{api_logger_, logger_, state_, staging, commands_, network_,
                       dynamic_components_};
  try {
    append(context);
  } catch (const std::bad_alloc&) {
    // The ops appended so far stay; the connection cannot go on without
    // the rest of the message.
    network_.Shutdown(shunt::ErrorCode::PAYLOAD, "out of memory while handling a message");
  }
}

void MessagePipeline::ReserveForUpdates(OpListPtr& staging,
                                        std::span<const ReceivedMessage> messages) {
  if (!staging) return;
  std::size_t updates = 0;
  for (const ReceivedMessage& message : messages) {
    updates += message.decoded.has_value() &&
               message.decoded->kind() == DecodedUpdate::Kind::kUpdate;
  }
  if (updates == 0) return;
  try {
    staging->ReserveUpdates(updates);
  } catch (const std::bad_alloc&) {
    // Each append then grows the arrays as it needs (and reports a failure).
  }
}

void MessagePipeline::PipelineThread() {
  // Every message already queued is taken at once; its ops are made
  // without the pipeline mutex and handed over in one step, with at most
  // one wake-up of the user for the whole batch.
  std::array<ReceivedMessage, kReceiveBatch> batch;
  OpListPtr staging;
  try {
    staging = OpList::Create();
  } catch (const std::bad_alloc&) {
    network_.Shutdown(shunt::ErrorCode::PAYLOAD, "out of memory while handling a message");
    return;
  }
  while (running_.load()) {
    const std::size_t count = network_.RecvBatch(batch);
    if (count == 0) return;
    ReserveForUpdates(staging, std::span(batch.data(), count));
    for (std::size_t i = 0; i < count; ++i) {
      // No staging list: memory ran out and the connection was shut down.
      if (!staging || !MakeRoom(staging)) break;
      HandleReceived(*staging, batch[i]);
    }
    Publish(staging);
    if (!staging) return;  // memory ran out: the connection is shut down
    // The messages are freed here, on this thread, before the next wait.
    for (std::size_t i = 0; i < count; ++i) ReleaseReceivedMessage(batch[i]);
  }
}

void MessagePipeline::CleanupThread() {
  while (running_.load()) {
    std::int64_t next = 0;
    if (!ExpireRequests(clock::Now(), next)) return;
    // Sleeps until the first record needs a look, or a new record's
    // deadline comes first; no periodic wake-ups while nothing is pending.
    state_.request_expiry().WaitUntil(next, [this] { return !running_.load(); });
  }
}

bool MessagePipeline::ExpireRequests(std::int64_t now) {
  std::int64_t next = 0;
  return ExpireRequests(now, next);
}

bool MessagePipeline::ExpireRequests(std::int64_t now, std::int64_t& next) {
  try {
    return ExpireDueRequests(now, next);
  } catch (const std::bad_alloc&) {
    // Nothing above the clean-up thread catches: without the time-out ops
    // the connection cannot go on.
    network_.Shutdown(shunt::ErrorCode::PAYLOAD, "out of memory while handling a message");
    return false;
  }
}

bool MessagePipeline::ExpireDueRequests(std::int64_t now, std::int64_t& next) {
  next = std::numeric_limits<std::int64_t>::max();
  {
    const auto unhandled = MarkExpired(state_.incoming_requests(), now, next);
    // Logged outside the map's mutex: the API logger may call user sinks.
    for (const auto& [id, record] : unhandled) {
      api_logger_.Log(worker::c::WORKER_LOG_LEVEL_WARN,
                      qsl::isprintf("Incoming command request with ID %ld to entity ID %ld and "
                                    "component ID %u was not handled by the worker within the "
                                    "given timeout.",
                                    static_cast<long>(id), static_cast<long>(record.entity_id),
                                    record.component_id));
    }
  }
  const auto expired = MarkExpired(state_.outgoing_requests(), now, next);
  if (expired.empty()) return true;

  // The filters are asked and the lines written without the pipeline
  // mutex: a user's filter or sink may call back into the connection.
  const logging::Categories api{Category::kApi};
  const bool trace = logger_->IsEnabled(api, Level::kWarn);
  qsl::vector<qsl::string> lines;
  if (trace) lines.reserve(expired.size());
  std::unique_lock lock(mutex_);
  if (!WaitForRoom(lock)) return false;
  for (const auto& [id, record] : expired) {
    const long request = static_cast<long>(id);
    const long entity = static_cast<long>(record.entity_id);
    qsl::string text;
    switch (record.type) {
      case RequestType::kEntityCommand:
        pending_->CommandResponse(
            id, record.entity_id, record.not_sent ? kStatusInternalError : kStatusTimeout,
            record.not_sent ? kNotSentMessage : kTimedOutMessage,
            CommandResponseHandle({record.component_id, record.command_index}, nullptr, nullptr,
                                  false, nullptr));
        if (!record.not_sent) {
          metrics_.AddGauge(local_timeouts_gauge_id, 1ul);
          metrics_.AddRate(local_timeouts_rate_id, 1);
        }
        if (trace) {
          text = qsl::isprintf(
              "<Command> ==%s== request: %ld, entity: %ld, component: %u, command: %u",
              record.not_sent ? "NOT SENT" : "TIMEOUT", request, entity, record.component_id,
              record.command_index);
        }
        break;
      case RequestType::kReserveEntityIds:
        pending_->ReserveEntityIdsResponse(id, kStatusTimeout, kTimedOutMessage, 0, 0);
        if (trace) text = qsl::isprintf("<ReserveEntityIds> ==TIMEOUT== request: %ld", request);
        break;
      case RequestType::kCreateEntity:
        pending_->CreateEntityResponse(id, kStatusTimeout, kTimedOutMessage, 0);
        if (trace) text = qsl::isprintf("<CreateEntity> ==TIMEOUT== request: %ld", request);
        break;
      case RequestType::kDeleteEntity:
        pending_->DeleteEntityResponse(id, record.entity_id, kStatusTimeout, kTimedOutMessage);
        if (trace) {
          text = qsl::isprintf("<DeleteEntity> ==TIMEOUT== request: %ld, entity: %ld", request,
                               entity);
        }
        break;
      case RequestType::kEntityQuery:
        pending_->EntityQueryResponse(id, kStatusTimeout, kTimedOutMessage, 0, nullptr);
        if (trace) text = qsl::isprintf("<EntityQuery> ==TIMEOUT== request: %ld", request);
        break;
    }
    if (trace) lines.push_back(std::move(text));
  }
  PendingChanged();
  const bool wake = ops_waiters_ > 0;
  metrics_.AddRate(oplist_fill_rate_id, expired.size());
  lock.unlock();
  if (wake) ops_ready_.notify_all();
  // One block: no other thread's line falls between them.
  if (!lines.empty()) {
    const auto block = logger_->BeginScope();
    for (const qsl::string& line : lines) logger_->Log(api, Level::kWarn, line);
  }
  return true;
}

}  // namespace quendalith::message_pipeline
