// The network layer's view of one modular-stack client connection: the
// connection handle, the pending connection (future) and the two user
// callbacks. Both are thin: the state lives in the client connection object
// (client_connection.h), and the runtime (client_connection_manager.h)
// starts the attempt.
//
// Threads: SendRaw and Flush from one writer thread; RequestShutdown from
// any thread; OnComplete and the future's destructor from one thread. The
// callbacks arrive on runtime threads (see client_connection.h).
#ifndef QUENDALITH_SHUNT_RUNTIME_CONNECTION_H_
#define QUENDALITH_SHUNT_RUNTIME_CONNECTION_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "foundations/function.h"
#include "foundations/internal_metrics.h"
#include "foundations/network_error_code.h"
#include "foundations/qsl_memory.h"
#include "foundations/result.h"
#include "foundations/small_devector.h"
#include "shunt/negotiation/worker_configuration.h"
#include "shunt/runtime/raw_send.h"

namespace quendalith::shunt {

namespace detail {
class ConnectionImpl;
struct ConnectionFutureImpl;
}  // namespace detail

// Move-only; empty after a move. Destroying a non-empty handle asks for a
// graceful shutdown (LOCAL_SHUTDOWN); move assignment releases the old
// connection without asking.
class Connection {
 public:
  struct Callbacks {
    // One complete received worker-protocol message, handed over.
    qsl::function<void(qsl::small_devector<unsigned char, 0>&&)> message_callback;
    // Optional: a run of received messages in order, each to be taken over,
    // instead of one message_callback call each (same thread, same order).
    qsl::function<void(std::span<qsl::small_devector<unsigned char, 0>>)> messages_callback;
    // Optional, with messages_callback: a run of received messages as
    // views, valid only during the call (no block and copy per message),
    // where the connection's protocol keeps them; messages_callback
    // otherwise. Same thread, same order.
    qsl::function<void(std::span<const std::span<const std::uint8_t>>)> views_callback;
    // Once: the error with which an established connection ended (a local
    // shutdown included).
    qsl::function<void(const ErrorT<ErrorCode>&)> error_callback;
  };

  Connection() = default;
  explicit Connection(std::shared_ptr<detail::ConnectionImpl> impl) : impl_(std::move(impl)) {}
  Connection(Connection&& other) noexcept = default;
  Connection& operator=(Connection&& other) noexcept = default;
  ~Connection();

  // Blocking waits for room in the peer's window; non-blocking ends the
  // connection when there is none. Dropped once the connection ended.
  // `bytes` may be null only when `length` is 0.
  void SendRaw(const unsigned char* bytes, std::size_t length, std::uint64_t stream,
               bool blocking);
  // The messages in order, each as SendRaw would send it, for the cost of
  // one call: the connection is locked once and counts them together.
  void SendRawBatch(std::span<const RawSend> messages, bool blocking);
  void Flush();
  void RequestShutdown();
  // Never null on a handle from a successful completion.
  const WorkerConfiguration* InitialConfiguration() const;
  // The connection's own metrics over the time since the previous call.
  InternalMetrics::MetricSamples GetMetricSamples();

  bool empty() const { return impl_ == nullptr; }

 private:
  std::shared_ptr<detail::ConnectionImpl> impl_;
};

using ConnectionResult = Result<Connection, ErrorCode>;
using CompletionCallback = qsl::function<void(ConnectionResult)>;

// Nothing happens until OnComplete. The completion callback is called
// exactly once per started attempt: on the caller's thread when the address
// does not resolve, else on a runtime thread.
class ConnectionFuture {
 public:
  explicit ConnectionFuture(qsl::unique_ptr<detail::ConnectionFutureImpl> impl);
  ConnectionFuture(ConnectionFuture&&) noexcept;
  ConnectionFuture& operator=(ConnectionFuture&&) noexcept;
  // A started attempt goes on and still completes.
  ~ConnectionFuture();

  // Starts the attempt unless one is already under way (then `callback` is
  // dropped uncalled). After a resolution failure a new call starts afresh.
  void OnComplete(CompletionCallback callback);
  // Asks a started attempt to give up: its completion then reports
  // LOCAL_SHUTDOWN "connection attempt cancelled" (unless it already
  // completed). Nothing before OnComplete.
  void Cancel();

 private:
  qsl::unique_ptr<detail::ConnectionFutureImpl> impl_;
};

namespace detail {

struct ConnectionFutureImpl {
  qsl::function<std::shared_ptr<ConnectionImpl>(CompletionCallback)> start;
  std::shared_ptr<ConnectionImpl> started_connection;
};

}  // namespace detail
}  // namespace quendalith::shunt

#endif  // QUENDALITH_SHUNT_RUNTIME_CONNECTION_H_
