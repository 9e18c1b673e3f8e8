// The legacy message transport: an object that connects to one peer (or,
// in the server role, listens and accepts one) and then moves whole
// messages over a fixed number of numbered, ordered streams.
//
// Contract every implementation keeps:
//  - A client calls Connect once; a server Listen once, then Accept. Connect
//    or Listen on a connected transport fails with KTransportAlreadyInUse,
//    on a listening one with KTransportAlreadyListening; Accept without
//    Listen with KTransportNotListening; Send/Recv before a connection with
//    KTransportNotConnected.
//  - Send takes any 64-bit stream and maps it onto one of StreamCount()
//    streams. Messages on one stream arrive whole and in order.
//  - Recv blocks for one whole message, the peer's close
//    (KTransportRemotePeerShutdown once nothing whole is left), a local
//    receive shutdown (KTransportWasShutdown) or a failure.
//  - Shutdown latches directions (send for kSend and kBoth, receive for
//    kReceive and kBoth), wakes blocked calls, and only adds directions when
//    called again. Shutdown with kBoth is final: the transport never
//    connects again. The destructor shuts both directions down.
//  - Send and Recv may run at once on two threads; Shutdown from any thread.
//  - Errors are values; each is logged once (Error, "(NetStatus)") as the
//    code's name, ": " and the message.
#ifndef QUENDALITH_SHUNT_LEGACY_TRANSPORT_H_
#define QUENDALITH_SHUNT_LEGACY_TRANSPORT_H_

#include <cstdint>
#include <optional>
#include <string_view>

#include "foundations/address.h"
#include "foundations/basic_timeout.h"
#include "foundations/deferred_log.h"
#include "foundations/function.h"
#include "foundations/logger.h"
#include "foundations/network_error_code.h"
#include "foundations/qsl_containers.h"
#include "foundations/result.h"
#include "foundations/socket_error.h"

namespace quendalith::shunt {

// CPU masks of the legacy stack's threads; 0 leaves a thread's affinity as
// it is. The third pins short-lived helpers (connect threads, watchdogs).
struct ThreadAffinityParameters {
  std::uint64_t receive_threads_affinity_mask = 0;
  std::uint64_t send_threads_affinity_mask = 0;
  std::uint64_t temporary_threads_affinity_mask = 0;
};

}  // namespace quendalith::shunt

namespace quendalith::shunt::transport {

enum class ShutdownType : std::uint32_t { kSend = 0, kReceive = 1, kBoth = 2 };
// "send", "receive", "both"; "unknown" for any other value.
const char* ShutdownTypeName(ShutdownType type);
inline bool ShutsSend(ShutdownType type) {
  return type == ShutdownType::kSend || type == ShutdownType::kBoth;
}
inline bool ShutsReceive(ShutdownType type) {
  return type == ShutdownType::kReceive || type == ShutdownType::kBoth;
}

// One received message.
struct Message {
  std::uint64_t stream = 0;
  qsl::vector<std::uint8_t> payload;
};

// The gather list of one outgoing message; the wire carries the spans
// concatenated. Spans point into the caller's bytes or into `storage` and
// stay valid until the send returns.
struct InsertResult {
  qsl::vector<std::uint8_t> storage;
  qsl::vector<const std::uint8_t*> pointers;
  qsl::vector<std::uint64_t> lengths;
};

// The payload of one incoming message and the stream it belongs to.
struct ExtractResult {
  std::uint8_t stream = 0;
  qsl::vector<const std::uint8_t*> pointers;
  qsl::vector<std::uint64_t> lengths;
};

using InsertFunction =
    qsl::function<InsertResult(const std::uint8_t* data, std::uint64_t length, std::uint8_t stream)>;
using ExtractFunction =
    qsl::function<ExtractResult(const std::uint8_t* data, std::uint64_t length)>;

// The TCP client's insert function: the message as one span, stream ignored.
InsertResult NoOpInsertFunction(const std::uint8_t* data, std::uint64_t length,
                                std::uint8_t stream);

using TransportResult = Result<result_detail::PlaceholderT, ErrorCode>;

class Transport {
 public:
  virtual ~Transport() = default;
  virtual std::uint32_t StreamCount() const = 0;
  [[nodiscard]] virtual TransportResult Listen(const netcore::Address& address) = 0;
  [[nodiscard]] virtual TransportResult Accept(std::uint64_t timeout_ms) = 0;
  [[nodiscard]] virtual TransportResult Connect(const netcore::Address& address,
                                                std::uint64_t timeout_ms) = 0;
  virtual void Shutdown(ShutdownType type) = 0;
  [[nodiscard]] virtual TransportResult Send(const std::uint8_t* data, std::uint64_t length,
                                             std::uint64_t stream) = 0;
  [[nodiscard]] virtual Result<Message, ErrorCode> Recv() = 0;
  // A run of Sends that ends with Flush, both on the sending thread: in
  // between the transport may hold the messages back, and Flush hands them
  // on from the calling thread rather than a thread of the transport's.
  // Messages and order are those of the Sends alone. By default nothing is
  // held back.
  virtual void BeginRun() {}
  [[nodiscard]] virtual TransportResult Flush() { return {}; }
  // Caps how long a later Shutdown may wait for the peer (a graceful close)
  // at what is left of `deadline`; none restores the transport's own
  // budget. Transports whose shutdown never waits for the peer ignore it.
  virtual void LimitShutdown(std::optional<Timeout> deadline) { (void)deadline; }
};

// The fixed errors every transport returns; each call makes a fresh value.
ErrorT<ErrorCode> KInvalidMultiplexLevel();
ErrorT<ErrorCode> KMessageTooLarge();
ErrorT<ErrorCode> KTransportAlreadyInUse();
ErrorT<ErrorCode> KTransportAlreadyListening();
ErrorT<ErrorCode> KTransportNotConnected();
ErrorT<ErrorCode> KTransportNotListening();
ErrorT<ErrorCode> KTransportRemotePeerShutdown();
ErrorT<ErrorCode> KTransportWasShutdown();
ErrorT<ErrorCode> KTransportRemotePeerTimedOut();

// Logs the error (Error, "(NetStatus)", "<CODE>: <message>") and returns it.
ErrorT<ErrorCode> LogTransportError(const logging::Logger& logger, ErrorT<ErrorCode> error);
// The same line, held in `log` until it is written (under a lock); a line
// without memory is dropped.
ErrorT<ErrorCode> DeferTransportError(logging::DeferredLog& log, ErrorT<ErrorCode> error);

}  // namespace quendalith::shunt::transport

#endif  // QUENDALITH_SHUNT_LEGACY_TRANSPORT_H_
