// Worker_Connection: the object behind the exported connection handle. It
// owns everything one connection needs: its sanitised parameters, loggers,
// metrics, the network layer with the bounded queues, the shared pipeline
// state, the command handler, the message pipeline and the latched status.
//
// Members are built in declaration order and destroyed in reverse; the
// destructor first stops the network layer (latch, queue shutdown, stack
// closure, writer joined), so the pipeline threads see the end of the
// receive queue before the pipeline is destroyed, and messages still queued
// are destroyed before the shared state whose vtables free their objects.
//
// Destruction runs user callbacks: the free callbacks of queued messages,
// of received ops never polled and of looped-back ops, and the log sinks
// and filters of the lines it logs. Each may call the status and identity
// getters, so the latched status and the shared state outlive all of them
// (see the member order), and the status is latched once the threads have
// stopped, so that no getter reaches the network layer while it goes.
//
// Threads: construction and start-up on the connect thread, before anyone
// else sees the object; every other call on the user's thread, one at a
// time, except the status and identity getters, which a user's log sink or
// vtable callback may also call from the library's threads. The latched
// status is therefore published once through an atomic pointer and never
// changed; `disconnect_reported` belongs to the user's thread (start-up
// writes it before the handle is handed over).
#ifndef QUENDALITH_CONNECTION_WORKER_CONNECTION_H_
#define QUENDALITH_CONNECTION_WORKER_CONNECTION_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "connection/network_layer.h"
#include "connection/network_stack.h"
#include "foundations/api_logger.h"
#include "foundations/internal_metrics.h"
#include "foundations/logger.h"
#include "foundations/qsl_containers.h"
#include "foundations/result.h"
#include "foundations/thread_caching_pool.h"
#include "pipeline/command_handler.h"
#include "pipeline/global_data.h"
#include "pipeline/message_pipeline.h"
#include "quendalith/c_worker.h"

namespace worker::c {

struct Worker_Connection {
  // Owned deep copies of parameter texts and records: (pointer, deleter),
  // run last pair first on destruction.
  using PinnedStorage = quendalith::qsl::vector<std::pair<void*, void (*)(void*)>>;
  struct LatchedStatus {
    std::uint8_t code = 0;
    quendalith::qsl::string detail;
    const char* fixed = nullptr;  // a static text used instead of `detail`
    const char* text() const { return fixed != nullptr ? fixed : detail.c_str(); }
  };

  // Builds the object from a copy of `parameters` (read during the call
  // only); does not connect. A log sink that cannot be made, or parameters
  // that CheckConnectionParameters refuses, leave the connection failed
  // with status 3 and the reason (without "Disconnected: ": nothing was
  // connected).
  explicit Worker_Connection(const Worker_ConnectionParameters& parameters);
  ~Worker_Connection();
  Worker_Connection(const Worker_Connection&) = delete;
  Worker_Connection& operator=(const Worker_Connection&) = delete;

  // Status (any thread): 1, or the first failure for good. Never throws:
  // without memory for the failure's text it latches status 2 "Disconnected:
  // out of memory" instead, so a getter called from a log sink never has to
  // shut the connection down.
  std::uint8_t GetConnectionStatusCode() const noexcept;
  // "OK" while connected, else the latched detail.
  const char* GetConnectionStatusDetailString() const noexcept;
  // Latches (code, detail) unless a status is latched already (the first of
  // concurrent latches wins); without memory, status 2 "Disconnected: out
  // of memory".
  void LatchStatus(std::uint8_t code, std::string_view detail) const noexcept;
  // The latched status, or null while none is.
  const LatchedStatus* latched_status() const {
    return latched_.status.load(std::memory_order_acquire);
  }

  // A send call's unusable argument: latches 3 with "Disconnected: " +
  // `text` and shuts the network layer down.
  void ShutdownWithInvalidArgumentError(std::string_view text);

  Worker_OpList* GetOpList(std::uint32_t timeout_millis);

  void SetProtocolLoggingEnabled(bool enabled);

