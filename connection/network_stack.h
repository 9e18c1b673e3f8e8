// NetworkStack: what the network layer needs of one established connection
// of a networking stack. The modular stack's connection, the legacy client
// and the tests' in-memory stack each sit behind it.
//
// Threads: SendRaw and Flush come from the network layer's writer thread
// only; RequestShutdown from any thread, more than once; GetMetricSamples
// from the user's thread. The stack calls the callbacks on threads of its
// own: `message` never twice at once, `error` once, when the established
// connection has ended for whatever reason (a requested shutdown
// included). The network layer waits for that call after it asked for a
// shutdown, so a stack must make it.
#ifndef QUENDALITH_CONNECTION_NETWORK_STACK_H_
#define QUENDALITH_CONNECTION_NETWORK_STACK_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "foundations/function.h"
#include "foundations/internal_metrics.h"
#include "foundations/network_error_code.h"
#include "foundations/result.h"
#include "foundations/small_devector.h"
#include "shunt/negotiation/worker_configuration.h"
#include "shunt/runtime/raw_send.h"

namespace quendalith {

struct NetworkStackCallbacks {
  // One whole received message (a serialised ToWorker envelope). May block
  // while the receive queue is full: that is the stack's back-pressure.
  qsl::unique_function<void(qsl::small_devector<std::uint8_t>&& bytes)> message;
  // Optional, for stacks that take several messages at once: the run in
  // order, each taken over, as one `message` call each would.
  qsl::unique_function<void(std::span<qsl::small_devector<std::uint8_t>> run)> messages;
  // Optional, for stacks that can hand a run out without a block per
  // message: the run in order as views, valid during the call only.
  qsl::unique_function<void(std::span<const std::span<const std::uint8_t>> run)> views;
  qsl::unique_function<void(const ErrorT<shunt::ErrorCode>& error)> error;
  // Set (never cleared) when the user gave the attempt up; null when it
  // cannot be. A connector reads it at least every 100 ms while it waits
  // and then ends its attempt with LOCAL_SHUTDOWN.
  const std::atomic<bool>* cancelled = nullptr;
};

class NetworkStack {
 public:
  virtual ~NetworkStack() = default;
  // Waits until the stack has taken the bytes; reports nothing back (a
  // failure ends the connection through the error callback).
  virtual void SendRaw(const std::uint8_t* bytes, std::size_t size, std::int64_t stream_id) = 0;
  // The messages in order, as SendRaw each (a message's stream is its
  // stream id's bits). Stacks that can take several at once override it.
  virtual void SendRawBatch(std::span<const shunt::RawSend> messages) {
    for (const shunt::RawSend& m : messages) {
      SendRaw(m.bytes.data(), m.bytes.size(), static_cast<std::int64_t>(m.stream));
    }
  }
  virtual void Flush() = 0;
  // Starts a graceful shutdown with code LOCAL_SHUTDOWN.
  virtual void RequestShutdown() = 0;
  virtual InternalMetrics::MetricSamples GetMetricSamples() = 0;
};

// What a successful connection attempt hands over.
struct EstablishedStack {
  std::unique_ptr<NetworkStack> stack;
  shunt::WorkerConfiguration configuration;
};

// Makes one connection attempt on the connect thread with the callbacks the
// network layer gives; returns the established connection or the stack's
// error (code and message).
using StackConnector =
    qsl::unique_function<Result<EstablishedStack, shunt::ErrorCode>(NetworkStackCallbacks)>;

}  // namespace quendalith

#endif  // QUENDALITH_CONNECTION_NETWORK_STACK_H_
