#include "external/raknet/Source/outgoing_datagrams.h"

#include <cstring>
#include <new>

namespace RakNet {

namespace {

// Spare records kept for reuse; more are freed once sent.
constexpr std::size_t kMaxSpare = 256;
constexpr int kSendBatch = 64;

}  // namespace

OutgoingDatagrams::~OutgoingDatagrams() {
  Clear();
  for (Datagram* datagram : spare_) delete datagram;
}

OutgoingDatagrams::Datagram* OutgoingDatagrams::Take() {
  if (!spare_.empty()) {
    Datagram* datagram = spare_.back();
    spare_.pop_back();
    return datagram;
  }
  return new (std::nothrow) Datagram();
}

void OutgoingDatagrams::Put(RakNetSocket2* socket, const RNS2_SendParameters* list, int count) {
  std::lock_guard<std::mutex> lock(queueMutex_);
  for (int i = 0; i < count; ++i) {
    const int length = list[i].length;
    if (length < 0 || length > kMaxDatagramBytes) continue;
    // Without memory a datagram is lost as on the wire (the reliability
    // layer sends it again): a throw here would leave the caller's flush
    // half done.
    Datagram* datagram = Take();
    if (datagram == nullptr) continue;
    datagram->socket = socket;
    datagram->parameters = list[i];
    if (length > 0) std::memcpy(datagram->bytes, list[i].data, static_cast<std::size_t>(length));
    datagram->parameters.data = datagram->bytes;
    try {
      queued_.push_back(datagram);
    } catch (const std::bad_alloc&) {
      delete datagram;
    }
  }
  pending_.store(true);
}

void OutgoingDatagrams::Flush() {
  std::vector<Datagram*> batch;
  for (;;) {
    // Ordering (sequentially consistent): Put sets pending_ before its
    // caller's Flush tries the lock; the sender clears it before taking the
    // queue and reads it again after letting the lock go, so datagrams put
    // while it sent are sent by it or by their own Flush.
    std::unique_lock<std::mutex> sending(sendMutex_, std::try_to_lock);
    if (!sending.owns_lock()) return;
    {
      std::lock_guard<std::mutex> lock(queueMutex_);
      pending_.store(false);
      batch.swap(queued_);
    }
    RNS2_SendParameters list[kSendBatch];
    std::size_t i = 0;
    while (i < batch.size()) {
      RakNetSocket2* socket = batch[i]->socket;
      int n = 0;
      while (i < batch.size() && n < kSendBatch && batch[i]->socket == socket) {
        list[n++] = batch[i++]->parameters;
      }
      socket->SendBatch(list, n);
    }
    {
      std::lock_guard<std::mutex> lock(queueMutex_);
      for (Datagram* datagram : batch) {
        if (spare_.size() >= kMaxSpare) {
          delete datagram;
          continue;
        }
        try {
          spare_.push_back(datagram);
        } catch (const std::bad_alloc&) {
          delete datagram;
        }
      }
    }
    batch.clear();
    sending.unlock();
    if (!pending_.load()) return;
  }
}

void OutgoingDatagrams::Clear() {
  std::lock_guard<std::mutex> sending(sendMutex_);
  std::lock_guard<std::mutex> lock(queueMutex_);
  for (Datagram* datagram : queued_) delete datagram;
  queued_.clear();
  pending_.store(false);
}

}  // namespace RakNet
