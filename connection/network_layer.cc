#include "connection/network_layer.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <span>
#include <utility>

#include "foundations/callback_scope.h"
#include "foundations/metric_declaration.h"
#include "foundations/prefetch.h"
#include "connection/schema_data_logging.h"
#include "foundations/library_thread.h"
#include "foundations/spin_wait.h"

namespace quendalith {
namespace {

using logging::Category;
using logging::Level;

const RateMetric<NetworkLayer> kReceiveQueueInserts{"connection_receive_queue_fill_rate"};

// How far ahead the writer asks for a queued message's lines, and how many
// (the object and a typical small message behind it).
constexpr std::size_t kPrefetchAhead = 4;
constexpr std::size_t kPrefetchLines = 5;
// The same for received messages, decoded on the stack's thread.
constexpr std::size_t kReceivedPrefetchAhead = 3;
constexpr std::size_t kReceivedPrefetchBytes = 320;
// The shortest piece worth handing to the decoding helper.
constexpr std::size_t kMinHelpedPiece = 8;

}  // namespace

const RateMetric<NetworkLayer> NetworkLayer::kSendQueueInserts{"connection_send_queue_fill_rate"};

NetworkLayer::NetworkLayer(InternalMetrics& metrics, std::uint64_t send_capacity,
                           std::uint64_t receive_capacity)
    : logger_(std::make_shared<logging::Logger>(logging::LogsinkConfigs{})),
      metrics_(metrics),
      send_queue_(send_capacity),
      receive_queue_(receive_capacity) {
  metrics_.EnableFor<NetworkLayer>();
}

NetworkLayer::~NetworkLayer() {
  StopAndJoin();
  // The stack goes first: its threads may still be inside our callbacks
  // until it is destroyed.
  stack_.reset();
}

Result<shunt::WorkerConfiguration, shunt::ErrorCode> NetworkLayer::Setup(
    StackConnector connector, std::shared_ptr<logging::Logger> logger,
    const std::atomic<bool>* cancelled) {
  if (logger != nullptr) logger_ = std::move(logger);
  NetworkStackCallbacks callbacks;
  callbacks.cancelled = cancelled;
  callbacks.message = [this](qsl::small_devector<std::uint8_t>&& bytes) {
    OnStackMessage(std::move(bytes));
  };
  callbacks.messages = [this](std::span<qsl::small_devector<std::uint8_t>> run) {
    OnStackMessages(run);
  };
  callbacks.views = [this](std::span<const std::span<const std::uint8_t>> run) {
    OnStackViews(run);
  };
  callbacks.error = [this](const ErrorT<shunt::ErrorCode>& error) { OnStackError(error); };
  auto established = connector(std::move(callbacks));
  if (!established.ok()) return established.forward_error();
  if (established.value().stack == nullptr) {
    return MakeError(shunt::ErrorCode::LOCAL_SHUTDOWN, kNoStackMessage);
  }
  stack_ = std::move(established.value().stack);
  {
    // The stack may already have ended the connection (its error callback
    // latched): the running flag then stays down.
    std::lock_guard lock(status_mutex_);
    if (status_.ok()) running_.store(true, std::memory_order_seq_cst);
  }
  return std::move(established.value().configuration);
}

void NetworkLayer::StartNetworkThreads(const worker::c::Worker_ThreadAffinityParameters& affinity) {
  if (!running_.load()) return;
  if (stack_ == nullptr) {
    Latch(shunt::ErrorCode::LOCAL_SHUTDOWN, kNoStackMessage);
    return;
  }
  if (writer_thread_.joinable()) return;
  writer_thread_ = std::thread([this, mask = affinity.send_threads_affinity_mask] {
    // Serialize callbacks run here: marked as the connection's callbacks.
    const CallbackScope callbacks(this);
    detail::RunLibraryThread(mask, [this] { WriterThread(); }, [this]() noexcept {
      FailSending();
      RequestStackShutdown();
    });
  });
  decode_helper_.Start(affinity.receive_threads_affinity_mask);
}

NetworkLayer::Status NetworkLayer::CheckConnectionStatus() const {
  if (running_.load()) return Status();
  std::lock_guard lock(status_mutex_);
  return status_;
}

bool NetworkLayer::LostErrorText() const {
  std::lock_guard lock(status_mutex_);
  return lost_error_text_;
}

InternalMetrics::MetricSamples NetworkLayer::GetMetricSamples() {
  if (stack_ == nullptr) return {};
  return stack_->GetMetricSamples();
}

bool NetworkLayer::Recv(message_pipeline::ReceivedMessage& message) {
  auto item = receive_queue_.pop();
  if (!item) return false;
  message = std::move(*item);
  return true;
}

std::size_t NetworkLayer::RecvBatch(std::span<message_pipeline::ReceivedMessage> out) {
  // While messages stream in, the next run usually follows within some
  // microseconds: waiting for it awake spares the receiving thread the
  // call that wakes this one.
  const auto ready = [this] { return receive_queue_.size() != 0 || receive_queue_.is_shut_down(); };
  if (last_run_ >= kBurstRun) {
    (void)YieldUntil(ready, kBurstAwakeWait);
  } else if (last_run_ != 0) {
    (void)SpinUntil(ready, kAwakeWait);
  }
  last_run_ = receive_queue_.pop_bulk(out.data(), out.size());
  return last_run_;
}

void NetworkLayer::Send(OutgoingMessagePtr message) {
  // A message that could not be allocated: the caller's boundary reports it.
  // A message missing a part that could not be allocated is never queued.
  if (message == nullptr || message->Incomplete()) throw std::bad_alloc();
  kSendQueueInserts.Add(metrics_);
  // Once shut down nothing is sent: the queue refuses at once rather than
  // fill up, and a refused message is destroyed here, still counted.
  SendItem item(std::move(message));
  if (!Queue(std::move(item))) ThrowUnlessShutDown();
}

bool NetworkLayer::Queue(SendItem&& item) {
  if (MayWaitForRoom()) [[likely]] return send_queue_.push(std::move(item));
  // Its call found room (RefusesSendPastBound); a thread that filled the
  // queue since must not make it wait, nor lose what the call already
  // answered for.
  return send_queue_.push_past_bound(std::move(item));
}

bool NetworkLayer::TrySend(OutgoingMessagePtr message) {
  if (message == nullptr || message->Incomplete()) return false;
  SendItem item(std::move(message));
  if (!send_queue_.try_push(std::move(item))) return false;
  kSendQueueInserts.Add(metrics_);
  return true;
}

void NetworkLayer::ThrowUnlessShutDown() const {
  // Refused while running: no memory for this thread's place in the queue.
  // The caller's boundary reports it rather than the item vanishing.
  if (!send_queue_.is_shut_down()) throw std::bad_alloc();
}

void NetworkLayer::ReleaseStack() { stack_.reset(); }

void NetworkLayer::DropQueuedMessages() {
  // The writer has ended: what it took and left comes first. The queue
  // waits for pushes already past their shut-down check.
  for (SendItem& item : batch_) item = SendItem();
  send_queue_.clear_after_shutdown();
}

// GCC 12 at -O1 (the sanitizer builds) takes the variant's move of a flush
// token for a read of the other alternatives' storage.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
void NetworkLayer::Flush() {
  if (!Queue(SendItem(FlushToken{}))) ThrowUnlessShutDown();
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

void NetworkLayer::Shutdown(shunt::ErrorCode code, std::string_view message) {
  Latch(code, message);
}

void NetworkLayer::Shutdown() { Shutdown(shunt::ErrorCode::LOCAL_SHUTDOWN, kLocalShutdownMessage); }

void NetworkLayer::StopQueues() {
  LatchAndStopQueues(shunt::ErrorCode::LOCAL_SHUTDOWN, kLocalShutdownMessage);
}

void NetworkLayer::StopAndJoin() {
  Shutdown();
  std::lock_guard lock(join_mutex_);
  if (writer_thread_.joinable()) writer_thread_.join();
  decode_helper_.Stop();
}

message_pipeline::ReceivedMessage NetworkLayer::ToReceived(
    qsl::small_devector<std::uint8_t>&& bytes) {
  // A plain component update, the bulk of a busy connection, is decoded
  // from its bytes without an envelope, unless the envelope is logged.
  if (!InboundSchemaDataWanted(*logger_)) {
    if (auto decoded = message_pipeline::DecodePlainUpdateMessage(
            std::span<const std::uint8_t>(bytes.data(), bytes.size()))) {
      return message_pipeline::DecodedMessage(std::move(*decoded));
    }
  }
  // A message that does not parse is queued all the same: the pipeline
  // thread reports the envelope's error.
  auto received = message_pipeline::ParseReceivedMessage(std::move(bytes));
  LogInboundSchemaData(*logger_, *received.parsed->envelope);
  message_pipeline::DecodeAhead(received);
  return received;
}

message_pipeline::ReceivedMessage& NetworkLayer::StagedSlot(Staged& staged, std::size_t i) {
  if (i == staged.size()) staged.emplace_back();
  return staged[i];
}

void NetworkLayer::Stage(message_pipeline::ReceivedMessage& slot,
                         std::span<const std::uint8_t> bytes) {
  // Decoded whole here, although this thread is the busiest on the way in:
  // the parse left to the pipeline thread would wait there for each
  // update's lines, just written on this core (measured 1.3-2x slower).
  if (!InboundSchemaDataWanted(*logger_)) {
    // The slot's envelope, if it had one, was moved out with it.
    if (message_pipeline::DecodePlainUpdateMessage(bytes, slot.decoded.emplace())) {
      slot.parsed.reset();
      return;
    }
  }
  // The envelope refers to its bytes: they get a block of their own.
  slot = ToReceived(qsl::small_devector<std::uint8_t>(bytes.data(), bytes.size()));
}

void NetworkLayer::Stage(message_pipeline::ReceivedMessage& slot,
                         qsl::small_devector<std::uint8_t>& bytes) {
  slot = ToReceived(std::move(bytes));
}

void NetworkLayer::OnStackMessage(qsl::small_devector<std::uint8_t>&& bytes) {
  if (receive_failed_.load(std::memory_order_relaxed)) return;
  try {
    // Refused while running: no memory for the queue's blocks.
    if (!receive_queue_.push(ToReceived(std::move(bytes))) && !receive_queue_.is_shut_down()) {
      FailReceiving();
    }
  } catch (const std::bad_alloc&) {
    FailReceiving();
    return;
  }
  kReceiveQueueInserts.Add(metrics_);
}

void NetworkLayer::FailReceiving() {
  // On the stack's thread, which nothing above catches on: the connection
  // fails instead. Only latched: the stack reports its end on this thread,
  // so it is not waited for here (StopAndJoin asks it to shut down).
  // Nothing later is taken either: the pipeline must not skip the lost
  // message, and must drain (a shut-down queue still takes what has room).
  receive_failed_.store(true, std::memory_order_relaxed);
  LatchAndStopQueues(shunt::ErrorCode::PAYLOAD, kReceiveOutOfMemoryMessage);
}

std::size_t NetworkLayer::NextRunLength(std::size_t left) const {
  // While the pipeline thread waits for messages, it gets them in smaller
  // runs: it starts sooner, and the last run of a burst leaves less work
  // behind the last message.
  constexpr std::size_t kChunk = 64;
  constexpr std::size_t kHungryChunk = 16;
  return std::min(receive_queue_.size() == 0 ? kHungryChunk : kChunk, left);
}

template <typename Message>
void NetworkLayer::StagePiece(Staged& staged, std::span<Message> piece,
                              std::ptrdiff_t front_bytes) {
  // The messages were written on the stack's core: a message's lines (and
  // what lies `front_bytes` in front of them, such as the size word read
  // when its block is freed) are asked for a few messages ahead, so that
  // their misses overlap the decoding of the messages before it.
  const auto prefetch = [&piece, front_bytes](std::size_t j) {
    if (j >= piece.size() || piece[j].empty()) return;
    const std::size_t size = std::min(piece[j].size(), kReceivedPrefetchBytes);
    PrefetchLines(piece[j].data(), front_bytes, static_cast<std::ptrdiff_t>(size), false);
  };
  for (std::size_t j = 0; j < kReceivedPrefetchAhead; ++j) prefetch(j);
  try {
    for (std::size_t i = 0; i < piece.size(); ++i) {
      prefetch(i + kReceivedPrefetchAhead);
      Stage(StagedSlot(staged, i), piece[i]);
    }
  } catch (...) {
    // Out of memory: the piece is dropped, and no slot keeps a message.
    staged.clear();
    throw;
  }
}

template <typename Message>
struct NetworkLayer::HelpedPiece {
  NetworkLayer* layer;
  std::span<Message> messages;
  std::ptrdiff_t front_bytes;
  bool failed;
};

template <typename Message>
void NetworkLayer::StageHelpedPiece(void* context) {
  auto& piece = *static_cast<HelpedPiece<Message>*>(context);
  try {
    piece.layer->StagePiece(piece.layer->helper_staged_, piece.messages, piece.front_bytes);
  } catch (...) {
    piece.failed = true;
  }
}

template <typename Message>
void NetworkLayer::StageRun(std::span<Message> run, std::ptrdiff_t front_bytes) {
  // Envelopes that are logged keep their order in the log: one thread.
  const bool helped = !InboundSchemaDataWanted(*logger_);
  while (!run.empty()) {
    const std::size_t count = NextRunLength(run.size());
    // The piece after this one goes to the helper, which decodes it while
    // this thread decodes its own; both are queued in order.
    HelpedPiece<Message> help{this, {}, front_bytes, false};
    if (helped && run.size() - count >= kMinHelpedPiece) {
      help.messages = run.subspan(count, std::min(count, run.size() - count));
      if (!decode_helper_.Offer(&StageHelpedPiece<Message>, &help)) help.messages = {};
    }
    try {
      StagePiece(staged_, run.first(count), front_bytes);
    } catch (...) {
      // The helper's piece refers to the run: it ends (or comes back)
      // before the run is let go.
      if (!help.messages.empty() && !decode_helper_.Reclaim()) helper_staged_.clear();
      throw;
    }
    QueueStaged(staged_, count);
    if (!help.messages.empty()) {
      if (decode_helper_.Reclaim()) {
        StagePiece(helper_staged_, help.messages, front_bytes);
      } else if (help.failed) {
        throw std::bad_alloc();
      }
      QueueStaged(helper_staged_, help.messages.size());
    }
    run = run.subspan(count + help.messages.size());
  }
}

void NetworkLayer::OnStackMessages(std::span<qsl::small_devector<std::uint8_t>> run) {
  try {
    StageRun(run, 16);
  } catch (const std::bad_alloc&) {
    FailReceiving();
  }
}

void NetworkLayer::OnStackViews(std::span<const std::span<const std::uint8_t>> run) {
  // Views lie one after another in blocks the stack's thread wrote.
  try {
    StageRun(run, 0);
  } catch (const std::bad_alloc&) {
    FailReceiving();
  }
}

void NetworkLayer::QueueStaged(Staged& staged, std::size_t count) {
  // Those taken stay behind moved out, as empty slots for the next run.
  // What a shut-down queue refuses is dropped, as a single push's would be;
  // refused while running, there was no memory for the queue's blocks.
  if (receive_failed_.load(std::memory_order_relaxed) ||
      receive_queue_.push_bulk(staged.data(), count) != count) {
    staged.clear();
    if (!receive_queue_.is_shut_down()) FailReceiving();
  }
  kReceiveQueueInserts.Add(metrics_, count);
}

void NetworkLayer::OnStackError(const ErrorT<shunt::ErrorCode>& error) {
  LatchAndStopQueues(error.code, error.message);
  // The last touch of this layer from the stack's thread: a waiter in
  // Latch may destroy the layer as soon as the mutex is released.
  std::lock_guard lock(closed_mutex_);
  closed_ = true;
  closed_changed_.notify_all();
}

void NetworkLayer::Latch(shunt::ErrorCode code, std::string_view message) {
  LatchAndStopQueues(code, message);
  {
    // Before `stack_` is read: once the stack reported its end the owner
    // may release it (ReleaseStack) while a late caller gets here.
    std::lock_guard lock(closed_mutex_);
    if (closed_) return;
  }
  if (stack_ == nullptr) return;
  try {
    stack_->RequestShutdown();
  } catch (const std::bad_alloc&) {
    // Often a library thread's own out of memory, where nothing above
    // catches. The latch holds and the queues are stopped; the writer,
    // which they end, asks the stack again (and Destroy does), so the
    // stack's end is not waited for here.
    return;
  }
  std::unique_lock lock(closed_mutex_);
  closed_changed_.wait(lock, [this] { return closed_; });
}

void NetworkLayer::LatchAndStopQueues(shunt::ErrorCode code, std::string_view message) {
  bool latched = false;
  {
    std::lock_guard lock(status_mutex_);
    if (status_.ok()) {
      // The latch must hold and the queues stop even when memory has run
      // out. Without memory for the text the failure is that: PAYLOAD, and
      // the connection reports itself out of memory instead of giving an
      // empty reason.
      try {
        status_ = Status(ErrorT<shunt::ErrorCode>{code, qsl::string(message)});
      } catch (const std::bad_alloc&) {
        status_ = Status(ErrorT<shunt::ErrorCode>{shunt::ErrorCode::PAYLOAD, {}});
        lost_error_text_ = true;
      }
      running_.store(false, std::memory_order_seq_cst);
      latched = true;
    }
  }
  // Logged once the mutex is released: a sink or filter may ask for the
  // status, which takes it. `message` is the caller's, so the text is the
  // one just latched.
  if (latched) {
    const Level level = code == shunt::ErrorCode::LOCAL_SHUTDOWN ? Level::kInfo : Level::kError;
    try {
      logger_->LogComputed(Category::kNetStatus, level, [&] {
        qsl::string text("shutting down with code ");
        text += shunt::ErrorCodeToString(code);
        text += ": ";
        text += message;
        return text;
      });
    } catch (const std::bad_alloc&) {
    }
  }
  // Every wait on the queues ends, also a stack thread blocked on a full
  // receive queue, before anyone waits for that stack.
  send_queue_.shutdown();
  receive_queue_.shutdown();
}

void NetworkLayer::WriterThread() {
  qsl::vector<std::uint8_t> buffer;
  // Every item queued when the writer wakes is taken at once (one wait,
  // one release of their slots), then written in order.
  try {
    while (running_.load()) {
      const std::size_t count = send_queue_.pop_bulk(batch_.data(), batch_.size());
      if (count == 0) break;
      if (!WriteBatch(count, buffer)) break;
    }
  } catch (const std::bad_alloc&) {
    FailSending();
  }
  // The writer ends only once the layer has stopped, and whoever stopped it
  // may not have closed the stack: a failure inside a user's callback, on
  // a stack thread that holds the stack's locks, or a stack thread out of
  // memory, only latches. This thread holds no lock of the stack, so it
  // asks; the peer sees the end now rather than at Destroy.
  RequestStackShutdown();
}

void NetworkLayer::RequestStackShutdown() {
  {
    std::lock_guard lock(closed_mutex_);
    if (closed_) return;
  }
  try {
    stack_->RequestShutdown();
  } catch (const std::bad_alloc&) {
    // Asked again by StopAndJoin.
  }
}

void NetworkLayer::FailSending() {
  // Nothing above the writer catches: the connection fails instead. What
  // the batch still holds is dropped with the queue (DropQueuedMessages).
  LatchAndStopQueues(shunt::ErrorCode::PAYLOAD, kSendOutOfMemoryMessage);
}

bool NetworkLayer::WriteBatch(std::size_t count, qsl::vector<std::uint8_t>& buffer) {
  // Traffic lines need each message's envelope: one at a time then.
  const bool traced = logger_->IsEnabled(Category::kSent | Category::kNet, Level::kInfo);
  std::size_t first = 0;  // batch_[first, i) are gathered in raw_
  std::size_t gathered = 0;
  // One stack call for the gathered run; its messages are freed after it,
  // here on the writer thread, as single writes free theirs.
  const auto send_gathered = [&](std::size_t end) {
    if (gathered != 0) stack_->SendRawBatch({raw_.data(), gathered});
    for (std::size_t j = first; j < end; ++j) {
      // Ring bytes are free again once the stack has taken them. Their
      // lines leave this core's cache first: the sending thread rewrites
      // them next, and on some core pairs each line it has to take back
      // from here costs it a whole transfer.
      if (const auto* ring_message = std::get_if<RingMessage>(&batch_[j])) {
        EvictLines(ring_message->ring->at(ring_message->end, ring_message->size),
                   ring_message->size);
        ring_message->ring->release(ring_message->end);
      }
      batch_[j] = SendItem();
    }
    gathered = 0;
    first = end;
  };
  // The messages were written on the caller's core: their lines are asked
  // for a few messages ahead, so the misses overlap instead of each
  // stalling the header read and then the copy into the stream.
  const auto prefetch = [&](std::size_t j) {
    if (j >= count) return;
    if (const auto* message = std::get_if<OutgoingMessagePtr>(&batch_[j])) {
      PrefetchLines(message->get(), 0, static_cast<std::ptrdiff_t>(kPrefetchLines) * kCacheLine,
                    false);
    } else if (const auto* ring_message = std::get_if<RingMessage>(&batch_[j])) {
      PrefetchLines(ring_message->ring->at(ring_message->end, ring_message->size), 0,
                    ring_message->size, false);
    }
  };
  for (std::size_t j = 0; j < kPrefetchAhead; ++j) prefetch(j);
  for (std::size_t i = 0; i < count; ++i) {
    prefetch(i + kPrefetchAhead);
    // Nothing queued after a shutdown is sent: the rest of the batch is
    // destroyed with the queue's items, by DropQueuedMessages or the
    // destructor, on the user's thread.
    if (!running_.load()) {
      send_gathered(i);
      return false;
    }
    if (const auto* ring_message = std::get_if<RingMessage>(&batch_[i])) {
      const std::span<const std::uint8_t> bytes(
          ring_message->ring->at(ring_message->end, ring_message->size), ring_message->size);
      if (!traced) {
        raw_[gathered++] = {bytes, static_cast<std::uint64_t>(ring_message->stream_id)};
        continue;
      }
      send_gathered(i);
      WriteTracedBytes(bytes, ring_message->stream_id);
      send_gathered(i + 1);
      continue;
    }
    if (auto* message = std::get_if<OutgoingMessagePtr>(&batch_[i]); message != nullptr && !traced) {
      if (const auto bytes = (*message)->SerializedBytes(); !bytes.empty()) {
        raw_[gathered++] = {bytes, static_cast<std::uint64_t>((*message)->StreamId())};
        continue;
      }
    }
    send_gathered(i);
    SendItem item = std::move(batch_[i]);
    first = i + 1;
    if (std::holds_alternative<FlushToken>(item)) {
      stack_->Flush();
      continue;
    }
    WriteMessage(std::move(std::get<OutgoingMessagePtr>(item)), buffer);
  }
  send_gathered(count);
  return true;
}

void NetworkLayer::WriteMessage(OutgoingMessagePtr message, qsl::vector<std::uint8_t>& buffer) {
  const std::int64_t stream_id = message->StreamId();
  const bool traced = logger_->IsEnabled(Category::kSent | Category::kNet, Level::kInfo);
  if (const std::span<const std::uint8_t> bytes = message->SerializedBytes(); !bytes.empty()) {
    if (traced) {
      WriteTracedBytes(bytes, stream_id);
      return;
    }
    stack_->SendRaw(bytes.data(), bytes.size(), stream_id);
    return;
  }
  auto envelope = std::move(*message).Message();
  if (!envelope.ok()) {
    const char* call = message->RefusedPayloadCall();
    if (call != nullptr && api_logger_ != nullptr) {
      ReportRefusedPayload(*message, call, envelope.error().message);
      return;
    }
    Latch(shunt::ErrorCode::INVALID_ARGUMENT, envelope.error().message);
    return;
  }
  // The lines of one send are written together; the block is only worth
  // its thread-local look-up when traffic lines are wanted.
  if (traced) {
    logger_->Begin();
    LogOutboundSchemaData(*logger_, *envelope.value());
  }
  buffer.clear();
  auto serialized = envelope.value()->Serialize(buffer);
  if (serialized.ok()) stack_->SendRaw(buffer.data(), buffer.size(), stream_id);
  if (traced) logger_->End();
  if (!serialized.ok()) Latch(shunt::ErrorCode::PAYLOAD, serialized.error().message);
}

void NetworkLayer::ReportRefusedPayload(const OutgoingMessage& message, const char* call,
                                        std::string_view error) {
  qsl::string text(call);
  text += ": ";
  text += error;
  api_logger_->Log(worker::c::WORKER_LOG_LEVEL_ERROR, text);
  if (const std::int64_t id = message.RequestId(); id >= 0) requests_->FailUnsentRequest(id);
}

void NetworkLayer::WriteTracedBytes(std::span<const std::uint8_t> bytes, std::int64_t stream_id) {
  // The log reads the envelope's root: parse the bytes back for it.
  logger_->Begin();
  FromWorkerRoot envelope;
  if (envelope->MergeFrom(pbio::lib::ByteSpan(bytes.data(), bytes.size())).ok()) {
    LogOutboundSchemaData(*logger_, *envelope);
  }
  stack_->SendRaw(bytes.data(), bytes.size(), stream_id);
  logger_->End();
}

}  // namespace quendalith
