// DatagramLayer: how the UDP session machinery and the socket drivers reach
// the network: send one datagram, receive one (optionally waiting), flush
// what is buffered, and a few socket controls. Errors carry the socket
// layer's codes; the ones callers test are WOULD_BLOCK (nothing to read or
// no room), MESSAGE_TOO_LARGE (a datagram longer than the receive slot) and
// TIMED_OUT.
#ifndef QUENDALITH_SHUNT_RUNTIME_DATAGRAM_LAYER_H_
#define QUENDALITH_SHUNT_RUNTIME_DATAGRAM_LAYER_H_

#include <cstdint>
#include <optional>
#include <span>

#include "foundations/address.h"
#include "foundations/result.h"
#include "foundations/socket_error.h"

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
  // One thread at a time. Without a time-out never waits.
  virtual Result<ReceivedDatagram, netcore::ErrorCode> Receive(
      std::optional<std::uint64_t> timeout_ms) = 0;
  virtual LayerResult Flush() = 0;
  virtual Result<netcore::Address, netcore::ErrorCode> local_address() const = 0;
};

}  // namespace quendalith::shunt::datagram

#endif  // QUENDALITH_SHUNT_RUNTIME_DATAGRAM_LAYER_H_
