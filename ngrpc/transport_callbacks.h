// The channel's view of a byte transport: five required callables (connect,
// close, scheme, send, recv) and three optional ones that let the channel
// sleep on the socket instead of spinning, bound a transport's own waits by
// the running call's deadline and end them on the caller's cancel.
//
// Results carry ErrorCode (status.h): WOULD_BLOCK from send or recv means
// "try again later" (recv may also return a count of 0 for that), and
// PEER_CLOSED from recv ends the connection. The structure is copyable;
// copies of the callables share whatever transport object they hold.
#ifndef QUENDALITH_NGRPC_TRANSPORT_CALLBACKS_H_
#define QUENDALITH_NGRPC_TRANSPORT_CALLBACKS_H_

#include <cstdint>

#include "foundations/function.h"
#include "foundations/qsl_containers.h"
#include "ngrpc/cancel_signal.h"
#include "ngrpc/status.h"

namespace quendalith::ngrpc {

struct TransportCallbacks {
  // Opens the connection, offering the ALPN protocols in order.
  qsl::function<TransportResult<>(const qsl::string& host, std::uint16_t port,
                                  const qsl::vector<qsl::string>& alpn)>
      connect;
  qsl::function<TransportResult<>()> close;
  // The ":scheme" of requests: "http" or "https".
  qsl::function<qsl::string()> scheme;
  // Bytes taken (possibly fewer than offered).
  qsl::function<TransportResult<std::uint64_t>(const std::uint8_t* bytes, std::uint64_t length)>
      send;
  // Bytes read without waiting.
  qsl::function<TransportResult<std::uint64_t>(std::uint8_t* buffer, std::uint64_t capacity)>
      recv;

  // Optional: blocks until recv may have data (or, with want_write, send
  // may take bytes) or timeout_ms passes. Spurious returns are fine.
  qsl::function<void(bool want_write, std::uint64_t timeout_ms)> wait;
  // Optional: the deadline (coarse monotonic ms, 0 for none) that bounds
  // any wait inside send.
  qsl::function<void(std::uint64_t deadline_ms)> set_deadline;
  // Optional: the signal (null for none) that ends every wait of the
  // transport (connect's handshake, a send's stall, wait) at once; a
  // cancelled connect or send fails with CANCELLED. The caller keeps it
  // alive until it sets another or null.
  qsl::function<void(const CancelSignal* cancel)> set_cancel;
};

}  // namespace quendalith::ngrpc

#endif  // QUENDALITH_NGRPC_TRANSPORT_CALLBACKS_H_
