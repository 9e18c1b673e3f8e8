/*
 * Holds back senders until the KCP engines have room for their packets. Enqueue reserves room
 * under the mutex and appends to one FIFO; Flush drains that FIFO into the engines and replaces
 * the reserved figure with one computed from what they still hold. Shutdown releases the waiting
 * senders for good, as nothing here clears its flag.
 */
#include "shunt/legacy/kcp_send_queue.h"

#include <algorithm>

#include "shunt/legacy/kcp_fragments.h"

namespace quendalith::shunt::transport::detail {

namespace kcp_metrics {
void SetSendQueueSize(InternalMetrics& metrics, std::uint64_t packets);
}

// A window of 10 is raised to 32. The initialisers rely on capacity_ being declared before
// available_, and the streams must outlive the queue.
BoundedSendQueue::BoundedSendQueue(std::uint64_t send_window_size,
                                   qsl::vector<KcpStream>& streams, InternalMetrics& metrics)
    : capacity_(std::max(send_window_size, kMinCapacity)),
      streams_(streams),
      available_(capacity_),
      metrics_(metrics) {}

TransportResult BoundedSendQueue::Enqueue(qsl::vector<Message>&& messages, std::uint64_t mtu) {
  std::unique_lock lock(mutex_);
  for (auto& message : messages) {
    if (message.stream != 0) {
      const std::uint64_t packets = PacketsForFragment(message.bytes.size(), mtu);
      // Waiting releases the mutex, so Flush can run and messages of other senders may land
      // between two of this batch.
      room_.wait(lock, [&] { return shut_down_ || available_.load() >= packets; });
      if (shut_down_) return KTransportWasShutdown();
      available_ -= packets;
    }
    messages_.push_back(std::move(message));
  }
  return {};
}

TransportResult BoundedSendQueue::Enqueue(const std::uint8_t* data, std::uint64_t length,
                                          std::uint32_t stream, std::uint64_t mtu) {
  qsl::vector<Message> messages;
  messages.push_back(Message{qsl::vector<std::uint8_t>(data, data + length), stream});
  return Enqueue(std::move(messages), mtu);
}

bool BoundedSendQueue::has_messages() {
  std::lock_guard lock(mutex_);
  return !messages_.empty();
}

TransportResult BoundedSendQueue::Flush(std::uint64_t* moved) {
  std::unique_lock lock(mutex_);
  if (moved != nullptr) *moved = 0;
  while (!messages_.empty()) {
    const Message& front = messages_.front();
    KcpStream& stream = streams_[front.stream];
    auto sent = stream.Send(front.bytes.data(), front.bytes.size());
    // The message leaves the queue only after a successful send, so on failure it stays at the
    // front and the room is not recomputed.
    if (!sent) return sent.forward_error("failed to send on " + stream.ToString());
    messages_.pop_front();
    if (moved != nullptr) ++*moved;
  }
  std::uint64_t waiting = 0;
  // Starts at 1 because control messages on stream 0 take no room.
  for (std::size_t k = 1; k < streams_.size(); ++k) {
    waiting += static_cast<std::uint64_t>(std::max(ikcp_waitsnd(streams_[k].kcp()), 0));
  }
  kcp_metrics::SetSendQueueSize(metrics_, waiting);
  // Tested first because the unsigned subtraction below would wrap. With capacity 500, 120 waiting
  // packets leave 380.
  if (waiting > capacity_) {
    available_ = 0;
  } else {
    available_ = capacity_ - waiting;
    room_.notify_all();
  }
  return {};
}

void BoundedSendQueue::Shutdown() {
  std::lock_guard lock(mutex_);
  // Set under the mutex, so a sender between its check and its sleep cannot miss it.
  shut_down_ = true;
  // Every waiter must see it; one wakes the next only through a flush.
  room_.notify_all();
}

}  // namespace quendalith::shunt::transport::detail
