#include "shunt/runtime/datagram_transport.h"

#include <new>

namespace quendalith::shunt::connection {

qsl::string DatagramTransport::description() const {
  qsl::string text("UDP ");
  text += session_manager_->GetSessionIdString(session_);
  return text;
}

void DatagramTransport::Send(qsl::small_devector<std::uint8_t> payload, std::uint64_t) {
  if (batch_owner_.load(std::memory_order_relaxed) != std::this_thread::get_id()) {
    std::lock_guard<std::mutex> turn(send_turn_);
    session_manager_->Send(session_, std::move(payload));
    return;
  }
  batch_bytes_ += payload.size();
  batch_.push_back(std::move(payload));
  if (batch_bytes_ >= kMaxBatchBytes) {
    if (defer_) {
      held_ready_ = true;
    } else {
      SendHeld();
    }
  }
}

void DatagramTransport::BeginBatch() {
  if (batch_depth_++ == 0) batch_owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

void DatagramTransport::EndBatch() {
  if (batch_depth_ == 0 || --batch_depth_ != 0) return;
  batch_owner_.store(std::thread::id(), std::memory_order_relaxed);
  if (defer_) {
    // Stays for TakeHeldOutput, which the batch's owner calls next.
    defer_ = false;
    return;
  }
  // Run by a batch's destructor: datagrams without memory to send them are
  // lost, as on the network (the protocol above sends them again).
  try {
    SendHeld();
  } catch (const std::bad_alloc&) {
    batch_.clear();
    batch_bytes_ = 0;
  }
}

void DatagramTransport::HandOnBatch() {
  if (batch_owner_.load(std::memory_order_relaxed) != std::this_thread::get_id()) return;
  if (defer_) {
    held_ready_ = !batch_.empty();
  } else {
    SendHeld();
  }
}

void DatagramTransport::DeferBatchSends() {
  if (batch_owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) defer_ = true;
}

bool DatagramTransport::TakeHeldOutput() {
  held_ready_ = false;
  if (batch_.empty()) return false;
  send_turn_.lock();
  // Swapped: each list keeps its capacity for the next batch.
  taken_.swap(batch_);
  batch_bytes_ = 0;
  return true;
}

void DatagramTransport::SendTakenOutput() {
  SendNow(taken_);
  send_turn_.unlock();
}

void DatagramTransport::SendHeld() {
  if (batch_.empty()) return;
  std::lock_guard<std::mutex> turn(send_turn_);
  SendNow(batch_);
  batch_bytes_ = 0;
}

void DatagramTransport::SendNow(qsl::vector<qsl::small_devector<std::uint8_t>>& payloads) {
  if (payloads.size() == 1) {
    session_manager_->Send(session_, std::move(payloads.front()));
  } else if (!payloads.empty()) {
    session_manager_->SendBatch(session_, std::span(payloads.data(), payloads.size()));
  }
  // Kept for the next batch: its capacity is reused.
  payloads.clear();
}

}  // namespace quendalith::shunt::connection
