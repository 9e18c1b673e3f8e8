// MessagePipeline: the receive side of a connection. Its pipeline thread
// takes each received envelope from the network, turns it into ops in the
// pending op list and wakes the user's thread, which takes the list with
// GetAndResetOpList. Its clean-up thread expires command requests once
// their deadlines pass (it sleeps while none is due).
//
// Back-pressure: the pending list holds at most `op_limit` ops (the receive
// queue's capacity) before the pipeline thread (and the clean-up thread)
// wait for the user to poll; the receive queue then fills and the network
// stops delivering. Nothing is dropped while the pipeline runs.
//
// Threads and locks: the pipeline mutex guards the pending list and is held
// for the whole handling of one envelope (so a poll never sees half of
// it), and across the envelopes of one received batch but while it waits
// for room; the shared state's mutexes are taken inside it, never around it.
// The clean-up thread releases each request-map mutex before it takes the
// pipeline mutex. One condition variable serves producers waiting for room
// and the user waiting for ops; every change wakes all waiters.
#ifndef QUENDALITH_PIPELINE_MESSAGE_PIPELINE_H_
#define QUENDALITH_PIPELINE_MESSAGE_PIPELINE_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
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
  MessagePipeline(const MessagePipeline&) = delete;
  MessagePipeline& operator=(const MessagePipeline&) = delete;

  // Applies the configuration, then starts the pipeline and clean-up
  // threads. Once.
  void StartPipelineThreads(InitialConfiguration configuration);
  void ProcessInitialConfiguration(InitialConfiguration configuration);

  // User's thread: hands the pending list over and starts a new one.
  OpListPtr GetAndResetOpList();
  // User's thread: returns when ops are pending or the time-out passed
  // (steady clock).
  void WaitUntilNonEmpty(std::uint64_t timeout_millis);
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
  // False when the pipeline stopped while waiting for room.
  bool ExpireRequests(std::int64_t now_ms);

  // Metric ids, set when the registry freezes.
  static std::uint64_t oplist_fill_rate_id;
  static std::uint64_t local_timeouts_gauge_id;
  static std::uint64_t local_timeouts_rate_id;

 private:
  void PipelineThread();
  void CleanupThread();
  // ExpireRequests, also setting `next` to when a remaining record needs
  // the next look.
  bool ExpireRequests(std::int64_t now, std::int64_t& next);
  // Waits (holding `lock`) until the pending list has room; false when the
  // pipeline stopped.
  bool WaitForRoom(std::unique_lock<std::mutex>& lock);
  // Holding `lock`: waits for room, then appends the envelope's ops, adding
  // their count to `added`; false when the pipeline stopped.
  bool HandleEnvelope(std::unique_lock<std::mutex>& lock,
                      const pbio_temporary::quendalith::protocol::ToWorker& envelope,
                      std::size_t& added);
  // Holding `lock`: one received message, as HandleEnvelope.
  bool HandleReceived(std::unique_lock<std::mutex>& lock, ReceivedMessage& message,
                      std::size_t& added);
  // The same for a component update decoded on the receiving thread.
  bool HandleDecoded(std::unique_lock<std::mutex>& lock, DecodedUpdate& decoded,
                     std::size_t& added);
  // Holding `lock`: wakes the user for ops of this batch if the list is
  // full, waits for room, then runs `append` and adds the ops it appended
  // to `added`; false when the pipeline stopped.
  template <typename Append>
  bool AppendOps(std::unique_lock<std::mutex>& lock, std::size_t& added, Append&& append);
  // Without the lock: counts and announces ops appended.
  void Announce(std::size_t added);

  static constexpr std::size_t kReceiveBatch = 64;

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
  std::mutex mutex_;
  std::condition_variable changed_;
  std::atomic<bool> running_{true};
  bool receiving_ = false;  // guarded by mutex_: the pipeline thread runs
  std::thread pipeline_thread_;
  std::thread cleanup_thread_;
};

}  // namespace quendalith::message_pipeline

#endif  // QUENDALITH_PIPELINE_MESSAGE_PIPELINE_H_
