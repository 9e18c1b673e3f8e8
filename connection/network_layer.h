// NetworkLayer: the network side of one connection. It owns the bounded
// send and receive queues between the connection and its op pipeline, the
// writer thread that serialises and hands every outgoing message to the
// networking stack, the stack's established connection (behind
// NetworkStack), and the connection's first error.
//
// Threads and roles:
//  - connect thread: Setup, StartNetworkThreads (before any other thread
//    of this layer exists);
//  - user's thread: Send, Flush, CheckConnectionStatus, queue sizes,
//    GetLogger, GetMetricSamples, Shutdown, and the destructor;
//  - pipeline thread: Recv, Send, Shutdown(code, message);
//  - writer thread: pops the send queue and calls the stack;
//  - stack threads: OnStackMessage, OnStackError;
//  - decoding helper: decodes every other piece of a long received run
//    while the stack's thread decodes the piece before it (StageRun).
// Data moves between threads only through the two queues; a serialised
// component update may wait in its sending thread's byte ring
// (`send_bytes_`), which only the send queue's item for it refers to: the
// writer releases the bytes once the stack has taken them.
//
// The first-error latch (Latch) stores the error under `status_mutex_` and
// clears `running_` there; Setup sets `running_` under the same mutex, and
// only while nothing is latched, so an error that arrives between the
// stack's connect and Setup's end is never overwritten by a running flag
// (the writer would then never stop). Lock order: `status_mutex_` is
// released before the queues are shut down, before `closed_mutex_` is
// taken and before anything is logged: a user's log sink or filter may ask
// for the status, which takes it. No lock of this layer is held while the
// logger runs.
//
// Shutdown from any side only latches; the writer and the decoding helper
// are joined once, by StopAndJoin, which the destructor calls (the
// connection calls it first, before it destroys the pipeline).
#ifndef QUENDALITH_CONNECTION_NETWORK_LAYER_H_
#define QUENDALITH_CONNECTION_NETWORK_LAYER_H_

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <variant>

#include "connection/network_stack.h"
#include "foundations/api_logger.h"
#include "foundations/blocking_relaxed_queue.h"
#include "foundations/callback_scope.h"
#include "foundations/helper_thread.h"
#include "foundations/internal_metrics.h"
#include "foundations/metric_declaration.h"
#include "foundations/producer_byte_rings.h"
#include "foundations/producer_ring_queue.h"
#include "foundations/logger.h"
#include "foundations/result.h"
#include "pipeline/global_data.h"
#include "pipeline/pipeline_network.h"
#include "quendalith/c_worker.h"

namespace quendalith {

class NetworkLayer final : public message_pipeline::PipelineNetwork {
 public:
  struct FlushToken {};
  // A message serialised into a sending thread's byte ring: its `size`
  // bytes end at `end` there.
  struct RingMessage {
    concurrency::producer_byte_rings::Ring* ring = nullptr;
    std::uint64_t end = 0;
    std::int64_t stream_id = 0;
    std::uint32_t size = 0;
  };
  using SendItem = std::variant<OutgoingMessagePtr, FlushToken, RingMessage>;
  using Status = Result<result_detail::PlaceholderT, shunt::ErrorCode>;

  static constexpr std::string_view kLocalShutdownMessage = "connection shut down locally";
  static constexpr std::string_view kNoStackMessage = "login flow failed";
  static constexpr std::string_view kReceiveOutOfMemoryMessage =
      "out of memory while receiving a message";
  static constexpr std::string_view kSendOutOfMemoryMessage = "out of memory while sending a message";

  NetworkLayer(InternalMetrics& metrics, std::uint64_t send_capacity,
               std::uint64_t receive_capacity);
  ~NetworkLayer() override;
  NetworkLayer(const NetworkLayer&) = delete;
  NetworkLayer& operator=(const NetworkLayer&) = delete;

