// The three interfaces between a connection's core and the protocol that
// negotiation chose for it:
//  - ConnectionProtocol: what a protocol implements (TCP, shove, KCP);
//  - ProtocolInterface: what a protocol may call back on its connection;
//  - ConnectionProtocolFactory: builds a protocol for negotiated settings.
//
// Thread rules: the core calls every operation of a protocol under its
// connection's mutex, so protocols take no locks of their own; the
// ProtocolInterface calls are only made from inside those operations.
#ifndef QUENDALITH_SHUNT_RUNTIME_CONNECTION_PROTOCOL_H_
#define QUENDALITH_SHUNT_RUNTIME_CONNECTION_PROTOCOL_H_

#include <cstdint>
#include <optional>
#include <span>

#include "foundations/network_error_code.h"
#include "foundations/qsl_memory.h"
#include "foundations/result.h"
#include "foundations/small_devector.h"
#include "shunt/runtime/connection_message.h"
#include "shunt/runtime/received_blocks.h"

namespace quendalith {
class InternalMetrics;
namespace logging {
class Logger;
}
}  // namespace quendalith

namespace quendalith::shunt {
struct ProtocolSettings;
}

namespace quendalith::shunt::connection {

struct InternalSettings;
class ConnectionImpl;

// The shard's protocol-wide state; connections only pass it along.
class GlobalProtocolState;

class ProtocolInterface {
 public:
  explicit ProtocolInterface(ConnectionImpl* connection) : connection_(connection) {}

  bool is_server() const;
  const logging::Logger& logger() const;
  // The connection's own metrics (not its manager's).
  InternalMetrics& metrics() const;
  // The largest payload SendPayload may carry: the transport's less the
  // one-byte connection message header.
  std::uint64_t payload_mtu() const;

  // Asks for Update at now + delay_ms (monotonic clock); a pending earlier
  // deadline wins. 0 makes the next tick run the update.
  void ScheduleUpdate(std::uint64_t delay_ms);
  // The same in microseconds, for deadlines finer than the millisecond.
  void ScheduleUpdateMicros(std::uint64_t delay_us);
  // The connection is unusable: the first call records the error as the
  // connection's status; the manager then shuts the connection down.
  void Disconnect(const ErrorT<ErrorCode>& error);
  // Puts the application-payload header in front of the payload and hands
  // it to the transport on the stream; dropped once the connection ended.
  void SendPayload(qsl::small_devector<std::uint8_t> payload, PayloadType type,
                   std::uint64_t stream);
  // Hands on the payloads the transport holds in an open batch.
  void HandOnPayloads();
  // Where the protocol gives back the blocks of received payloads whose
  // messages were taken, for the connection's next copies; any thread.
  ReceivedBlocks& received_blocks() const;

 private:
  ConnectionImpl* connection_;
};

class ConnectionProtocol {
 public:
  struct SendMessageT {
    std::uint64_t stream = 0;  // the entity id for worker-protocol traffic
    std::uint8_t flag = 1;     // always 1; read by no protocol
    std::span<const std::uint8_t> bytes;  // borrowed for the call
  };

  explicit ConnectionProtocol(ProtocolInterface& interface) : interface_(interface) {}
  virtual ~ConnectionProtocol() = default;
  ConnectionProtocol(const ConnectionProtocol&) = delete;
  ConnectionProtocol& operator=(const ConnectionProtocol&) = delete;

  ProtocolInterface& interface() const { return interface_; }

  // One payload from the peer, header removed.
  virtual void InputPayload(qsl::small_devector<std::uint8_t> payload, std::uint64_t stream,
                            PayloadType type) = 0;
  // The same for a payload that stays the caller's: a protocol that copies
  // the messages out anyway takes them from it without a copy of the whole.
  virtual void InputPayloadView(std::span<const std::uint8_t> payload, std::uint64_t stream,
                                PayloadType type) {
    InputPayload(qsl::small_devector<std::uint8_t>(payload), stream, type);
  }
  // True when taken. False when there is no room now; a protocol that
  // refuses a message for good calls Disconnect first.
  virtual bool SendMessage(SendMessageT& message) = 0;
  virtual void Flush() = 0;
  // The deadline asked for through ScheduleUpdate has passed.
  virtual void Update() = 0;
  // Complete messages waiting for Receive.
  virtual std::uint64_t ReceiveQueueSize() const = 0;
  virtual std::optional<qsl::small_devector<std::uint8_t>> Receive() = 0;
  // Whether ReceiveViews works: a protocol that keeps received messages in
  // blocks of its own can hand them out without a copy each.
  virtual bool SupportsViews() const { return false; }
  // As Receive for up to `max` messages, appended to `out` as views that
  // stay valid until ReleaseViews; how many (none when views are not
  // supported). May end early (after a credit went out, whose send may
  // have failed the connection): the caller checks before it asks again.
  virtual std::size_t ReceiveViews(qsl::vector<std::span<const std::uint8_t>>& /*out*/,
                                   std::size_t /*max*/) {
    return 0;
  }
  // The views handed out so far are no longer used.
  virtual void ReleaseViews() {}

 private:
  ProtocolInterface& interface_;
};

using ProtocolResult = Result<qsl::unique_ptr<ConnectionProtocol>, ErrorCode>;

class ConnectionProtocolFactory {
 public:
  virtual ~ConnectionProtocolFactory() = default;
  virtual ProtocolResult InstantiateClientProtocol(ProtocolInterface& interface,
                                                   const ProtocolSettings& settings,
                                                   const InternalSettings& internal_settings) = 0;
  virtual ProtocolResult InstantiateServerProtocol(ProtocolInterface& interface,
                                                   const ProtocolSettings& settings,
                                                   const InternalSettings& internal_settings) = 0;
};

}  // namespace quendalith::shunt::connection

#endif  // QUENDALITH_SHUNT_RUNTIME_CONNECTION_PROTOCOL_H_
