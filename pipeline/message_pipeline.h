// MessagePipeline: the receive side of a connection. Its pipeline thread
// takes each received envelope from the network, turns it into ops in a
// list of its own and hands them to the pending op list, which the user's
// thread takes with GetAndResetOpList. Its clean-up thread expires command
// requests once their deadlines pass (it sleeps while none is due).
//
// Back-pressure: the pending list holds at most `op_limit` ops (the receive
// queue's capacity) before the pipeline thread (and the clean-up thread)
// wait for the user to poll; the receive queue then fills and the network
// stops delivering. Nothing is dropped while the pipeline runs. Ops the
// pipeline thread has made but not handed over count against the limit.
//
// Threads and locks: the pipeline thread makes the ops of a received batch
// without the pipeline mutex, into its staging list, whole envelopes at a
// time; it hands them over under the mutex in one step (a swap when the
// pending list is empty, else a splice), so a poll never sees half of an
// envelope. The mutex guards the pending list and the waiter counts.
//
// Lock order, for the whole pipeline: the pipeline mutex, then at most one
// of GlobalData's (unknown ids, flags, authority: UpdateFlags takes the
// flags mutex under the pipeline mutex), never the other way round and
// never two of GlobalData's at once. The clean-up thread releases each
// request-map mutex before it takes the pipeline mutex.
//
// Producers waiting for room and users waiting for ops sleep on separate
// condition variables, and a change wakes a side only when someone of it
// waits.
#ifndef QUENDALITH_PIPELINE_MESSAGE_PIPELINE_H_
#define QUENDALITH_PIPELINE_MESSAGE_PIPELINE_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

#include "foundations/api_logger.h"
#include "foundations/internal_metrics.h"
#include "foundations/logger.h"
#include "pipeline/command_handler.h"
#include "pipeline/global_data.h"
#include "pipeline/op_list.h"
#include "pipeline/pipeline_network.h"
#include "pipeline/initial_configuration.h"

namespace quendalith::message_pipeline {

// What the handlers of one received message work with.
struct InternalData {
  Logger& api_logger;
  const std::shared_ptr<logging::Logger>& logger;
  GlobalData& state;
  OpList& ops;
  CommandHandler& commands;
  PipelineNetwork& network;
  bool dynamic_components;
};

struct PipelineParameters {
  bool enable_dynamic_components = false;
  // The receive queue's capacity; 0 counts as 1.
  std::uint64_t op_limit = 4096;
  // Applied by both threads before they run (0 leaves the affinity alone).
  std::uint64_t receive_threads_affinity_mask = 0;
};

class MessagePipeline {
 public:
  MessagePipeline(Logger& api_logger, std::shared_ptr<logging::Logger> logger,
                  PipelineNetwork& network, InternalMetrics& metrics, GlobalData& state,
                  CommandHandler& commands, const PipelineParameters& parameters);
  // Stops and joins both threads, then frees the pending list.
  ~MessagePipeline();
  // Stops and joins both threads (the owner's destructor, before it
  // destroys what their callbacks may reach); later calls do nothing more.
  void Stop();
  MessagePipeline(const MessagePipeline&) = delete;
  MessagePipeline& operator=(const MessagePipeline&) = delete;

  // Applies the configuration, then starts the pipeline and clean-up
  // threads. Once.
  void StartPipelineThreads(InitialConfiguration configuration);
  void ProcessInitialConfiguration(InitialConfiguration configuration);

  // User's thread: hands the pending list over and starts a new one.
  OpListPtr GetAndResetOpList();
  // User's thread: returns when ops are pending or the time-out passed
  // (steady clock). After a poll that took ops it first waits a little
  // awake, until one such wait has seen nothing come: while ops stream in,
  // the next ones usually follow within microseconds, sooner than a
  // sleeping thread is woken.
  void WaitUntilNonEmpty(std::uint64_t timeout_millis);
  // Whether the next WaitUntilNonEmpty starts awake (exposed for tests).
  bool WaitsAwake() const { return user_streaming_.load(std::memory_order_relaxed); }
  // User's thread: true once the pipeline thread has turned every received
  // message into ops and ended (or never started); waits up to the time-out.
  bool WaitUntilDrained(std::uint64_t timeout_millis);

