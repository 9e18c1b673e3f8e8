/*
 * Connects two transports in one process through a table of ports, with a pair of bounded message
 * queues for each connection. Listen claims the port's current slot, Connect fills in the other
 * half and moves the port on to a fresh slot, and Accept waits for that to happen. From then on
 * Send pushes into the queue the peer reads and Recv pops from the transport's own, with the
 * listening pointer telling which side it is. The port mutex guards the slots and is taken before
 * a transport's own mutex. A slot is freed by whichever side leaves last.
 */
#include "shunt/legacy/in_process.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "foundations/isprintf.h"

namespace quendalith::shunt::transport {

using logging::Category;
using logging::Level;

// One port's slots, guarded by its mutex, which callers hold while they read or change a slot's
// flags. Waiting Accept calls sleep on the condition variable.
class InProcessPort {
 public:
  std::mutex mutex;
  std::condition_variable changed;
  // Moves on with each successful Connect. A listener on slot 0 keeps that slot once a client
  // takes it, and the index becomes 1, so another transport can then listen on the same port.
  std::uint64_t next_slot_index = 0;
  std::map<std::uint64_t, qsl::unique_ptr<detail::InProcessConnection>, std::less<>,
           qsl::allocator<std::pair<const std::uint64_t, qsl::unique_ptr<detail::InProcessConnection>>>>
      slots;

  // The slot at the next index, created when missing.
  detail::InProcessConnection& CurrentSlot() {
    // Indexing inserts an empty entry when there is none. A rejected Connect can thus leave an
    // unused slot behind, which a later Listen picks up. The slot is allocated separately, so
    // pointers to it stay valid as the map grows.
    auto& slot = slots[next_slot_index];
    if (slot == nullptr) {
      slot = qsl::make_unique<detail::InProcessConnection>();
      slot->port = this;
      slot->slot_index = next_slot_index;
    }
    return *slot;
  }
};

namespace {

// Ports live until the process ends: a transport may be destroyed during
// static destruction, so the table is never destroyed.
InProcessPort& GetInProcessPort(std::uint16_t port) {
  struct Table {
    std::mutex mutex;
    std::map<std::uint16_t, InProcessPort*> ports;
  };
  static Table* const table = new Table();  // NOLINT: intentionally leaked
  // Held for the lookup alone and released before the caller locks the port, so the two locks are
  // not nested.
  std::lock_guard lock(table->mutex);
  InProcessPort*& entry = table->ports[port];
  if (entry == nullptr) entry = new InProcessPort();  // NOLINT: lives until exit
  return *entry;
}

}  // namespace

namespace detail {

bool OrderedConcurrentQueue::Push(qsl::vector<std::uint8_t>&& message) {
  // Held across the wait for space, so senders go in one at a time. Pop and Shutdown do not take
  // it and can still free a sender that is blocked on a full queue.
  std::lock_guard send_lock(send_mutex_);
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return shut_down_ || messages_.size() < capacity_; });
  // After shutdown a message is refused even if there is room for it.
  if (shut_down_) return false;
  messages_.push_back(std::move(message));
  changed_.notify_all();
  return true;
}

bool OrderedConcurrentQueue::Pop(qsl::vector<std::uint8_t>& message) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return shut_down_ || !messages_.empty(); });
  // Shutdown does not discard messages: the ones already queued are still handed out, and false
  // means that the queue is both shut down and empty.
  if (messages_.empty()) return false;
  message = std::move(messages_.front());
  messages_.pop_front();
  changed_.notify_all();
  return true;
}

void OrderedConcurrentQueue::Shutdown() {
  std::lock_guard lock(mutex_);
  shut_down_ = true;
  changed_.notify_all();
}

}  // namespace detail

InProcess::InProcess(const InProcessParameters& parameters, const logging::Logger& logger)
    : parameters_(parameters), logger_(logger) {}

// Shuts both directions first, so a peer blocked on either queue wakes up. Then this side's flag
// is cleared, and the slot is erased if the other side is gone too; otherwise the peer goes on
// using it.
InProcess::~InProcess() {
  Shutdown(ShutdownType::kBoth);
  detail::InProcessConnection* listening = listening_slot_.load();
  // After Accept a listener has both pointers set to the same slot, so the listening pointer is
  // checked first to settle which flag to clear.
  detail::InProcessConnection* slot = listening != nullptr ? listening : connection_slot_.load();
  if (slot == nullptr) return;
  InProcessPort& port = *slot->port;
  std::lock_guard lock(port.mutex);
  if (listening != nullptr) {
    slot->listening = false;
    if (!slot->connected) port.slots.erase(slot->slot_index);
  } else {
    slot->connected = false;
    if (!slot->listening) port.slots.erase(slot->slot_index);
  }
}