  // Connect thread: takes the connection's logger, makes the connection
  // attempt through `connector` and, on success, keeps the stack and sets
  // the running flag (unless an error is already latched). A failure is
  // returned unchanged; nothing is latched then. `cancelled` (may be null)
  // is handed to the connector: once set, the attempt gives up.
  [[nodiscard]] Result<shunt::WorkerConfiguration, shunt::ErrorCode> Setup(
      StackConnector connector, std::shared_ptr<logging::Logger> logger,
      const std::atomic<bool>* cancelled = nullptr);
  // Where the writer reports a payload it refuses (see
  // OutgoingMessage::RefusedPayloadCall): an error log op naming the call
  // and the error, and a command request's failure op. Set before the
  // writer starts; without it such a payload fails the connection as any
  // other that cannot be made.
  void ReportRefusedPayloadsTo(Logger& api_logger, message_pipeline::GlobalData& requests) {
    api_logger_ = &api_logger;
    requests_ = &requests;
  }
  // Starts the writer thread under the send mask; nothing when set-up
  // failed or an error is latched.
  void StartNetworkThreads(const worker::c::Worker_ThreadAffinityParameters& affinity);

  // Success while running; afterwards the latched error (success when
  // nothing was latched, e.g. after a failed Setup).
  Status CheckConnectionStatus() const;
  // True when the latched error lost its text for lack of memory (it is
  // then PAYLOAD with an empty text): the connection reports itself out of
  // memory.
  bool LostErrorText() const;
  std::uint64_t GetSendQueueSize() const { return send_queue_.size(); }
  std::uint64_t GetRecvQueueSize() const { return receive_queue_.size(); }
  std::shared_ptr<logging::Logger> GetLogger() const { return logger_; }
  InternalMetrics::MetricSamples GetMetricSamples();

  // The owners of the scopes (see CallbackScope) its connection marks its
  // own threads and callbacks with. Set before any thread sends.
  void SetOwnScopes(const std::array<const void*, 4>& owners) { own_scopes_ = owners; }

  // PipelineNetwork. Send waits while the send queue is full, unless the
  // calling thread is inside a scope that is not its connection's (a
  // callback or a thread of another connection): such a send never waits,
  // since the thread that would make room may itself be waiting for that
  // other connection's queue. Its call is refused before it gets here once
  // the queue holds its capacity (RefusesSendPastBound); one that passed
  // that check while another thread filled the queue is still queued, past
  // the capacity by at most one message per such thread. After a shutdown
  // it never waits, and the message is never sent. Without memory for the
  // thread's place in the queue it throws std::bad_alloc (as do
  // SendSerialized and Flush, which wait, or not, alike).
  bool Recv(message_pipeline::ReceivedMessage& message) override;
  std::size_t RecvBatch(std::span<message_pipeline::ReceivedMessage> out) override;
  void Send(OutgoingMessagePtr message) override;
  // Send without waiting, for a thread that must not wait on the peer: a
  // message the queue has no room for now (or after a shutdown, or without
  // memory for the thread's place) is dropped; false then.
  bool TrySend(OutgoingMessagePtr message);
  // Sends a message of `size` serialised bytes that `write(out)` writes at
  // `out` (false: it failed), as Send would, without a block of its own:
  // the bytes go into the calling thread's byte ring. False when there is
  // no room there now, or when `write` fails: nothing is sent then, and
  // the caller sends the message another way.
  template <typename Write>
  bool SendSerialized(std::int64_t stream_id, std::size_t size, Write&& write) {
    // A send that must not wait takes Send's way.
    if (!MayWaitForRoom()) [[unlikely]] return false;
    const auto reservation = send_bytes_.reserve(size);
    if (reservation.ring == nullptr) return false;
    // The locked operations (the count, the queue's place) come before the
    // bytes are written: those stores then drain while the caller goes on,
    // instead of stalling the next locked operation. (A write that fails
    // is an internal fault; the insert is then counted once more by the
    // caller's other way.)
    kSendQueueInserts.Add(metrics_);
    // Refused once shut down: dropped at once, as Send drops it.
    const auto place = send_queue_.reserve();
    if (!place) {
      ThrowUnlessShutDown();
      return true;
    }
    if (!write(reservation.bytes)) {
      send_queue_.cancel(place);
      return false;
    }
    concurrency::producer_byte_rings::commit(reservation);
    send_queue_.publish(place, SendItem(RingMessage{reservation.ring, reservation.end, stream_id,
                                             static_cast<std::uint32_t>(size)}));
    return true;
  }
  // Whether a send call on the calling thread must be refused rather than
  // queued: it may not wait for room (see Send) and the send queue already
  // holds its capacity. A sender that keeps going while the peer reads
  // nothing must not grow the queue without bound.
  bool RefusesSendPastBound() const {
    if (MayWaitForRoom()) [[likely]] return false;
    return send_queue_.size() >= send_queue_.capacity();
  }
  // Latches the error and stops the queues and the stack; never joins, so
  // any thread may call it.
  void Shutdown(shunt::ErrorCode code, std::string_view message) override;
  // The same with LOCAL_SHUTDOWN "connection shut down locally".
  void Shutdown();
  // Latches LOCAL_SHUTDOWN and stops the queues without calling the stack
  // or waiting for it: safe inside a user's callback on any thread, also a
  // stack thread that holds the stack's locks. The writer thread, which
  // holds no lock of the stack, then asks the stack to shut down as it ends
  // (StopAndJoin does when there is no writer).
  void StopQueues();
  // A flush request, taken in order with the messages this thread sent.
  void Flush();
  // User's thread, once threads may run: latches the local shutdown and
  // joins the writer thread. Later calls do nothing more.
  void StopAndJoin();
  // After StopAndJoin, with no other thread of the connection left but the
  // stack's: destroys the stack, whose threads (and the log lines they
  // write while it closes) end with it.
  void ReleaseStack();
  // After StopAndJoin: waits for Send calls still in progress on other
  // threads, then destroys every message left in the send queue. Later
  // sends are dropped at once.
  void DropQueuedMessages();

