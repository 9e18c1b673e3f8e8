/*
 * Adapts the shove engine to the connection interface. Outgoing messages are checked for size and
 * queued in the engine; packets are built in Update, which the engine asks for again through
 * ScheduleUpdate. Incoming payloads go to the engine, which puts finished messages into received_
 * for Receive to hand out in order. Errors end in Disconnect.
 */
#include "shunt/protocols/shove_connection.h"

#include <algorithm>
#include <limits>
#include <string>

#include "foundations/coarse_steady_clock.h"

namespace quendalith::shunt::protocol {

connection::ProtocolResult ShoveProtocol::Create(connection::ProtocolInterface& interface,
                                                 const ProtocolSettings& /*settings*/,
                                                 const connection::InternalSettings& internal_settings) {
  return qsl::unique_ptr<connection::ConnectionProtocol>(
      qsl::make_unique<ShoveProtocol>(interface, internal_settings));
}

ShoveProtocol::ShoveProtocol(connection::ProtocolInterface& interface,
                             const connection::InternalSettings& internal_settings)
    : ConnectionProtocol(interface),
      // A fragmented packet describes its length in 32 bits: keep the framing
      // of the largest message within that.
      max_message_size_(std::min<std::uint64_t>(
          internal_settings.max_message_size_bytes,
          std::numeric_limits<std::uint32_t>::max() - kShoveFramingHeadroom)) {
  // Built in the body because engine_ is declared before max_message_size_ and needs its clamped
  // value.
  engine_ = qsl::make_unique<shove_protocol>(interface.payload_mtu(), &interface.metrics(),
                                             max_message_size_);
  detail::EnablePacketizerMetrics(interface.metrics());
  // The callbacks hold the interface by reference and this object by pointer, so both must outlive
  // the engine's use of them.
  engine_->set_callables(
      [&interface](Bytes bytes, connection::PayloadType type) {
        interface.SendPayload(std::move(bytes), type, 0);
      },
      [this](Bytes bytes) { received_.push_back(std::move(bytes)); },
      [this, &interface](std::int64_t when) {
        // The engine names a point in time while the interface takes a delay: 5016 at time 5000
        // becomes 16, and a time already past becomes 0.
        const std::int64_t now = Now();
        interface.ScheduleUpdate(when > now ? static_cast<std::uint64_t>(when - now) : 0);
      });
  // Starts the cycle of updates; each successful engine update then asks for the next.
  interface.ScheduleUpdate(0);
}

ShoveProtocol::~ShoveProtocol() = default;

std::int64_t ShoveProtocol::Now() const { return clock_ ? clock_() : GetCurrentTimeMs(); }

bool ShoveProtocol::SendMessage(SendMessageT& message) {
  const std::uint64_t size = message.bytes.size();
  if (size > max_message_size_) {
    const std::string text = "trying to send a message of size " + std::to_string(size) +
                             "B which exceeds the limit of " + std::to_string(max_message_size_) + "B";
    interface().Disconnect(MakeError(ErrorCode::PAYLOAD, text));
    return false;
  }
  // Only queued here: the bytes leave in a later Update. The stream is not passed on, so all
  // messages share one order.
  engine_->queue_op(Bytes(message.bytes));
  return true;
}

void ShoveProtocol::InputPayload(Bytes payload, std::uint64_t /*stream*/, connection::PayloadType type) {
  auto r = engine_->InputPayload(std::move(payload), type, Now());
  if (!r.ok()) interface().Disconnect(r.error());
}

void ShoveProtocol::Update() {
  auto r = engine_->Update(Now());
  // The engine returns an error before it asks for another update, so a failed one schedules
  // nothing.
  if (!r.ok()) interface().Disconnect(r.error());
}

std::optional<ShoveProtocol::Bytes> ShoveProtocol::Receive() {
  if (received_.empty()) return std::nullopt;
  Bytes out = std::move(received_.front());
  received_.pop_front();
  return out;
}

}  // namespace quendalith::shunt::protocol