// Listen and Connect call this twice: once without locks for an early answer, and again under
// mutex_, because another thread may have claimed the transport in between.
TransportResult InProcess::CheckIdle() const {
  if (connection_slot_.load() != nullptr) return KTransportAlreadyInUse();
  if (listening_slot_.load() != nullptr) return KTransportAlreadyListening();
  // Shutting both directions down is final.
  if (send_shut_down_.load() && receive_shut_down_.load()) return KTransportWasShutdown();
  return {};
}

TransportResult InProcess::Listen(const netcore::Address& address) {
  logger_.LogComputed(Category::kNetStatus, Level::kInfo,
                      [&] { return qsl::isprintf("InProcess::Listen on port %u", address.port()); });
  if (auto idle = CheckIdle(); !idle.ok()) return Fail(idle.error());
  InProcessPort& port = GetInProcessPort(address.port());
  {
    logging::DeferredLog log(logger_);  // written once the locks are released
    // Declared after the deferred log and so released before it, which keeps log output outside
    // the locks.
    std::lock_guard port_lock(port.mutex);
    detail::InProcessConnection& slot = port.CurrentSlot();
    if (slot.listening) {
      return DeferTransportError(
          log, MakeError(ErrorCode::TRANSPORT, "in-process port already in use"));
    }
    std::lock_guard lock(mutex_);
    if (auto idle = CheckIdle(); !idle.ok()) return DeferTransportError(log, idle.error());
    slot.listening = true;
    slot.multiplex_level = parameters_.multiplex_level;
    // The queue the listener reads. A capacity of 0 is raised to 1, since Push waits for the size
    // to be below the capacity and would otherwise block until shutdown.
    slot.listener_inbound = qsl::make_unique<detail::OrderedConcurrentQueue>(
        std::max<std::uint64_t>(parameters_.queue_capacity, 1));
    listening_slot_.store(&slot);
    port.changed.notify_all();
  }
  logger_.Log(Category::kNetStatus, Level::kInfo, "InProcess::Listen successful");
  return {};
}

// Does not wait for a listener: without one it fails at once, and timeout_ms is used in the log
// line alone.
TransportResult InProcess::Connect(const netcore::Address& address, std::uint64_t timeout_ms) {
  logger_.LogComputed(Category::kNetStatus, Level::kInfo, [&] {
    return qsl::isprintf("InProcess::Connect to %s with timeout %llu ms", address.string().c_str(),
                         static_cast<unsigned long long>(timeout_ms));
  });
  if (auto idle = CheckIdle(); !idle.ok()) return Fail(idle.error());
  InProcessPort& port = GetInProcessPort(address.port());
  {
    logging::DeferredLog log(logger_);  // written once the locks are released
    std::lock_guard port_lock(port.mutex);
    detail::InProcessConnection& slot = port.CurrentSlot();
    if (slot.connected) {
      return DeferTransportError(
          log, MakeError(ErrorCode::TRANSPORT, "in-process port already in use"));
    }
    if (!slot.listening) {
      return DeferTransportError(
          log, MakeError(ErrorCode::REMOTE_SHUTDOWN, "in-process connection rejected"));
    }
    if (slot.multiplex_level != parameters_.multiplex_level) {
      return DeferTransportError(
          log, MakeError(ErrorCode::TRANSPORT, "in-process multiplex level does not match peer"));
    }
    std::lock_guard lock(mutex_);
    if (auto idle = CheckIdle(); !idle.ok()) return DeferTransportError(log, idle.error());
    // Listen has already made the other queue, so both exist by the time an accepting thread sees
    // this flag. The index then moves on, and the notification wakes Accept.
    slot.connected = true;
    slot.connector_inbound = qsl::make_unique<detail::OrderedConcurrentQueue>(
        std::max<std::uint64_t>(parameters_.queue_capacity, 1));
    connection_slot_.store(&slot);
    ++port.next_slot_index;
    port.changed.notify_all();
  }
  logger_.Log(Category::kNetStatus, Level::kInfo, "InProcess::Connect successful");
  return {};
}

