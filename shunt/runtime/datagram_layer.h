// DatagramLayer: how the UDP session machinery and the socket drivers reach
// the network: send one datagram, receive one (optionally waiting), flush
// what is buffered, and a few socket controls. Errors carry the socket
// layer's codes; the ones callers test are WOULD_BLOCK (nothing to read or
// no room), MESSAGE_TOO_LARGE (a datagram longer than the receive slot) and
// TIMED_OUT.
#ifndef QUENDALITH_SHUNT_RUNTIME_DATAGRAM_LAYER_H_
#define QUENDALITH_SHUNT_RUNTIME_DATAGRAM_LAYER_H_

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "foundations/address.h"
#include "foundations/result.h"
#include "foundations/small_devector.h"
#include "foundations/socket_error.h"
#include "shunt/runtime/port_unreachable_note.h"

namespace quendalith::shunt::datagram {

// A received datagram, valid until the layer's next Receive.
struct ReceivedDatagram {
  const netcore::Address* sender = nullptr;
  std::span<const std::uint8_t> bytes;
};

using LayerResult = Result<result_detail::PlaceholderT, netcore::ErrorCode>;

class DatagramLayer {
 public:
  virtual ~DatagramLayer() = default;

  // The largest UDP payload one datagram may carry (IP and UDP headers not
  // counted).
  virtual std::uint64_t GetOutboundDatagramPayloadMtu() const = 0;
  virtual LayerResult SetMode(netcore::SocketMode mode) const = 0;
  virtual LayerResult Bind(const netcore::Address& address) const = 0;
  // Wakes a receiver blocked on the socket.
  virtual LayerResult Shutdown() const = 0;
  // May be called from several threads at once.
  virtual LayerResult Send(const netcore::Address& destination,
                           std::span<const std::uint8_t> bytes) = 0;
  // Several datagrams to one destination, in order, as one batch where the
  // layer can (fewer system calls). The first error is returned; datagrams
  // after a failed one may be lost, as lost datagrams are. Any thread.
  virtual LayerResult SendBatch(const netcore::Address& destination,
                                std::span<qsl::small_devector<std::uint8_t>> datagrams) {
    LayerResult result;
    for (const auto& datagram : datagrams) {
      auto sent = Send(destination, datagram.span());
      if (!sent && result) result = sent.error();
    }
    return result;
  }
  // One thread at a time. Without a time-out never waits.
  virtual Result<ReceivedDatagram, netcore::ErrorCode> Receive(
      std::optional<std::uint64_t> timeout_ms) = 0;
  // As Receive, waiting up to `timeout_us`, but a readable
  // `wake_descriptor` (when not -1) also ends the wait, with TIMED_OUT. A
  // layer without descriptors of its own waits at most a millisecond,
  // which its caller takes as a short time-out.
  virtual Result<ReceivedDatagram, netcore::ErrorCode> ReceiveOrWake(std::uint64_t timeout_us,
                                                                     int /*wake_descriptor*/) {
    return Receive(std::min<std::uint64_t>(1, (timeout_us + 999) / 1000));
  }
  virtual LayerResult Flush() = 0;
  virtual Result<netcore::Address, netcore::ErrorCode> local_address() const = 0;
  // How often the system reported that a datagram sent to `peer` (to any
  // peer when null) found no socket there: ICMP port unreachable. Only
  // layers asked to take such reports count them; the others say 0. Any
  // thread.
  virtual std::uint64_t PortUnreachableReports(const netcore::Address* /*peer*/) const {
    return 0;
  }
};

}  // namespace quendalith::shunt::datagram

#endif  // QUENDALITH_SHUNT_RUNTIME_DATAGRAM_LAYER_H_
