// The connection protocol for reliable, ordered transports (multi-socket
// TCP connections): flow control, stream packing with optional zstd, and a
// flush timer that trades latency for batching.
//
// Wire content of one payload, innermost first: a message is the
// flow-control header (1 or 4 bytes) and the application's bytes; a payload
// is one message or a batch, optionally compressed (payload types 0..3
// travel in the connection message header); packing stream s goes to the
// transport as stream s, which the TCP layer puts on socket s modulo its
// socket count.
//
// With a flush delay, a packing stream's messages leave together once the
// delay has passed or a quarter of the peer's window (at most 64 KiB; less
// for the first batches after a pause) waits; with delay 0
// every message leaves at once.
//
// No lock of its own: the connection core calls it under its protocol lock.
#ifndef QUENDALITH_SHUNT_PROTOCOLS_TCP_PROTOCOL_H_
#define QUENDALITH_SHUNT_PROTOCOLS_TCP_PROTOCOL_H_

#include <cstdint>
#include <optional>

#include "foundations/function.h"
#include "shunt/negotiation/protocol_settings.h"
#include "shunt/protocols/flow_control.h"
#include "shunt/protocols/stream_packer.h"
#include "shunt/runtime/connection_protocol.h"

namespace quendalith::shunt::protocol {

class TcpProtocol final : public connection::ConnectionProtocol {
 public:
  // Never fails; unusable settings (a multiplex level of 0, windows of 0)
  // are raised to the smallest usable value.
  static connection::ProtocolResult Create(connection::ProtocolInterface& interface,
                                           const ProtocolSettings& settings,
                                           const connection::InternalSettings& internal_settings);

  TcpProtocol(connection::ProtocolInterface& interface, const ProtocolSettings& settings,
              const connection::InternalSettings& internal_settings);
  ~TcpProtocol() override;

  void InputPayload(ByteBuffer payload, std::uint64_t stream,
                    connection::PayloadType type) override;
  void InputPayloadView(std::span<const std::uint8_t> payload, std::uint64_t stream,
                        connection::PayloadType type) override;
  bool SendMessage(SendMessageT& message) override;
  void Flush() override;
  void Update() override;
  std::uint64_t ReceiveQueueSize() const override;
  std::optional<ByteBuffer> Receive() override;
  bool SupportsViews() const override { return true; }
  std::size_t ReceiveViews(qsl::vector<std::span<const std::uint8_t>>& out,
                           std::size_t max) override;
  void ReleaseViews() override { flow_control_.ReleaseViews(); }

  // The millisecond clock of the flush timer; tests replace it. Without
  // one the timer runs on the microsecond monotonic clock, so a delay of
  // 1 ms is not stretched to the coarse clock's step.
  void set_clock(qsl::function<std::uint64_t()> clock);

  std::uint64_t multiplex_level() const { return multiplex_level_; }
  std::uint64_t flush_delay_ms() const { return flush_delay_ms_; }
  std::uint64_t remote_window() const { return remote_window_; }

 private:
  // Fails the connection on a payload type or socket index out of range.
  bool CheckPayloadArrival(std::uint64_t stream, connection::PayloadType type);
  void InputMessages(Result<StreamPacker::OutputPayload, ErrorCode> unpacked);
  void Fail(const ErrorT<ErrorCode>& error);
  void FlushStream(std::uint64_t s);
  // The buffered bytes of a packing stream that make it leave at once.
  std::uint64_t FullBatchBytes() const;
  std::uint64_t FirstBatchBytes() const;
  // Sends flow control's credit for what was taken, at once.
  void SendCredit(std::span<const std::uint8_t> header, std::span<const std::uint8_t> body);
  // Microseconds: the monotonic clock, or the test clock's ms times 1000.
  std::uint64_t NowMicros() const;

  std::uint64_t multiplex_level_;
  FlowControl flow_control_;
  std::optional<StreamPacker> packer_;
  std::uint64_t remote_window_;
  std::uint64_t flush_delay_ms_;
  // The most a batch holds before it is flushed regardless of the delay.
  std::uint64_t max_batch_bytes_;
  std::uint64_t max_message_size_;
  // The size at which the next batch leaves: grows from the first
  // batch's size to `max_batch_bytes_` while a burst goes on.
  std::uint64_t batch_limit_;
  bool update_scheduled_ = false;
  qsl::function<std::uint64_t()> clock_;
};

}  // namespace quendalith::shunt::protocol

#endif  // QUENDALITH_SHUNT_PROTOCOLS_TCP_PROTOCOL_H_
