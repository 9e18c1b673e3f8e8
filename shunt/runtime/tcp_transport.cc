/*
 * Writes payloads to one TcpConnection either at once or in two stages. In a deferred batch the
 * owning thread only queues frames, and TakeHeldOutput and SendTakenOutput write them later. The
 * owner calls BeginBatch, DeferBatchSends, its sends and EndBatch, then TakeHeldOutput, and
 * SendTakenOutput only if that returned true. send_turn_ orders these writes with direct sends,
 * Cancel and destruction.
 */
#include "shunt/runtime/tcp_transport.h"

#include <algorithm>

#include "shunt/negotiation/protocol_settings.h"

namespace quendalith::shunt::connection {

TcpTransport::~TcpTransport() {
  std::lock_guard<std::mutex> turn(send_turn_);
  connection_->KillConnection();
}

void TcpTransport::Cancel() {
  std::lock_guard<std::mutex> turn(send_turn_);
  connection_->RequestShutdown();
}

void TcpTransport::Send(qsl::small_devector<std::uint8_t> payload, std::uint64_t stream) {
  // Relaxed order is enough: only this thread stores its own id, so a match cannot be stale.
  // defer_ is read only after a match, which keeps other threads off it.
  if (batch_owner_.load(std::memory_order_relaxed) == std::this_thread::get_id() && defer_) {
    held_bytes_ += payload.size();
    held_.push_back(Frame{std::move(payload), stream});
    if (held_bytes_ >= kMaxBatchBytes) held_ready_ = true;
    return;
  }
  std::lock_guard<std::mutex> turn(send_turn_);
  (void)connection_->Write(stream, std::move(payload));
}

void TcpTransport::BeginBatch() {
  if (batch_depth_++ == 0) batch_owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

void TcpTransport::EndBatch() {
  // An unmatched call is ignored, and an inner batch leaves the outer one open.
  if (batch_depth_ == 0 || --batch_depth_ != 0) return;
  batch_owner_.store(std::thread::id(), std::memory_order_relaxed);
  // What is held stays for TakeHeldOutput, which the batch's owner calls
  // next.
  defer_ = false;
}

void TcpTransport::HandOnBatch() {
  if (batch_owner_.load(std::memory_order_relaxed) == std::this_thread::get_id() && defer_) {
    held_ready_ = !held_.empty();
  }
}

void TcpTransport::DeferBatchSends() {
  if (batch_owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) defer_ = true;
}

bool TcpTransport::TakeHeldOutput() {
  held_ready_ = false;
  if (held_.empty()) return false;
  // Stays locked when true is returned, so the same thread must call SendTakenOutput, which
  // unlocks it.
  send_turn_.lock();
  // Swapped: each list keeps its capacity for the next batch.
  taken_.swap(held_);
  held_bytes_ = 0;
  return true;
}

void TcpTransport::SendTakenOutput() {
  WriteNow(taken_);
  send_turn_.unlock();
}

void TcpTransport::WriteNow(qsl::vector<Frame>& frames) {
  for (Frame& frame : frames) (void)connection_->Write(frame.stream, std::move(frame.payload));
  frames.clear();
}

qsl::string TcpTransport::description() const {
  qsl::string text("TCP ");
  text += connection_->sockets_string();
  return text;
}

void TcpTransport::ApplyProtocolSettings(bool is_server, const ProtocolSettings& settings) {
  std::uint32_t client_window = kDefaultReceiveWindow;
  std::uint32_t server_window = kDefaultReceiveWindow;
  if (settings.flow_control) {
    client_window = settings.flow_control->client_receive_window_size_bytes;
    server_window = settings.flow_control->server_receive_window_size_bytes;
  }
  if (is_server) {
    connection_->SetBufferSizes(client_window, server_window);
  } else {
    connection_->SetBufferSizes(server_window, client_window);
  }
}

std::uint64_t TcpTransport::FrameLimitFor(std::uint64_t max_message_size) {
  // Capped before the additions so that a huge size cannot wrap around. For 1000, payload is 1064
  // and limit is 1 + 1064 + 8 + 4096 = 5169, before the final cap.
  const std::uint64_t payload = std::min<std::uint64_t>(max_message_size, kMaxFrameLength) + 64;
  const std::uint64_t limit = 1 + payload + payload / 128 + 4096;
  return std::min<std::uint64_t>(limit, kMaxFrameLength);
}

void TcpTransport::ApplyMaxMessageSize(std::uint64_t max_message_size) {
  connection_->SetMaxFrameSize(FrameLimitFor(max_message_size));
}

}  // namespace quendalith::shunt::connection
