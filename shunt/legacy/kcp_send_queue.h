// The bounded send queue of a legacy KCP connection: Send fills it from the
// application's thread, the connection thread moves it into the engines.
// Room is counted in KCP packets over the data streams: a sender may have
// at most `capacity` packets queued here or unacknowledged in the engines.
// Control messages never wait and take no room, so the connection thread
// never blocks here.
#ifndef QUENDALITH_SHUNT_LEGACY_KCP_SEND_QUEUE_H_
#define QUENDALITH_SHUNT_LEGACY_KCP_SEND_QUEUE_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "foundations/internal_metrics.h"
#include "foundations/qsl_containers.h"
#include "foundations/qsl_memory.h"
#include "foundations/result.h"
#include "shunt/legacy/kcp_stream.h"
#include "shunt/legacy/transport.h"

namespace quendalith::shunt::transport::detail {

class BoundedSendQueue {
 public:
  struct Message {
    qsl::vector<std::uint8_t> bytes;  // one fragment or one control message
    std::uint32_t stream = 0;         // KCP stream index
  };

  // A fragment may need 32 packets (the minimum engine window), so the room
  // never goes below that: a smaller room would never fit a full fragment.
  static constexpr std::uint64_t kMinCapacity = 32;

  BoundedSendQueue(std::uint64_t send_window_size, qsl::vector<KcpStream>& streams,
                   InternalMetrics& metrics);

  // Waits for room for each data message in turn; KTransportWasShutdown
  // (not logged) once shut down; messages appended before stay queued.
  [[nodiscard]] TransportResult Enqueue(qsl::vector<Message>&& messages, std::uint64_t mtu);
  [[nodiscard]] TransportResult Enqueue(const std::uint8_t* data, std::uint64_t length,
                                        std::uint32_t stream, std::uint64_t mtu);

  // Connection thread: moves the queue into the engines and recomputes the
  // room; `moved` (if given) gets the number of messages moved. A failure
  // reads "failed to send on " + the stream's name + ": " + why, with the
  // stream's code (PAYLOAD "out of memory" for a refused allocation);
  // logged by the caller.
  [[nodiscard]] TransportResult Flush(std::uint64_t* moved = nullptr);
  // Whether messages wait to be moved into the engines.
  bool has_messages();

  void Shutdown();
  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t available() const { return available_.load(); }

 private:
  const std::uint64_t capacity_;
  qsl::vector<KcpStream>& streams_;
  std::mutex mutex_;
  std::condition_variable room_;
  std::deque<Message, qsl::allocator<Message>> messages_;
  std::atomic<std::uint64_t> available_;
  bool shut_down_ = false;
  InternalMetrics& metrics_;
};

}  // namespace quendalith::shunt::transport::detail

#endif  // QUENDALITH_SHUNT_LEGACY_KCP_SEND_QUEUE_H_
