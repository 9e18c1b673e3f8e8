// ShoveProtocol: the connection protocol over datagram transports, an
// adapter of the shove engine (shove_engine.h) to the connection core.
//
// Every message of every stream becomes one op of a single ordered
// sequence; there is no flow control and SendMessage never refuses for
// room. Payloads go out on stream 0 with payload type 0 (packet) or 1
// (fragment); the stream of received payloads is ignored. Compression (zstd
// frames, level 3) is always on; the negotiated settings are not read.
//
// Errors (malformed or unacceptable input, an oversized outgoing message)
// disconnect the connection with code PAYLOAD through the interface. A
// silent peer only makes the retransmission timer back off: detecting a
// dead peer is the connection core's job.
//
// No lock of its own: the connection core calls it under its protocol lock.
#ifndef QUENDALITH_SHUNT_PROTOCOLS_SHOVE_CONNECTION_H_
#define QUENDALITH_SHUNT_PROTOCOLS_SHOVE_CONNECTION_H_

#include <cstdint>
#include <optional>

#include "foundations/function.h"
#include "foundations/qsl_containers.h"
#include "foundations/qsl_memory.h"
#include "shunt/negotiation/protocol_settings.h"
#include "shunt/protocols/shove_engine.h"
#include "shunt/runtime/connection_protocol.h"

namespace quendalith::shunt::protocol {

class ShoveProtocol final : public connection::ConnectionProtocol {
 public:
  using Bytes = qsl::small_devector<std::uint8_t>;

  // Never fails.
  static connection::ProtocolResult Create(connection::ProtocolInterface& interface,
                                           const ProtocolSettings& settings,
                                           const connection::InternalSettings& internal_settings);

  ShoveProtocol(connection::ProtocolInterface& interface,
                const connection::InternalSettings& internal_settings);
  ~ShoveProtocol() override;

  void InputPayload(Bytes payload, std::uint64_t stream, connection::PayloadType type) override;
  bool SendMessage(SendMessageT& message) override;
  void Flush() override {}
  void Update() override;
  std::uint64_t ReceiveQueueSize() const override { return received_.size(); }
  std::optional<Bytes> Receive() override;

  // The millisecond clock; tests replace it.
  void set_clock(qsl::function<std::int64_t()> clock) { clock_ = std::move(clock); }
  shove_protocol& engine() { return *engine_; }

 private:
  std::int64_t Now() const;

  qsl::unique_ptr<shove_protocol> engine_;
  qsl::deque<Bytes> received_;
  std::uint64_t max_message_size_;
  qsl::function<std::int64_t()> clock_;
};

}  // namespace quendalith::shunt::protocol

#endif  // QUENDALITH_SHUNT_PROTOCOLS_SHOVE_CONNECTION_H_