  // Handles one envelope as the pipeline thread does (exposed for tests
  // and fuzzing): waits for room, then appends its ops.
  void ProcessMessage(const pbio_temporary::quendalith::protocol::ToWorker& envelope);
  // The same for a received message as the network delivers it (parsed,
  // perhaps decoded ahead), including the refusal of one that did not
  // parse.
  void ProcessReceived(ReceivedMessage& message);
  // One pass of the clean-up thread at time `now_ms` (exposed for tests).
  // False when the pipeline stopped while waiting for room, or when memory
  // ran out (the connection is then shut down).
  bool ExpireRequests(std::int64_t now_ms);

  // Metric ids, set when the registry freezes.
  static std::uint64_t oplist_fill_rate_id;
  static std::uint64_t local_timeouts_gauge_id;
  static std::uint64_t local_timeouts_rate_id;

 private:
  void PipelineThread();
  void CleanupThread();
  // Fails the connection when out of memory leaves a pipeline thread.
  void FailOutOfMemory() noexcept;
  // ExpireRequests, also setting `next` to when a remaining record needs
  // the next look.
  bool ExpireRequests(std::int64_t now, std::int64_t& next);
  bool ExpireDueRequests(std::int64_t now, std::int64_t& next);
  // Waits (holding `lock`) until the pending list has room; false when the
  // pipeline stopped.
  bool WaitForRoom(std::unique_lock<std::mutex>& lock);
  // Without the lock, before the ops of one more message go to `staging`:
  // when the pending and staged ops reach the limit, hands the staged ops
  // over and waits for room. False when the pipeline stopped.
  bool MakeRoom(OpListPtr& staging);
  // Without the lock: appends one message's ops to `staging`.
  void HandleEnvelope(OpList& staging,
                      const pbio_temporary::quendalith::protocol::ToWorker& envelope);
  void HandleReceived(OpList& staging, ReceivedMessage& message);
  template <typename Append>
  void AppendOps(OpList& staging, Append&& append);
  // Room in `staging` for the ops of the decoded updates among `messages`,
  // so that a run's ops and handles are not copied as the arrays grow.
  void ReserveForUpdates(OpListPtr& staging, std::span<const ReceivedMessage> messages);
  // Without the lock: moves the staged ops behind the pending ones (leaving
  // `staging` an empty list), counts them and wakes a waiting user.
  void Publish(OpListPtr& staging);
  // Holding the lock: the pending list's size changed.
  void PendingChanged() { pending_size_.store(pending_->size(), std::memory_order_relaxed); }

  static constexpr std::size_t kReceiveBatch = 64;
  static constexpr std::chrono::microseconds kUserAwakeWait{50};
  // After a take of a part of a burst the user's wait stays awake longer,
  // yielding its core: the burst's next part usually comes sooner than a
  // sleeping thread is woken.
  static constexpr std::size_t kUserBurstOps = 16;
  static constexpr std::chrono::microseconds kUserBurstAwakeWait{200};

  Logger& api_logger_;
  std::shared_ptr<logging::Logger> logger_;
  PipelineNetwork& network_;
  InternalMetrics& metrics_;
  GlobalData& state_;
  CommandHandler& commands_;
  bool dynamic_components_;
  std::uint64_t op_limit_;
  std::uint64_t affinity_mask_;
  OpListPtr pending_;
  // The pending list's size, written under the mutex; the pipeline thread
  // reads it without the lock to see whether it must look for room.
  std::atomic<std::size_t> pending_size_{0};
  std::mutex mutex_;
  // Users wait for ops (or the end of receiving), producers for room.
  std::condition_variable ops_ready_;
  std::condition_variable room_;
  int ops_waiters_ = 0;   // guarded by mutex_
  int room_waiters_ = 0;  // guarded by mutex_
  std::atomic<bool> running_{true};
  // Ops reached the user and no awake wait has come up empty since (read
  // and written on the user's thread only; atomic as polls may move
  // between threads).
  std::atomic<bool> user_streaming_{false};
  // The last take that started streaming held a part of a burst.
  std::atomic<bool> user_burst_{false};
  bool receiving_ = false;  // guarded by mutex_: the pipeline thread runs
  std::thread pipeline_thread_;
  std::thread cleanup_thread_;
};

}  // namespace quendalith::message_pipeline

#endif  // QUENDALITH_PIPELINE_MESSAGE_PIPELINE_H_