  // Destroyed last, after every thread of the connection ended: the last
  // connection to go returns the pool's stock to the system (after the
  // object's own block, when destroyed by DeleteConnection).
  quendalith::thread_caching_pool::User pool_user;
  // Frees the latched status (owned unless it is the shared out-of-memory
  // one) when the connection goes.
  struct LatchSlot {
    LatchSlot() = default;
    LatchSlot(const LatchSlot&) = delete;
    LatchSlot& operator=(const LatchSlot&) = delete;
    ~LatchSlot();
    std::atomic<const LatchedStatus*> status{nullptr};
  };
  // Declared before every member whose destruction may run a user's
  // callback (queued messages, unpolled and looped-back ops, log lines):
  // the status a getter reads, or latches, from such a callback is still
  // there, and is freed after the last of them.
  mutable LatchSlot latched_;
  // The calls refused from inside a callback whose refusal was logged, one
  // bit each (callback_refusal.h); as long-lived as the latch, since a
  // callback that Destroy runs may be refused.
  std::atomic<std::uint32_t> refused_calls{0};
  Worker_ConnectionParameters parameters;
  PinnedStorage pinned_storage;
  quendalith::qsl::string protocol_log_prefix;
  // Why a log sink could not be made, or why the parameters are refused
  // (latched once the object is built).
  std::optional<quendalith::qsl::string> logsink_error;
  std::shared_ptr<quendalith::logging::Logger> logger;
  quendalith::Logger api_logger;
  // What the identity getters read: it outlives the network layer, the
  // command handler and the pipeline, whose teardown frees user objects
  // through callbacks that may ask for it. Its own looped-back ops go
  // while the loggers above are still there.
  quendalith::message_pipeline::GlobalData global_data;
  bool protocol_logging_sink_added = false;
  std::int64_t last_metrics_report_ms = 0;
  quendalith::InternalMetrics metrics;
  quendalith::NetworkLayer network_layer;
  quendalith::message_pipeline::CommandHandler command_handler;
  quendalith::message_pipeline::MessagePipeline message_pipeline;
  bool disconnect_reported = false;

 private:
  void AddMetricsReport(quendalith::message_pipeline::OpList& front, std::size_t taken_ops);
  void LogCreated();
  void AddProtocolLogSink(const std::shared_ptr<quendalith::logging::Logger>& target);
};

// Start-up steps (connect thread). Registers the array's vtables by id
// (the first of an id wins) and the default one under id 0.
void SetupConnectionVtable(Worker_Connection& connection,
                           const Worker_ConnectionParameters& parameters);
// Latches a start-up failure and writes its text to the log sinks (the first
// poll then ends with the Fatal log op and the disconnect op).
void SetConnectionFailure(Worker_Connection& connection,
                          const quendalith::ErrorT<Worker_ConnectionStatusCode>& error);

}  // namespace worker::c

namespace quendalith {

// The set-up status of a stack error: REMOTE_SHUTDOWN is a rejection (7)
// here, unlike after start-up.
worker::c::Worker_ConnectionStatusCode SetupStatusFromErrorCode(shunt::ErrorCode code);
// The status of a failure after start-up.
worker::c::Worker_ConnectionStatusCode StatusFromErrorCode(shunt::ErrorCode code);

// Sets the network layer up through `connector`, then starts the pipeline
// threads and the network threads, in that order. A failure is latched
// ("Connection failed: " + the stack's text) and starts nothing. Refuses a
// connection type outside the known ones (status 3) without connecting.
// Once `cancelled` (may be null) is set the attempt gives up: status 6.
void StartConnection(worker::c::Worker_Connection& connection, StackConnector connector,
                     const std::atomic<bool>* cancelled = nullptr);

// A new connection (library allocator) with its vtables registered, set up
// and started through `connector`; never null. Destroy it with
// Worker_Connection_Destroy.
worker::c::Worker_Connection* CreateConnection(
    const worker::c::Worker_ConnectionParameters& parameters, StackConnector connector);

// Destroys a connection (null is ignored). The last connection's end gives
// back what the pool keeps for reuse, the connection's own block included.
void DeleteConnection(worker::c::Worker_Connection* connection);

}  // namespace quendalith

#endif  // QUENDALITH_CONNECTION_WORKER_CONNECTION_H_
