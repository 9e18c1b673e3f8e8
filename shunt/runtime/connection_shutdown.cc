// Heartbeats and the graceful shutdown in both directions, inside the
// connection manager's tick and receive dispatch.
#include <algorithm>
#include <new>

#include "foundations/peer_text.h"
#include "shunt/runtime/connection_manager.h"
#include "shunt/runtime/connection_manager_detail.h"

namespace quendalith::shunt::connection {

using logging::Category;
using logging::Level;
using State = ConnectionManager::State;

namespace {

constexpr std::uint64_t kDefaultShutdownTimeoutMs = 30000;
constexpr std::uint64_t kDefaultShutdownRetryMs = 1000;
// A shutdown whose output the peer has not taken a byte of for this long is
// not flushing: the peer reads nothing, and neither the queued data nor the
// shutdown message behind it will reach it before the deadline.
constexpr std::uint64_t kShutdownStallMs = 500;
// A peer that has taken all our output, the shutdown message last, and
// does not answer within this long is not waited for: nothing of ours is
// left to lose, and closing (after reading what it sent, so that the close
// is not a reset) still hands it everything.
constexpr std::uint64_t kShutdownAnswerMs = 500;

// Built once per process; each send hands a copy to the transport.
qsl::small_devector<std::uint8_t> Prepared(const ConnectionMessage& message) {
  qsl::small_devector<std::uint8_t> buffer;
  (void)Prepend(buffer, message);  // a fixed valid header cannot fail
  return buffer;
}

const qsl::small_devector<std::uint8_t>& KeepaliveHeartbeat() {
  static const qsl::small_devector<std::uint8_t> message = Prepared(ConnectionMessage::Heartbeat());
  return message;
}


// The general group this end sends under (own shutdown) or waits under
// (the peer's).
std::uint64_t ShutdownTimeout(const ProtocolSettings& settings, bool upstream) {
  const auto& group = upstream ? settings.general_upstream : settings.general_downstream;
  return group ? group->shutdown_timeout_ms : kDefaultShutdownTimeoutMs;
}

std::uint64_t ShutdownRetry(const ProtocolSettings& settings, bool upstream) {
  const auto& group = upstream ? settings.general_upstream : settings.general_downstream;
  return group ? group->shutdown_retry_interval_ms : kDefaultShutdownRetryMs;
}

qsl::string CodeAndMessage(const ErrorT<ErrorCode>& error) {
  qsl::string text(ErrorCodeToString(error.code));
  text += ": ";
  text += error.message;
  return text;
}

}  // namespace

const qsl::small_devector<std::uint8_t>& detail::GracefulShutdownAckMessage() {
  static const qsl::small_devector<std::uint8_t> message =
      Prepared(ConnectionMessage::GracefulShutdownAck());
  return message;
}

void ConnectionManager::ConnectionData::StartGracefulShutdown(const ErrorT<ErrorCode>& error) {
  if (state != State::kNegotiating && state != State::kConnected) return;
  state = State::kShuttingDown;
  deadline.emplace(ShutdownTimeout(settings_or_empty(), !is_server));
  repeat_timer.reset();
  stall_timer.reset();
  answer_timer.reset();
  try {
    shutdown_reason = error;
  } catch (const std::bad_alloc&) {
    shutdown_reason = ErrorT<ErrorCode>{error.code, {}};
  }
  try {
    LogStatus(Level::kInfo, "initiating shutdown: " + CodeAndMessage(error));
  } catch (const std::bad_alloc&) {
  }
}

void ConnectionManager::ConnectionData::StartShutdownWait(const ErrorT<ErrorCode>& error) {
  const State previous = state;
  state = State::kPeerShutdown;
  deadline.emplace(ShutdownTimeout(settings_or_empty(), is_server));
  repeat_timer.reset();
  try {
    LogStatus(Level::kWarn, "peer initiated shutdown: " + CodeAndMessage(error));
  } catch (const std::bad_alloc&) {
  }
  if (previous == State::kConnected) {
    connection->OnDisconnect(error);
  } else if (previous == State::kNegotiating) {
    connection->OnConnectionFailure(error);
  }
}

void ConnectionManager::ConnectionData::SendShutdownMessage() {
  Transport& transport = *connection->transport();
  LogControl(true, "[graceful shutdown]");
  qsl::string text = CodeAndMessage(*shutdown_reason);
  const std::uint64_t mtu = transport.payload_mtu();
  const std::size_t limit = mtu < 3 ? 0 : static_cast<std::size_t>(mtu - 2);
  if (text.size() > limit) {
    text.resize(limit);
    std::fill(text.end() - static_cast<std::ptrdiff_t>(std::min<std::size_t>(3, limit)), text.end(),
              '.');
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  qsl::small_devector<std::uint8_t> buffer;
  if (!Prepend(buffer, ConnectionMessage::GracefulShutdown({bytes, text.size()}))) return;
  transport.Send(std::move(buffer), 0);
}

void ConnectionManager::TickConnected(ConnectionData& record) {
  ConnectionImpl& core = *record.connection;
  if (auto status = core.CheckStatus(); !status) {
    const ErrorT<ErrorCode> error = status.error();
    core.OnDisconnect(error);
    record.StartGracefulShutdown(error);
    return;  // the shutdown message goes out in this same pass
  }
  core.Tick();
  if (record.deadline && record.deadline->expired()) {
    qsl::string message("heartbeat timeout after ");
    message += std::to_string(record.deadline->timeout_ms());
    message += " ms";
    const ErrorT<ErrorCode> error{ErrorCode::TRANSPORT, message};
    core.logger().LogComputed(Category::kNetStatus, Level::kError,
                              [&] { return CodeAndMessage(error); });
    core.OnDisconnect(error);
    record.state = State::kClosed;
    return;
  }
  if (!record.repeat_timer) return;
  if (core.HasSentRecently()) {
    record.repeat_timer->reset_timeout();  // traffic flows: no heartbeat needed
  } else if (record.repeat_timer->expired()) {
    record.LogControl(true, "[heartbeat]");
    const std::uint64_t stream = record.heartbeat_count++;
    core.transport()->Send(KeepaliveHeartbeat(), stream);
    record.repeat_timer->reset_timeout();
  }
}

void ConnectionManager::TickShuttingDown(ConnectionData& record) {
  Transport& transport = *record.connection->transport();
  if (!record.repeat_timer) {
    record.repeat_timer.emplace(ShutdownRetry(record.settings_or_empty(), !record.is_server));
    record.SendShutdownMessage();
  } else if (record.repeat_timer->expired() && !transport.is_reliable()) {
    record.repeat_timer->reset_timeout();
    record.SendShutdownMessage();
  }
  const std::optional<SendProgress> progress = transport.send_progress();
  if (!progress) return;
  if (!progress->output_waiting) {
    record.stall_timer.reset();
    record.shutdown_bytes_delivered = progress->bytes_delivered;
    if (!record.answer_timer) {
      record.answer_timer.emplace(kShutdownAnswerMs);
    } else if (record.answer_timer->expired()) {
      record.LogStatus(Level::kWarn,
                       "shutdown ended unanswered: the peer has taken all our data and not "
                       "answered for " +
                           std::to_string(kShutdownAnswerMs) + " ms");
      record.state = State::kClosed;
    }
    return;
  }
  record.answer_timer.reset();
  if (!record.stall_timer || progress->bytes_delivered != record.shutdown_bytes_delivered) {
    record.shutdown_bytes_delivered = progress->bytes_delivered;
    record.stall_timer.emplace(kShutdownStallMs);
  } else if (record.stall_timer->expired()) {
    record.LogStatus(Level::kWarn, "shutdown abandoned: the peer has taken no data for " +
                                       std::to_string(kShutdownStallMs) + " ms");
    record.state = State::kClosed;
  }
}

void ConnectionManager::OnReceiveControl(ConnectionData& record, const ConnectionMessage& message) {
  switch (*message.type) {
    case ConnectionMessage::Type::kHeartbeat: record.LogControl(false, "[heartbeat]"); return;
    case ConnectionMessage::Type::kGracefulShutdown: {
      qsl::string text("the ");
      text += record.is_server ? "client" : "server";
      text += " shutdown with message: ";
      // The peer chose the message: bounded and cleaned before it reaches
      // a status, an op or a log line.
      AppendPeerText(text,
                     std::string_view(reinterpret_cast<const char*>(message.shutdown.message.data()),
                                      message.shutdown.message.size()));
      if (record.state == State::kNegotiating || record.state == State::kConnected) {
        record.StartShutdownWait({ErrorCode::REMOTE_SHUTDOWN, text});
      }
      record.LogControl(false, "[graceful shutdown]");
      record.LogControl(true, "[graceful shutdown ack]");
      if (record.connection->transport()) {
        record.connection->transport()->Send(detail::GracefulShutdownAckMessage(), 0);
      }
      return;
    }
    case ConnectionMessage::Type::kGracefulShutdownAck:
      record.LogControl(false, "[graceful shutdown ack]");
      if (record.state == State::kShuttingDown) {
        connections_.erase(record.connection->transport()->key());
      }
      return;
    default: return;
  }
}

}  // namespace quendalith::shunt::connection
