// The in-process message transport (legacy transport kind 0): two objects
// of one process meet on a 16-bit port number, one listening and
// accepting, the other connecting, and exchange whole messages through a
// pair of bounded in-memory queues. One stream; no socket; no bytes leave
// the process.
//
// Ports and slots: a process-wide table maps a port to an InProcessPort
// (created on first use, kept until exit). A port holds numbered slots; the
// next Listen and the next Connect use the slot at the port's next index,
// and a Connect moves the index on, so the next Listen gets a fresh slot
// while the earlier pair keeps its own. The last end to leave frees a slot.
//
// Queues: each direction is a queue bounded by the reading end's capacity
// (0 counts as 1); a push waits while it is full, a pop while it is empty.
// Shutting a queue down wakes every waiter; later pushes fail, while pops
// still take what is queued. Sending shut closes the queue this end pushes
// into, receiving shut the queue it reads.
//
// Shutdown with both directions is final: a later Listen, Connect or
// Accept fails with KTransportWasShutdown.
//
// Lock order: the port table (inside GetInProcessPort only), a port's
// mutex, this object's mutex; a queue's send mutex is held by one Send
// while it waits for room and is never taken with the others.
#ifndef QUENDALITH_SHUNT_LEGACY_IN_PROCESS_H_
#define QUENDALITH_SHUNT_LEGACY_IN_PROCESS_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "foundations/qsl_memory.h"
#include "shunt/legacy/transport.h"

namespace quendalith::shunt::transport {

struct InProcessParameters {
  std::uint8_t multiplex_level = 1;   // must be equal at both ends
  std::uint64_t queue_capacity = 1024;  // messages this end's inbound queue holds; 0 counts as 1
};

class InProcessPort;

namespace detail {

// A bounded queue of messages for one direction.
class OrderedConcurrentQueue {
 public:
  explicit OrderedConcurrentQueue(std::uint64_t capacity) : capacity_(capacity) {}
  // Waits for room; false (message dropped) once the queue is shut down.
  bool Push(qsl::vector<std::uint8_t>&& message);
  // Waits for a message; false once shut down and empty.
  bool Pop(qsl::vector<std::uint8_t>& message);
  void Shutdown();

 private:
  const std::uint64_t capacity_;
  std::mutex send_mutex_;  // one push at a time, so order is push order
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<qsl::vector<std::uint8_t>, qsl::allocator<qsl::vector<std::uint8_t>>> messages_;
  bool shut_down_ = false;
};

struct InProcessConnection {
  InProcessPort* port = nullptr;
  std::uint64_t slot_index = 0;
  bool connected = false;
  bool listening = false;
  std::uint64_t multiplex_level = 0;
  // Listener to connector (downstream) and connector to listener (upstream).
  qsl::unique_ptr<OrderedConcurrentQueue> connector_inbound;
  qsl::unique_ptr<OrderedConcurrentQueue> listener_inbound;
};

}  // namespace detail

class InProcess final : public Transport {
 public:
  // `logger` must outlive the transport.
  InProcess(const InProcessParameters& parameters, const logging::Logger& logger);
  ~InProcess() override;

  std::uint32_t StreamCount() const override { return 1; }
  // Only the address's port is used.
  [[nodiscard]] TransportResult Listen(const netcore::Address& address) override;
  [[nodiscard]] TransportResult Accept(std::uint64_t timeout_ms) override;
  // Never waits: a port without a listener refuses at once.
  [[nodiscard]] TransportResult Connect(const netcore::Address& address,
                                        std::uint64_t timeout_ms) override;
  void Shutdown(ShutdownType type) override;
  [[nodiscard]] TransportResult Send(const std::uint8_t* data, std::uint64_t length,
                                     std::uint64_t stream) override;
  [[nodiscard]] Result<Message, ErrorCode> Recv() override;

 private:
  ErrorT<ErrorCode> Fail(ErrorT<ErrorCode> error) const { return LogTransportError(logger_, error); }
  [[nodiscard]] TransportResult CheckIdle() const;

  const InProcessParameters parameters_;
  const logging::Logger& logger_;
  mutable std::mutex mutex_;
  std::atomic<detail::InProcessConnection*> listening_slot_{nullptr};
  std::atomic<detail::InProcessConnection*> connection_slot_{nullptr};
  std::atomic<bool> send_shut_down_{false};
  std::atomic<bool> receive_shut_down_{false};
};

}  // namespace quendalith::shunt::transport

#endif  // QUENDALITH_SHUNT_LEGACY_IN_PROCESS_H_