  // Called by the stack (bound by Setup); public for stacks and tests. They
  // throw nothing: running out of memory fails the connection with PAYLOAD
  // "out of memory while receiving a message".
  void OnStackMessage(qsl::small_devector<std::uint8_t>&& bytes);
  // A run of messages, as OnStackMessage each, queued together: one wait
  // for room and one wake-up of the pipeline per run.
  void OnStackMessages(std::span<qsl::small_devector<std::uint8_t>> run);
  // The same for a run of views valid during the call: a plain update is
  // decoded straight from its view, anything else copied first.
  void OnStackViews(std::span<const std::span<const std::uint8_t>> run);
  void OnStackError(const ErrorT<shunt::ErrorCode>& error);

 private:
  // After the send queue refused an item: std::bad_alloc unless it was shut
  // down (then the item is dropped as documented).
  void ThrowUnlessShutDown() const;
  // Whether a send on the calling thread may wait for room: on a thread in
  // no scope (the user's, outside callbacks) or in this connection's alone.
  bool MayWaitForRoom() const {
    if (!CallbackScope::AnyOnThread()) [[likely]] return true;
    return CallbackScope::OnlyInside(own_scopes_);
  }
  // Queues `item`, waiting for room as MayWaitForRoom allows.
  [[nodiscard]] bool Queue(SendItem&& item);
  // Latches, stops the queues, asks the stack to shut down and waits until
  // it reports the end of the connection.
  void Latch(shunt::ErrorCode code, std::string_view message);
  void LatchAndStopQueues(shunt::ErrorCode code, std::string_view message);
  // Asks the stack to shut down unless it has reported its end; never
  // waits. Writer thread, as it ends.
  void RequestStackShutdown();
  // A stack thread's message could not be taken for lack of memory.
  void FailReceiving();
  // The writer thread ran out of memory: latched (PAYLOAD, not waited for);
  // the writer then ends and asks the stack to shut down.
  void FailSending();
  void WriterThread();
  // Writes batch_[0, count) in order, runs of serialised messages as one
  // stack call; false once the layer stopped running (the items not
  // reached stay in batch_).
  bool WriteBatch(std::size_t count, qsl::vector<std::uint8_t>& buffer);
  void WriteMessage(OutgoingMessagePtr message, qsl::vector<std::uint8_t>& buffer);
  // A payload Message() refused: the user is told, nothing is sent.
  void ReportRefusedPayload(const OutgoingMessage& message, const char* call,
                            std::string_view error);
  // Traffic lines for serialised bytes, then the bytes to the stack.
  void WriteTracedBytes(std::span<const std::uint8_t> bytes, std::int64_t stream_id);
  // What OnStackMessage queues for `bytes`.
  message_pipeline::ReceivedMessage ToReceived(qsl::small_devector<std::uint8_t>&& bytes);
  using Staged = qsl::vector<message_pipeline::ReceivedMessage>;
  // Slot i of `staged`: a message an earlier run moved out (so empty), or
  // a new empty one. Filled in place, each is moved only into the queue.
  static message_pipeline::ReceivedMessage& StagedSlot(Staged& staged, std::size_t i);
  // Puts into `slot` what ToReceived gives for the bytes.
  void Stage(message_pipeline::ReceivedMessage& slot, std::span<const std::uint8_t> bytes);
  void Stage(message_pipeline::ReceivedMessage& slot, qsl::small_devector<std::uint8_t>& bytes);
  // Queues staged[0, count) (what a shut-down queue refuses is dropped, as
  // a single push's would be).
  void QueueStaged(Staged& staged, std::size_t count);
  // How many of the `left` received messages go to the pipeline in the
  // next piece.
  std::size_t NextRunLength(std::size_t left) const;
  // Decodes a piece of a run into staged[0, piece.size()); out of memory,
  // nothing stays staged and the exception goes on.
  template <typename Message>
  void StagePiece(Staged& staged, std::span<Message> piece, std::ptrdiff_t front_bytes);
  // Decodes a run of received messages (owned or views) and queues them
  // in pieces, every other piece of a long run decoded by the helper.
  template <typename Message>
  void StageRun(std::span<Message> run, std::ptrdiff_t front_bytes);
  template <typename Message>
  struct HelpedPiece;
  template <typename Message>
  static void StageHelpedPiece(void* piece);

