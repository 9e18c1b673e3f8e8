#include "shunt/runtime/datagram_transport.h"

namespace quendalith::shunt::connection {

qsl::string DatagramTransport::description() const {
  qsl::string text("UDP ");
  text += session_manager_->GetSessionIdString(session_);
  return text;
}

void DatagramTransport::Send(qsl::small_devector<std::uint8_t> payload, std::uint64_t) {
  if (batch_owner_.load(std::memory_order_relaxed) != std::this_thread::get_id()) {
    session_manager_->Send(session_, std::move(payload));
    return;
  }
  batch_bytes_ += payload.size();
  batch_.push_back(std::move(payload));
  if (batch_bytes_ >= kMaxBatchBytes) SendHeld();
}

void DatagramTransport::BeginBatch() {
  if (batch_depth_++ == 0) batch_owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

void DatagramTransport::EndBatch() {
  if (batch_depth_ == 0 || --batch_depth_ != 0) return;
  batch_owner_.store(std::thread::id(), std::memory_order_relaxed);
  SendHeld();
}

void DatagramTransport::HandOnBatch() {
  if (batch_owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) SendHeld();
}

void DatagramTransport::SendHeld() {
  if (batch_.empty()) return;
  if (batch_.size() == 1) {
    session_manager_->Send(session_, std::move(batch_.front()));
  } else {
    session_manager_->SendBatch(session_, std::span(batch_.data(), batch_.size()));
  }
  // Kept for the next batch: its capacity is reused.
  batch_.clear();
  batch_bytes_ = 0;
}

}  // namespace quendalith::shunt::connection