TransportResult InProcess::Accept(std::uint64_t timeout_ms) {
  logger_.LogComputed(Category::kNetStatus, Level::kInfo, [&] {
    return qsl::isprintf("InProcess::Accept with timeout %llu ms",
                         static_cast<unsigned long long>(timeout_ms));
  });
  if (connection_slot_.load() != nullptr) return Fail(KTransportAlreadyInUse());
  detail::InProcessConnection* slot = listening_slot_.load();
  if (slot == nullptr) return Fail(KTransportNotListening());
  InProcessPort& port = *slot->port;
  logging::DeferredLog log(logger_);  // written once the locks are released
  std::unique_lock port_lock(port.mutex);
  // Caps the wait at 604800000 ms, which is 7 days, so that a huge timeout cannot overflow when it
  // is converted and added to the current time.
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::milliseconds(std::min<std::uint64_t>(timeout_ms, 604800000));
  const auto both_shut = [&] { return send_shut_down_.load() && receive_shut_down_.load(); };
  // The condition is tested before sleeping, so a client that connected earlier is accepted at
  // once. Shutting a single direction does not end the wait.
  port.changed.wait_until(port_lock, deadline, [&] { return slot->connected || both_shut(); });
  if (both_shut()) return DeferTransportError(log, KTransportWasShutdown());
  if (!slot->connected) {
    return DeferTransportError(log, MakeError(ErrorCode::TIMEOUT, "in-process accept timed out"));
  }
  {
    // Several threads may wait in Accept on one transport; the second check lets one of them take
    // the connection and gives the others an error.
    std::lock_guard lock(mutex_);
    if (connection_slot_.load() != nullptr) {
      return DeferTransportError(log, KTransportAlreadyInUse());
    }
    connection_slot_.store(slot);
  }
  log.Add(Category::kNetStatus, Level::kInfo, "InProcess::Accept successful");
  return {};
}

void InProcess::Shutdown(ShutdownType type) {
  logger_.LogComputed(Category::kNetStatus, Level::kInfo, [&] {
    return qsl::string("InProcess::Shutdown with type ") + ShutdownTypeName(type);
  });
  detail::InProcessConnection* listening = listening_slot_.load();
  detail::InProcessConnection* slot = listening != nullptr ? listening : connection_slot_.load();
  if (slot == nullptr) {
    // Latched all the same, so that a later Connect or Listen is refused.
    if (ShutsSend(type)) send_shut_down_.store(true);
    if (ShutsReceive(type)) receive_shut_down_.store(true);
    return;
  }
  InProcessPort& port = *slot->port;
  {
    logging::DeferredLog log(logger_);  // written once the locks are released
    std::lock_guard port_lock(port.mutex);
    // Set under the port mutex, so an Accept between testing its condition and going to sleep
    // cannot miss the change.
    if (ShutsSend(type)) send_shut_down_.store(true);
    if (ShutsReceive(type)) receive_shut_down_.store(true);
    const bool is_listener = listening != nullptr;
    // This queue is created by Connect. Before that there is no peer to wake, and latching the
    // flags is enough.
    if (slot->connector_inbound != nullptr) {
      const bool both = type == ShutdownType::kBoth;
      // Downstream runs from listener to connector, so it closes when the listener stops sending
      // or the connector stops receiving. Upstream below is the mirror image.
      if (both || (is_listener && type == ShutdownType::kSend) ||
          (!is_listener && type == ShutdownType::kReceive)) {
        log.Add(Category::kNetStatus, Level::kInfo, "shutting down downstream");
        slot->connector_inbound->Shutdown();
      }
      if (slot->listener_inbound != nullptr &&
          (both || (is_listener && type == ShutdownType::kReceive) ||
           (!is_listener && type == ShutdownType::kSend))) {
        log.Add(Category::kNetStatus, Level::kInfo, "shutting down upstream");
        slot->listener_inbound->Shutdown();
      }
    }
    log.Add(Category::kNetStatus, Level::kInfo, "InProcess::Shutdown successful");
  }
  port.changed.notify_all();
}

// Copies the bytes into a message of its own, so the caller's buffer is free on return. Blocks
// while the peer's queue is full.
TransportResult InProcess::Send(const std::uint8_t* data, std::uint64_t length,
                                std::uint64_t /*stream*/) {
  detail::InProcessConnection* slot = connection_slot_.load();
  if (slot == nullptr) return Fail(KTransportNotConnected());
  qsl::vector<std::uint8_t> message(data, data + length);
  detail::OrderedConcurrentQueue& target = listening_slot_.load() != nullptr
                                               ? *slot->connector_inbound
                                               : *slot->listener_inbound;
  if (!target.Push(std::move(message))) {
    // A refused push means that the queue was shut down; this side's own flag tells whether that
    // was done here or by the peer.
    return Fail(send_shut_down_.load() ? KTransportWasShutdown() : KTransportRemotePeerShutdown());
  }
  return {};
}

// Blocks until a message or the end arrives. Messages queued before a shutdown, by either side,
// are returned before the error is.
Result<Message, ErrorCode> InProcess::Recv() {
  detail::InProcessConnection* slot = connection_slot_.load();
  if (slot == nullptr) return Fail(KTransportNotConnected());
  detail::OrderedConcurrentQueue& source = listening_slot_.load() != nullptr
                                               ? *slot->listener_inbound
                                               : *slot->connector_inbound;
  Message message;
  if (!source.Pop(message.payload)) {
    return Fail(receive_shut_down_.load() ? KTransportWasShutdown()
                                          : KTransportRemotePeerShutdown());
  }
  return message;
}

}  // namespace quendalith::shunt::transport