  std::array<const void*, 4> own_scopes_{this};
  std::unique_ptr<NetworkStack> stack_;
  std::shared_ptr<logging::Logger> logger_;
  Logger* api_logger_ = nullptr;
  message_pipeline::GlobalData* requests_ = nullptr;
  InternalMetrics& metrics_;
  static const RateMetric<NetworkLayer> kSendQueueInserts;
  // Declared before the queue: a ring message still queued at destruction
  // names its ring.
  concurrency::producer_byte_rings send_bytes_;
  concurrency::producer_ring_queue<SendItem> send_queue_;
  // The writer's items taken from the send queue in one go; only the
  // writer touches it while it runs.
  std::array<SendItem, 64> batch_;
  // Views of the serialised messages of batch_ gathered for one stack call.
  std::array<shunt::RawSend, 64> raw_;
  concurrency::blocking_relaxed_queue<message_pipeline::ReceivedMessage> receive_queue_;
  // A run of received messages on its way into receive_queue_, and the
  // emptied slots of earlier runs behind it; only the stack's thread
  // delivering messages touches it (one at a time).
  Staged staged_;
  // The same for the pieces the decoding helper stages (it and the stack's
  // thread take turns: the stack's thread touches it only once the helper
  // has ended its piece).
  Staged helper_staged_;
  // Decodes every other piece of a long run alongside the stack's thread,
  // which is the busiest on the way in. It waits awake for the next piece
  // about as long as the pipeline thread waits during a burst.
  static constexpr std::chrono::microseconds kHelperAwakeWait{200};
  HelperThread decode_helper_{kHelperAwakeWait};
  // A received message was lost for lack of memory: nothing later is taken.
  std::atomic<bool> receive_failed_{false};
  // Pipeline thread: how many messages its last RecvBatch took, and how
  // long it then waits awake for more before sleeping: a little after any
  // message, longer (yielding its core) after a part of a burst, whose
  // next part usually comes sooner than a sleeping thread is woken.
  std::size_t last_run_ = 0;
  static constexpr std::chrono::microseconds kAwakeWait{20};
  static constexpr std::size_t kBurstRun = 16;
  static constexpr std::chrono::microseconds kBurstAwakeWait{200};
  std::thread writer_thread_;
  std::atomic<bool> running_{false};
  bool closed_ = false;
  std::mutex closed_mutex_;
  std::condition_variable closed_changed_;
  mutable std::mutex status_mutex_;
  Status status_;
  bool lost_error_text_ = false;  // under status_mutex_
  std::mutex join_mutex_;
};

}  // namespace quendalith

#endif  // QUENDALITH_CONNECTION_NETWORK_LAYER_H_
